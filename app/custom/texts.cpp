/*
 * Builds the custom-mode rules as one string, line by line, copying both folder paths in
 * unchanged. The rest is fixed text that tells the model which files and which `handle` signature
 * the feature loader and plug-in host work with, so a change to either has to be made here too.
 */
#include "custom/texts.hpp"

namespace mossdeck::custom {

std::string custom_rules(const std::string& program_folder, const std::string& features_folder) {
  std::string r;
  // Ends every line with a break, the last included, so whatever is appended starts on a line of
  // its own.
  auto line = [&r](const std::string& s) { r += s + "\n"; };
  line("[Mossdeck 커스텀 모드] 너는 지금 이 콘솔(Mossdeck) 자체를 커스터마이즈하는 모드다.");
  line("콘솔 코드 위치: " + program_folder + " (프론트=static/index.html, 서버=app). 커스텀 기능 폴더: " +
       features_folder);
  line("");
  line("사용자가 '○○ 기능 추가/변경해줘' 하면, 가능한 한 **독립적인 '커스텀 기능' 모듈**로 만들어라(켜기/끄기/삭제가 "
       "깔끔하도록). 콘솔 본체(index.html·app)는 꼭 필요할 때만 직접 고쳐라.");
  line("");
  line("■ 커스텀 기능 모듈 = 폴더 " + features_folder + "/<영문-id>/ 안에:");
  line("  1) meta.json (필수): {\"name\":\"한글 이름\",\"desc\":\"한 줄 설명\",\"enabled\":true}");
  line("  2) feature.js (화면 기능, 선택): 콘솔 페이지에서 실행되는 JS. 이미 로드된 앱의 전역/함수(go, openModal, esc, "
       "CFG 등)와 DOM을 그대로 쓸 수 있다. 버튼·패널·동작을 DOM으로 직접 추가하라(페이지 로드 후 자동 주입됨).");
  // The argument order matters: the host passes these four by position.
  line("  3) backend.py (서버 기능, 선택): handle(method, subpath, payload, query) 정의, 반환은 (상태코드, dict). "
       "프론트에서 fetch('/api/x/<id>/<subpath>') 로 호출.");
  line("");
  line("■ 규칙:");
  line("- 다 만들면 meta.json·feature.js(·backend.py)를 실제로 생성/수정하라 → 콘솔 설정의 커스텀 기능 목록에 자동으로 뜬다.");
  line("- 화면 기능은 새로고침으로 반영. 서버 기능 신규/수정은 콘솔 재시작이 필요할 수 있다.");
  line("- id는 영문 소문자·숫자·하이픈만. 기존 기능 수정은 그 폴더를 고쳐라.");
  line("- 끝나면 무엇을 만들었는지(폴더명·요약)와 '새로고침'/'재시작' 필요 여부를 한국어로 알려줘라.");
  line("──────────");
  return r;
}

}  // namespace mossdeck::custom
