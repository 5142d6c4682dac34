// Every text of the page, keyed by id, one entry per language. Adding a language is
// adding its column here and its name to LANG_NAMES; no component changes.
// Korean is the default and uses the server's own wording where the server has one.

type Entry = { ko: string; en: string } & Partial<Record<string, string>>;

const TEXTS = {
  "app.name": { ko: "Mossdeck", en: "Mossdeck" },
  "status.backlog": { ko: "보류", en: "Backlog" },
  "status.todo": { ko: "대기", en: "To do" },
  "status.running": { ko: "실행 중", en: "Running" },
  "status.review": { ko: "검토", en: "Review" },
  "status.done": { ko: "완료", en: "Done" },
  "status.error": { ko: "오류", en: "Error" },

  "top.new": { ko: "새 카드", en: "New card" },
  "top.tasks": { ko: "일감", en: "Tasks" },
  "top.timeline": { ko: "타임라인", en: "Timeline" },
  "top.activity": { ko: "활동", en: "Activity" },
  "top.settings": { ko: "설정", en: "Settings" },
  "top.search": { ko: "카드 검색", en: "Search cards" },
  "top.running": { ko: "{n}개 실행 중", en: "{n} running" },
  "top.offline": { ko: "서버에 연결할 수 없습니다", en: "Cannot reach the server" },
  "top.filter": { ko: "필터", en: "Filter" },
  "top.clearFilter": { ko: "필터 해제", en: "Clear filter" },

  "top.usage": { ko: "사용량", en: "Usage" },
  "top.sessions": { ko: "세션", en: "Sessions" },

  "usage.title": { ko: "사용량", en: "Usage" },
  "usage.range": { ko: "기간", en: "Period" },
  "usage.today": { ko: "오늘", en: "Today" },
  "usage.from": { ko: "시작일", en: "From" },
  "usage.to": { ko: "종료일", en: "To" },
  "usage.refresh": { ko: "새로 고침", en: "Refresh" },
  "usage.tokens": { ko: "토큰", en: "Tokens" },
  "usage.split": { ko: "입력 {i} · 출력 {o} · 캐시 {c}", en: "input {i} · output {o} · cache {c}" },
  "usage.cost": { ko: "비용 (추정)", en: "Cost (estimate)" },
  "usage.costHint": { ko: "API 가격 기준", en: "at API prices" },
  "usage.sessions": { ko: "세션", en: "Sessions" },
  "usage.projects": { ko: "프로젝트 {n}개", en: "{n} projects" },
  "usage.messages": { ko: "메시지", en: "Messages" },
  "usage.tools": { ko: "도구 호출 {n}회", en: "{n} tool calls" },
  "usage.main": { ko: "메인", en: "Main" },
  "usage.side": { ko: "서브에이전트 {p}%", en: "sub-agents {p}%" },
  "usage.sideHint": {
    ko: "메인 대화와 서브에이전트가 쓴 토큰의 비율",
    en: "Share of tokens spent by the main conversation and by sub-agents",
  },
  "usage.heatmap": { ko: "최근 1년", en: "Past year" },
  "usage.heatSummary": { ko: "{d}일 사용 · {n} 토큰", en: "{d} active days · {n} tokens" },
  "usage.legend": { ko: "색 범례", en: "Colour legend" },
  "usage.less": { ko: "적음", en: "Less" },
  "usage.more": { ko: "많음", en: "More" },
  "usage.byDay": { ko: "일별", en: "By day" },
  "usage.max": { ko: "최대 {n}", en: "max {n}" },
  "usage.byModel": { ko: "모델별", en: "By model" },
  "usage.byProject": { ko: "프로젝트별", en: "By project" },
  "usage.nSessions": { ko: "세션 {n}", en: "{n} sessions" },
  "usage.top": { ko: "토큰을 많이 쓴 세션", en: "Top sessions" },
  "usage.project": { ko: "프로젝트", en: "Project" },
  "usage.session": { ko: "세션", en: "Session" },
  "usage.model": { ko: "모델", en: "Model" },
  "usage.empty": { ko: "이 기간에는 사용 기록이 없습니다.", en: "No usage in this period." },
  "usage.failed": { ko: "사용량을 불러오지 못했습니다.", en: "Could not load the usage." },

  "board.empty": { ko: "카드 없음", en: "No cards" },
  "board.first": { ko: "첫 카드 만들기", en: "Create the first card" },
  "board.firstHint": {
    ko: "claude에게 맡길 일을 적으면 바로 시작합니다 (단축키 N)",
    en: "Write what claude should do; it starts at once (shortcut N)",
  },
  "board.more": { ko: "{n}개 더 보기", en: "Show {n} more" },
  "board.clearDone": { ko: "정리", en: "Clear" },
  "board.clearDoneConfirm": {
    ko: "완료된 카드를 모두 보드에서 지웁니다. 일감·예약에 속한 카드는 보관됩니다. 계속할까요?",
    en: "Remove every done card from the board? Cards of tasks or schedules are archived.",
  },
  "board.cleared": { ko: "{n}개 정리했습니다", en: "Cleared {n} cards" },
  "board.dropHere": { ko: "여기로 옮기기", en: "Move here" },
  "board.moveHint": {
    ko: "Enter: 열기 · Shift+←/→: 보류와 대기 사이 이동",
    en: "Enter: open · Shift+←/→: move between backlog and to do",
  },
  "board.moved": { ko: "#{id} → {status}", en: "#{id} → {status}" },
  "board.loading": { ko: "불러오는 중…", en: "Loading…" },
  "board.notReady": {
    ko: "이 서버에는 아직 카드 기능이 없습니다.",
    en: "This server has no card routes yet.",
  },

  "tile.depends": { ko: "#{id} 완료 후 시작", en: "starts after #{id}" },
  "tile.waitLock": { ko: "🔒 {file} 대기 중", en: "🔒 waiting for {file}" },
  "tile.quiet": { ko: "{s}초 조용함", en: "quiet {s}s" },
  "tile.starting": { ko: "시작하는 중…", en: "starting…" },
  "tile.turns": { ko: "🎯 {n}턴", en: "🎯 {n} turns" },
  "tile.choices": { ko: "선택지 {n}개", en: "{n} choices" },
  "tile.questions": { ko: "질문 {n}개", en: "{n} questions" },
  "tile.pending": { ko: "✉ 대기 메시지", en: "✉ queued message" },

  "age.now": { ko: "방금", en: "just now" },
  "age.min": { ko: "{n}분 전", en: "{n}m ago" },
  "age.hour": { ko: "{n}시간 전", en: "{n}h ago" },
  "age.day": { ko: "{n}일 전", en: "{n}d ago" },
  "dur.s": { ko: "{s}초", en: "{s}s" },
  "dur.ms": { ko: "{m}분 {s}초", en: "{m}m {s}s" },
  "dur.hm": { ko: "{h}시간 {m}분", en: "{h}h {m}m" },

  "new.title": { ko: "새 카드", en: "New card" },
  "new.fTitle": { ko: "제목", en: "Title" },
  "new.fTitlePh": { ko: "비우면 지시의 첫 줄", en: "Empty: first line of the prompt" },
  "new.fPrompt": { ko: "지시", en: "Prompt" },
  "new.fPromptPh": {
    ko: "claude에게 시킬 일을 적으세요. @파일, #카드번호로 첨부할 수 있습니다.",
    en: "What should claude do? Attach with @file and #card.",
  },
  "new.fModel": { ko: "모델", en: "Model" },
  "new.fEffort": { ko: "추론 강도", en: "Effort" },
  "new.fPerm": { ko: "권한", en: "Permissions" },
  "new.fDepends": { ko: "선행 카드", en: "Depends on" },
  "new.fGoal": { ko: "목표 (완료 조건)", en: "Goal (done when)" },
  "new.fGoalPh": { ko: "예: 모든 테스트가 통과한다", en: "e.g. all tests pass" },
  "new.fTask": { ko: "일감", en: "Task" },
  "new.none": { ko: "없음", en: "None" },
  "new.default": { ko: "기본값 ({v})", en: "Default ({v})" },
  "new.more": { ko: "옵션 더 보기", en: "More options" },
  "new.create": { ko: "만들기", en: "Create" },
  "new.hint": { ko: "Ctrl/⌘+Enter로 만들기", en: "Ctrl/⌘+Enter creates" },
  "new.created": { ko: "#{id} 카드를 만들었습니다", en: "Card #{id} created" },
  "new.promptRequired": { ko: "지시를 입력하세요.", en: "Enter a prompt." },

  "perm.edits": { ko: "편집만 (edits)", en: "Edits only (edits)" },
  "perm.std": { ko: "표준 (std)", en: "Standard (std)" },
  "perm.full": { ko: "전체 권한 (full)", en: "Full access (full)" },

  "detail.close": { ko: "닫기", en: "Close" },
  "detail.rename": { ko: "제목 바꾸기", en: "Rename" },
  "detail.result": { ko: "결과", en: "Result" },
  "detail.noResult": { ko: "아직 결과가 없습니다.", en: "No result yet." },
  "detail.prompt": { ko: "지시", en: "Prompt" },
  "detail.question": { ko: "질문", en: "Question" },
  "detail.answer": { ko: "답변", en: "Answer" },
  "detail.answerPh": { ko: "답변을 적으세요 (Ctrl/⌘+Enter로 보내기)", en: "Type your answer (Ctrl/⌘+Enter sends)" },
  "detail.send": { ko: "보내기", en: "Send" },
  "detail.freeAnswer": { ko: "직접 입력", en: "Type an answer" },
  "detail.next": { ko: "다음", en: "Next" },
  "detail.back": { ko: "이전", en: "Back" },
  "detail.step": { ko: "{i} / {n}", en: "{i} of {n}" },
  "detail.sendChoices": { ko: "선택 보내기", en: "Send choices" },
  "detail.continue": { ko: "이어서 시키기", en: "Continue" },
  "detail.continuePh": { ko: "이어서 시킬 일을 적으세요", en: "What should it do next?" },
  "detail.retry": { ko: "다시 시도", en: "Retry" },
  "detail.allowFull": { ko: "허용하고 계속", en: "Allow and continue" },
  "detail.allowFullText": {
    ko: "전체 권한을 허용했습니다. 막혔던 작업을 이어서 진행해 주세요.",
    en: "Full access is granted. Please continue the blocked work.",
  },
  "detail.applyFs": { ko: "적용", en: "Apply" },
  "detail.applyVault": { ko: "금고에 저장", en: "Save to vault" },
  "detail.running": {
    ko: "claude가 작업하고 있습니다. 끝나면 결과가 여기에 나타납니다.",
    en: "claude is working on it. The result appears here when it ends.",
  },
  "detail.queued": { ko: "곧 시작합니다 (대기열).", en: "Starting soon (queued)." },
  "detail.parked": { ko: "보류 중인 카드는 시작되지 않습니다.", en: "Parked cards never start." },
  "detail.chat": { ko: "작업 중인 카드에 메시지 남기기", en: "Queue a message for this run" },
  "detail.chatPh": { ko: "이번 실행이 끝나면 이어서 전달됩니다", en: "Delivered when this run ends" },
  "detail.chatQueued": { ko: "메시지를 남겼습니다", en: "Message queued" },
  "detail.pending": { ko: "대기 메시지: {text}", en: "Queued message: {text}" },
  "detail.stop": { ko: "정지", en: "Stop" },
  "detail.forceDone": { ko: "완료 처리", en: "Mark done" },
  "detail.toBacklog": { ko: "보류로 옮기기", en: "Move to backlog" },
  "detail.toTodo": { ko: "대기로 옮기기", en: "Move to to do" },
  "detail.compact": { ko: "대화 압축", en: "Compact" },
  "detail.compactConfirm": {
    ko: "대화를 압축합니다. 진행 상황은 진행상황 폴더에 백업됩니다. 계속할까요?",
    en: "Compact the conversation? A progress snapshot is saved first.",
  },
  "detail.compactSaved": { ko: "압축을 시작했습니다 · 백업: {path}", en: "Compacting · snapshot: {path}" },
  "detail.remove": { ko: "보드에서 지우기", en: "Remove" },
  "detail.removeConfirm": {
    ko: "#{id} 카드를 보드에서 지웁니다. 일감·예약에 속하면 보관됩니다. 계속할까요?",
    en: "Remove card #{id} from the board? Cards of tasks or schedules are archived.",
  },
  "detail.purge": { ko: "완전히 삭제", en: "Delete for good" },
  "detail.purgeConfirm": {
    ko: "#{id} 카드를 완전히 삭제합니다. 되돌릴 수 없습니다. 계속할까요?",
    en: "Delete card #{id} for good? This cannot be undone.",
  },
  "detail.options": { ko: "답변 옵션", en: "Answer options" },
  "detail.keep": { ko: "그대로 ({v})", en: "Keep ({v})" },
  "detail.model": { ko: "모델", en: "Model" },
  "detail.agent": { ko: "에이전트", en: "Agent" },
  "detail.effort": { ko: "추론", en: "Effort" },
  "detail.perm": { ko: "권한", en: "Permissions" },
  "detail.cost": { ko: "비용", en: "Cost" },
  "detail.created": { ko: "만든 때", en: "Created" },
  "detail.started": { ko: "시작", en: "Started" },
  "detail.finished": { ko: "끝난 때", en: "Finished" },
  "detail.session": { ko: "세션", en: "Session" },
  "detail.depends": { ko: "선행 카드", en: "Depends on" },
  "detail.task": { ko: "일감", en: "Task" },
  "detail.goal": { ko: "목표", en: "Goal" },
  "detail.live": { ko: "지금 하는 일", en: "Now" },
  "detail.toolCount": { ko: "도구 호출 {n}회", en: "{n} tool calls" },
  "detail.alive": { ko: "프로세스 실행 중", en: "process alive" },
  "detail.exited": { ko: "프로세스 종료됨", en: "process exited" },
  "detail.delegations": { ko: "위임", en: "Delegations" },
  "detail.background": { ko: "백그라운드: {agent}", en: "background: {agent}" },
  "detail.goalWidget": { ko: "목표 진행: {n}턴", en: "Goal progress: {n} turns" },
  "detail.goalReason": { ko: "마지막 점검: {r}", en: "Last check: {r}" },
  "detail.log": { ko: "활동 기록", en: "Activity log" },
  "detail.noLog": { ko: "아직 기록이 없습니다.", en: "Nothing yet." },
  "detail.notFound": { ko: "카드를 찾을 수 없습니다.", en: "Card not found." },
  "detail.default": { ko: "기본값", en: "default" },
  "detail.results": { ko: "처리 결과", en: "Results" },

  "settings.title": { ko: "설정", en: "Settings" },
  "settings.runs": { ko: "실행", en: "Runs" },
  "settings.model": { ko: "기본 모델", en: "Default model" },
  "settings.effort": { ko: "기본 추론 강도", en: "Default effort" },
  "settings.perm": { ko: "기본 권한", en: "Default permissions" },
  "settings.timeout": { ko: "시간 제한 (분, 0 = 무제한)", en: "Time limit (minutes, 0 = none)" },
  "settings.concurrency": { ko: "동시 실행 (0 = 무제한)", en: "Concurrency (0 = unlimited)" },
  "settings.selfdev": { ko: "콘솔 개발 모드", en: "Self-development mode" },
  "settings.selfdevHint": {
    ko: "실행이 이 콘솔의 코드 위치를 알고 고칠 수 있습니다.",
    en: "Runs are told where this console's own code lies and may change it.",
  },
  "settings.language": { ko: "언어", en: "Language" },
  "settings.remote": { ko: "원격 접속", en: "Remote access" },
  "settings.password": { ko: "접속 비밀번호", en: "Access password" },
  "settings.passwordSet": { ko: "비밀번호가 설정되어 있습니다.", en: "A password is set." },
  "settings.passwordUnset": {
    ko: "비밀번호가 없으면 원격 접속을 할 수 없습니다.",
    en: "Without a password, remote access is off.",
  },
  "settings.passwordRule": {
    ko: "비밀번호는 {n}자 이상으로 설정하세요 (원격 접속용이라 길수록 안전).",
    en: "Use at least {n} characters (it guards remote access; longer is safer).",
  },
  "settings.passwordCount": { ko: "{n}자", en: "{n} characters" },
  "settings.passwordSave": { ko: "비밀번호 저장", en: "Save password" },
  "settings.passwordClear": { ko: "비밀번호 해제", en: "Remove password" },
  "settings.passwordClearConfirm": {
    ko: "비밀번호를 해제하면 원격 접속이 꺼지고 모든 원격 기기가 로그아웃됩니다. 계속할까요?",
    en: "Removing the password turns remote access off and logs every remote device out. Continue?",
  },
  "settings.passwordSaved": { ko: "비밀번호를 저장했습니다", en: "Password saved" },
  "settings.passwordCleared": { ko: "비밀번호를 해제했습니다", en: "Password removed" },
  "settings.localOnly": {
    ko: "이 설정은 콘솔이 실행 중인 컴퓨터에서만 바꿀 수 있습니다.",
    en: "This can only be changed on the computer that runs the console.",
  },
  "settings.lan": { ko: "같은 네트워크 주소: {ip}", en: "Same-network address: {ip}" },
  "settings.about": { ko: "정보", en: "About" },
  "settings.version": { ko: "버전", en: "Version" },
  "settings.cli": { ko: "claude CLI", en: "claude CLI" },
  "settings.workdir": { ko: "작업 폴더", en: "Working folder" },
  "settings.saved": { ko: "저장했습니다", en: "Saved" },
  "settings.unlimited": { ko: "무제한", en: "unlimited" },

  "acct.title": { ko: "Mossdeck에 오신 것을 환영합니다", en: "Welcome to Mossdeck" },
  "acct.lead": {
    ko: "Mossdeck은 이 컴퓨터에 설치된 claude CLI와 그 로그인 계정으로 카드를 실행합니다. 아래 정보를 확인하세요.",
    en: "Mossdeck runs cards with the claude CLI installed on this computer and its signed-in account. Check the details below.",
  },
  "acct.cli": { ko: "claude 실행 파일", en: "claude executable" },
  "acct.cliVersion": { ko: "CLI 버전", en: "CLI version" },
  "acct.notFound": { ko: "찾지 못함", en: "not found" },
  "acct.workdir": { ko: "작업 폴더", en: "Working folder" },
  "acct.confirm": { ko: "확인하고 시작하기", en: "Confirm and start" },

  "tasks.title": { ko: "일감과 분류", en: "Tasks and categories" },
  "tasks.categories": { ko: "분류", en: "Categories" },
  "tasks.tasks": { ko: "일감", en: "Tasks" },
  "tasks.newCategory": { ko: "새 분류 이름", en: "New category name" },
  "tasks.newTask": { ko: "새 일감 제목", en: "New task title" },
  "tasks.detail": { ko: "상세 (선택)", en: "Detail (optional)" },
  "tasks.add": { ko: "추가", en: "Add" },
  "tasks.noCategory": { ko: "분류 없음", en: "No category" },
  "tasks.complete": { ko: "완료", en: "Complete" },
  "tasks.reopen": { ko: "다시 열기", en: "Reopen" },
  "tasks.delete": { ko: "삭제", en: "Delete" },
  "tasks.deleteConfirm": {
    ko: "일감 「{title}」을 삭제합니다. 카드는 보드에 남습니다. 계속할까요?",
    en: "Delete task “{title}”? Its cards stay on the board.",
  },
  "tasks.deleteCatConfirm": { ko: "분류 「{name}」을 삭제할까요?", en: "Delete category “{name}”?" },
  "tasks.notEmpty": {
    ko: "진행 중인 일감 {n}개가 이 분류를 쓰고 있어 삭제할 수 없습니다.",
    en: "{n} active tasks use this category; it cannot be deleted.",
  },
  "tasks.showArchived": { ko: "완료된 일감 보기", en: "Show completed" },
  "tasks.cards": { ko: "카드 {n}", en: "{n} cards" },
  "tasks.filterBy": { ko: "이것만 보기", en: "Show only this" },
  "tasks.color": { ko: "색 바꾸기", en: "Change colour" },
  "tasks.empty": { ko: "일감이 없습니다.", en: "No tasks." },
  "tasks.titleRequired": { ko: "제목을 입력하세요.", en: "Enter a title." },

  "timeline.title": { ko: "타임라인", en: "Timeline" },
  "timeline.days": { ko: "{n}일", en: "{n} days" },
  "timeline.empty": { ko: "이 기간에 일감에 붙은 카드가 없습니다.", en: "No task cards in this period." },

  "sessions.title": { ko: "세션", en: "Sessions" },
  "sessions.search": { ko: "세션 검색 (제목과 대화 내용)", en: "Search sessions (titles and conversations)" },
  "sessions.anyDate": { ko: "기간 해제", en: "Any date" },
  "sessions.showHidden": { ko: "숨긴 세션도 보기", en: "Show hidden sessions" },
  "sessions.hide": { ko: "숨기기", en: "Hide" },
  "sessions.hideConfirm": {
    ko: "이 세션을 목록에서 숨깁니다. 숨긴 세션은 다시 꺼낼 수 없고, '숨긴 세션도 보기'에서만 보입니다. 계속할까요?",
    en: "Hide this session from the list? Hidden sessions stay hidden; they show only under “Show hidden sessions”.",
  },
  "sessions.hidden": { ko: "세션을 숨겼습니다", en: "Session hidden" },
  "sessions.hiddenMark": { ko: "숨김", en: "hidden" },
  "sessions.untitled": { ko: "(제목 없음)", en: "(untitled)" },
  "sessions.subagents": { ko: "서브에이전트", en: "sub-agents" },
  "sessions.lines": { ko: "{n}줄", en: "{n} lines" },
  "sessions.manyLines": { ko: "{n}줄 이상", en: "over {n} lines" },
  "sessions.empty": { ko: "이 작업 폴더의 세션이 없습니다.", en: "No sessions of this working folder." },
  "sessions.noMatch": { ko: "조건에 맞는 세션이 없습니다.", en: "No session matches." },
  "sessions.failed": { ko: "세션을 불러오지 못했습니다.", en: "Could not load the sessions." },
  "sessions.limit": { ko: "최근 {n}개까지 보여 줍니다. 검색이나 기간으로 좁혀 보세요.", en: "The newest {n} are shown; narrow by search or dates." },
  "sessions.reader": { ko: "대화 기록", en: "Transcript" },
  "sessions.back": { ko: "돌아가기", en: "Back" },
  "sessions.me": { ko: "나", en: "Me" },
  "sessions.subagent": { ko: "서브에이전트", en: "Sub-agent" },
  "sessions.report": { ko: "{agent} 보고", en: "{agent} reports" },
  "sessions.delegated": { ko: "{agent}에게 맡김", en: "Handed to {agent}" },
  "sessions.more": { ko: "더 보기", en: "Show more" },
  "sessions.less": { ko: "접기", en: "Show less" },
  "sessions.count": { ko: "메시지 {n}개", en: "{n} messages" },
  "sessions.showSide": { ko: "서브에이전트 대화 보기", en: "Show sub-agent talk" },
  "sessions.noTranscript": { ko: "이 세션의 대화 기록을 찾을 수 없습니다.", en: "This session's transcript was not found." },

  "activity.title": { ko: "활동 기록", en: "Activity" },
  "activity.empty": { ko: "아직 활동이 없습니다.", en: "No activity yet." },
  "activity.chat": { ko: "채팅", en: "chat" },

  "confirm.ok": { ko: "확인", en: "OK" },
  "confirm.cancel": { ko: "취소", en: "Cancel" },

  "err.generic": { ko: "요청이 실패했습니다: {msg}", en: "Request failed: {msg}" },
  "err.network": { ko: "서버에 연결할 수 없습니다", en: "Cannot reach the server" },
  "err.notRunning": { ko: "실행 중인 카드가 아닙니다.", en: "The card is not running." },
  "err.empty": { ko: "내용을 입력하세요.", en: "Enter some text." },
  "err.refused": { ko: "지금 상태에서는 할 수 없습니다.", en: "Not possible in the card's current state." },
  "err.notFound": { ko: "이 기능은 아직 서버에 없습니다.", en: "The server does not offer this yet." },
} satisfies Record<string, Entry>;

export type TextId = keyof typeof TEXTS;

/** Languages the table has texts for, each named in its own language. */
export const LANG_NAMES: Record<string, string> = { ko: "한국어", en: "English" };
export const DEFAULT_LANG = "ko";

let current = DEFAULT_LANG;
const listeners = new Set<() => void>();

export function setLang(lang: string): void {
  const next = lang && lang in LANG_NAMES ? lang : lang ? "en" : DEFAULT_LANG;
  if (next === current) return;
  current = next;
  document.documentElement.lang = next;
  listeners.forEach((f) => f());
}

export function getLang(): string {
  return current;
}

export function onLangChange(f: () => void): () => void {
  listeners.add(f);
  return () => listeners.delete(f);
}

export function t(id: TextId, params?: Record<string, string | number>): string {
  const e = TEXTS[id] as Entry;
  let s = e[current] ?? e.en ?? e.ko;
  if (params) for (const [k, v] of Object.entries(params)) s = s.split(`{${k}}`).join(String(v));
  return s;
}

/** For the table's own test: every id, with every language's entry. */
export function allTexts(): Record<string, Entry> {
  return TEXTS;
}
