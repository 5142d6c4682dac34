#!/usr/bin/env python3
"""Writes a synthetic CLI home for the sessions benchmark: a projects tree of
transcripts as the CLI leaves it after months of use, and a working folder whose
sessions the session browser lists.

    gen_sessions.py --out /tmp/tree --sessions 5000 --size-mb 2048 --seed 11

writes
    <out>/home/.claude/projects/<project id>/<session id>.jsonl
    <out>/home/.claude/projects/<project id>/<session id>/subagents/agent-*.jsonl
    <out>/work/desk/...            the working folder, with the files its sessions wrote
    <out>/tree.json                what the benchmark needs to know about the tree

The text, record shapes and models come from bench/usage/gen_tree.py (imported, not
changed). On top of them each session has what the session browser and the artifact
finder read:

- one working folder (about a fifth of the sessions) among many other projects;
- card prompts: operating rules, the line that ends them, the task, sometimes an
  attachment block; plain prompts elsewhere, some Korean; a few of the system's own
  generation prompts, which the list leaves out;
- assistant records written one per content block (text, thinking, tool_use) with usage;
  Write and Edit calls on files of the session's folder, and texts that name what was
  written in backticks, as Markdown links or in running text;
- bulky tool results, duplicated in toolUseResult as the CLI does;
- delegations (Task) whose sub-agent transcripts lie below <session>/subagents/ and whose
  reports come back as tool results naming the files the sub-agent wrote, and task
  notifications for background ones;
- summary records at the head of resumed sessions and at the end, snapshots, system
  records, compaction boundaries;
- timestamps over ten months, and each file's modification time set to its last record;
- one session of the working folder of about 50 MB (the artifacts case);
- a rare word placed deep inside a few working-folder sessions (found by a search), in
  a few beyond the searched head (not found) and in other projects (not listed).

Records are compact JSON with non-ASCII as it is. Same seed and arguments, same bytes.
"""
import argparse
import importlib.util
import json
import os
import sys
from datetime import datetime, timedelta, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("usage_gen_tree", os.path.join(HERE, "..", "usage", "gen_tree.py"))
usage_gen = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(usage_gen)
Gen, dumps, WORDS, KOREAN = usage_gen.Gen, usage_gen.dumps, usage_gen.WORDS, usage_gen.KOREAN

#: The word the search case looks for; it appears nowhere else in the corpus.
RARE_WORD = "quokkazephyr"
#: Characters of a transcript that the server searches.
SEARCH_CHARS = 400000

RULES = (
    "[작업 규칙] 사용자의 결정이나 승인이 필요하면 답변 맨 끝에 질문 한 줄만 남기고 턴을 끝낸다. "
    "선택지 질문은 JSON 배열로 제시하고, 자유 서술형 질문은 평문으로 묻는다.\n"
    "[권한] 실행 권한이 없어 막히면 기술적 방법 대신 한 줄로 쉽게 안내한다.\n"
    "[민감 파일] 설정 폴더 안의 파일은 직접 바꾸지 말고 작업 블록으로 보고한다:\n"
    "@@APPLY@@\nrm <삭제할 절대경로>\ncp <새 내용 파일> <대상 절대경로>\n@@END@@\n"
    "[연결 자산] 외부 서비스 키는 사용자가 알려주면 보고 블록에만 적고 본문에 반복하지 않는다.\n"
) * 3 + "\n── 일감 ──\n"
INTERNAL_PROMPTS = [
    "다음 입력을 바탕으로 Claude Code 서브에이전트 정의 파일을 작성하라. 이름, 설명, 도구 목록을 포함한다.",
    "아래 '프로젝트 목적'을 바탕으로 CLAUDE.md 파일을 작성하라. 폴더 구조와 작업 원칙을 정리한다.",
]
ART_DIRS = ["reports", "docs", "out", "site", "data", "보고서", "notes/2025"]
ART_EXTS = ["html", "md", "md", "csv", "json", "png", "txt", "svg", "pdf", "xlsx"]
AGENTS = ["reviewer", "tester", "general-purpose", "researcher", "writer"]


class Session:
    """Writes one transcript (main or sub-agent) record by record into a list of lines."""

    def __init__(self, g, cwd, sid, t, side, agent_id=None):
        self.g, self.cwd, self.sid, self.t, self.side = g, cwd, sid, t, side
        self.lines, self.size, self.parent = [], 0, None
        self.model = g.model()
        self.base = {"isSidechain": side, "userType": "external", "cwd": cwd, "sessionId": sid,
                     "version": "2.0.%d" % g.rng.randint(1, 60), "gitBranch": g.rng.choice(["main", "dev", "fix/list"])}
        if agent_id:
            self.base["agentId"] = agent_id

    def emit(self, rec):
        line = dumps(rec)
        self.lines.append(line)
        self.size += len(line.encode("utf-8")) + 1
        self.parent = rec.get("uuid", self.parent)

    def stamp(self):
        return self.t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % self.g.rng.randrange(1000)

    def tick(self, lo, hi):
        self.t += timedelta(seconds=self.g.rng.randint(lo, hi))

    def user(self, content, extra=None):
        rec = dict(parentUuid=self.parent, **self.base, type="user", message={"role": "user", "content": content},
                   uuid=self.g.uuid(), timestamp=self.stamp())
        if extra:
            rec.update(extra)
        self.emit(rec)

    def assistant(self, blocks, usage):
        msg_id, req_id = self.g.hexid("msg_01"), self.g.hexid("req_011")
        for b in blocks:
            self.emit(dict(parentUuid=self.parent, **self.base,
                           message={"id": msg_id, "type": "message", "role": "assistant", "model": self.model,
                                    "content": [b], "stop_reason": None, "stop_sequence": None, "usage": usage},
                           requestId=req_id, type="assistant", uuid=self.g.uuid(), timestamp=self.stamp()))

    def usage(self):
        r = self.g.rng
        written = r.randint(0, 20000)
        return {"input_tokens": r.randint(1, 4000), "cache_creation_input_tokens": written,
                "cache_read_input_tokens": r.randint(0, 150000),
                "cache_creation": {"ephemeral_5m_input_tokens": written, "ephemeral_1h_input_tokens": 0},
                "output_tokens": r.randint(1, 3000), "service_tier": "standard"}

    def tool_result(self, tid, out, bulky):
        content = [{"tool_use_id": tid, "type": "tool_result", "content": out, "is_error": False}]
        extra = {"toolUseResult": {"stdout": out, "stderr": "", "interrupted": False, "isImage": False} if bulky
                 else {"type": "text", "file": {"filePath": "x", "numLines": out.count("\n")}}}
        self.user(content, extra)

    def data(self):
        return ("\n".join(self.lines) + "\n").encode("utf-8")


class TreeWriter:
    def __init__(self, args):
        self.args = args
        self.g = Gen(args.seed)
        self.out = os.path.realpath(args.out)
        self.projects = os.path.join(self.out, "home", ".claude", "projects")
        self.workdir = os.path.join(self.out, "work", "desk")
        self.written = 0
        self.files = 0
        self.wd_sessions = 0
        self.rare = {"inside": [], "beyond": [], "elsewhere": []}
        self.big = None

    # -- pieces of text ---------------------------------------------------------------

    def art_path(self, cwd):
        g = self.g
        name = g.rng.choice(WORDS) + "-" + g.rng.choice(WORDS + KOREAN) + "-%d" % g.rng.randrange(100)
        return os.path.join(cwd, g.rng.choice(ART_DIRS), name + "." + g.rng.choice(ART_EXTS))

    def mention(self, path, cwd):
        """An assistant sentence that names a written file, as reports do."""
        g = self.g
        rel = os.path.relpath(path, cwd) if path.startswith(cwd + "/") else path
        form = g.rng.randrange(4)
        if form == 0:
            return "결과를 `%s`에 정리했습니다. " % rel
        if form == 1:
            return "[%s](%s) 파일을 만들었습니다. " % (os.path.basename(rel), rel)
        if form == 2:
            return "I wrote the summary to %s and checked it. " % rel
        return "See ./%s for the details. " % rel

    def first_prompt(self, in_wd):
        g = self.g
        if in_wd and g.rng.random() < 0.7:
            task = g.text(20, 600)
            p = RULES + task
            if g.rng.random() < 0.25:
                p += "\n\n===== 첨부 1: notes.md =====\n" + g.text(200, 6000)
            return p
        if g.rng.random() < 0.3:
            return " ".join(g.rng.choice(KOREAN) for _ in range(g.rng.randint(3, 40)))
        return g.text(20, 1500)

    # -- one transcript ---------------------------------------------------------------

    def turns(self, s, budget, writes, rare_at=None, subagents=True):
        """Prompts and turns until `budget` bytes; files written go to `writes`. Returns the
        sub-agent transcripts to write as (agent id, Session)."""
        g = self.g
        subs = []
        first = True
        while s.size < budget:
            s.tick(5, 900)
            if not first:
                s.user(g.text(20, 1500))
            first = False
            for _ in range(g.rng.randint(1, 6)):
                s.tick(1, 120)
                usage = s.usage()
                blocks, tools = [], []
                if g.rng.random() < 0.3:
                    blocks.append({"type": "thinking", "thinking": g.text(50, 3000), "signature": g.hexid("", 120)})
                for _ in range(g.rng.choice([0, 0, 1, 1, 1, 2, 3])):
                    tid = g.hexid("toolu_01")
                    name = g.rng.choice(["Read", "Bash", "Bash", "Edit", "Grep", "Write", "Write", "Task", "TodoWrite"])
                    # Delegations are rarer than file work; sub-agents do not delegate.
                    if name == "Task" and (s.side or not subagents or g.rng.random() < 0.5):
                        name = "Read"
                    if name == "Task":
                        agent = g.rng.choice(AGENTS)
                        inp = {"description": g.text(10, 60), "prompt": g.text(50, 800), "subagent_type": agent}
                    elif name == "Bash":
                        inp = {"command": g.text(10, 200), "description": g.text(5, 60)}
                    elif name == "Write":
                        path = self.art_path(s.cwd)
                        writes.append(path)
                        inp = {"file_path": path, "content": g.text(100, 12000)}
                    elif name == "Edit":
                        path = g.rng.choice(writes) if writes and g.rng.random() < 0.6 else self.art_path(s.cwd)
                        writes.append(path)
                        inp = {"file_path": path, "old_string": g.text(0, 400), "new_string": g.text(0, 400)}
                    elif name == "TodoWrite":
                        inp = {"todos": [{"content": g.text(10, 80), "status": g.rng.choice(["pending", "completed"]),
                                          "activeForm": g.text(10, 60)} for _ in range(g.rng.randint(1, 6))]}
                    else:
                        inp = {"file_path": "%s/src/%s.cpp" % (s.cwd, g.rng.choice(WORDS))}
                    blocks.append({"type": "tool_use", "id": tid, "name": name, "input": inp})
                    tools.append((tid, name, inp))
                if g.rng.random() < 0.8 or not blocks:
                    text = g.text(20, 2500)
                    if writes and g.rng.random() < 0.5:
                        text += " " + self.mention(g.rng.choice(writes), s.cwd)
                    blocks.append({"type": "text", "text": text})
                s.assistant(blocks, usage)
                for tid, name, inp in tools:
                    s.tick(0, 30)
                    if name == "Task":
                        self.delegation(s, tid, inp, budget, subs)
                        continue
                    if name in ("Write", "Edit"):
                        s.tool_result(tid, "The file %s has been updated successfully." % inp["file_path"], False)
                        continue
                    bulky = g.rng.random() < 0.25
                    out = g.text(200, 120000) if bulky else g.text(10, 3000)
                    if rare_at is not None and s.size >= rare_at:
                        cut = len(out) // 2
                        out = out[:cut] + " " + RARE_WORD + " " + out[cut:]
                        rare_at = None
                    s.tool_result(tid, out, bulky)
                if g.rng.random() < 0.05:
                    s.model = g.model()
            if g.rng.random() < 0.03:
                s.emit(dict(parentUuid=s.parent, **s.base,
                            message={"id": g.hexid("msg_01"), "type": "message", "role": "assistant", "model": "<synthetic>",
                                     "content": [{"type": "text", "text": "No response requested."}],
                                     "stop_reason": "stop_sequence", "stop_sequence": "",
                                     "usage": {"input_tokens": 0, "output_tokens": 0, "cache_creation_input_tokens": 0,
                                               "cache_read_input_tokens": 0}},
                            type="assistant", uuid=g.uuid(), timestamp=s.stamp()))
            if g.rng.random() < 0.08:
                s.emit(dict(parentUuid=s.parent, **s.base, type="system", subtype="compact_boundary",
                            content="Conversation compacted", level="info", uuid=g.uuid(), timestamp=s.stamp()))
        return subs

    def delegation(self, s, tid, inp, budget, subs):
        """A sub-agent's own transcript, and its report back in the main conversation."""
        g = self.g
        agent_id = g.hexid("", 8)
        sub = Session(g, s.cwd, s.sid, s.t, True, agent_id)
        sub.user(inp["prompt"])
        sub_writes = []
        # Most sub-agent runs are short; a few read and write a lot.
        sub_budget = int(min(2 << 20, max(2000, g.rng.lognormvariate(9.6, 1.0))))
        self.turns(sub, sub_budget, sub_writes, subagents=False)
        s.t = sub.t
        subs.append((agent_id, sub))
        report = g.text(100, 4000)
        for w in sub_writes[:3]:
            report += " " + self.mention(w, s.cwd)
        if g.rng.random() < 0.2:
            # Run in the background: an acknowledgement now, a notification later.
            s.tool_result(tid, [{"type": "text", "text": "Async agent launched successfully. agentId: %s" % agent_id}], False)
            s.tick(30, 900)
            s.user("<task-notification>\n<task-id>%s</task-id>\n<tool-use-id>%s</tool-use-id>\n"
                   "<output-file>/tmp/agent-%s.output</output-file>\n<status>completed</status>\n"
                   "<summary>Agent \"%s\" completed</summary>\n<result>%s</result>\n</task-notification>"
                   % (agent_id, tid, agent_id, inp["subagent_type"], report))
        else:
            s.tool_result(tid, [{"type": "text", "text": report}], False)
        return sub_writes

    def session(self, pid, cwd, in_wd, budget, t, rare=None, internal=False):
        g = self.g
        sid = g.uuid()
        s = Session(g, cwd, sid, t, False)
        if g.rng.random() < 0.15:
            for _ in range(g.rng.randint(1, 3)):
                s.emit({"type": "summary", "summary": g.text(10, 80), "leafUuid": g.uuid()})
        if g.rng.random() < 0.5:
            s.emit({"type": "file-history-snapshot", "messageId": g.uuid(),
                    "snapshot": {"trackedFileBackups": {}, "timestamp": s.stamp()}, "isSnapshotUpdate": False})
        s.user(g.rng.choice(INTERNAL_PROMPTS) if internal else self.first_prompt(in_wd))
        writes = []
        rare_at = None
        if rare == "inside":
            rare_at = g.rng.randint(150000, 300000)
        elif rare in ("beyond", "elsewhere"):
            rare_at = 4 * SEARCH_CHARS + 100000 if rare == "beyond" else g.rng.randint(150000, 300000)
        subs = self.turns(s, budget, writes, rare_at)
        if g.rng.random() < 0.3:
            s.emit({"type": "summary", "summary": g.text(10, 80), "leafUuid": s.parent})
        self.write_file(os.path.join(self.projects, pid, sid + ".jsonl"), s.data(), s.t)
        for agent_id, sub in subs:
            self.write_file(os.path.join(self.projects, pid, sid, "subagents", "agent-%s.jsonl" % agent_id), sub.data(), sub.t)
        if in_wd:
            self.wd_sessions += 1
            if rare:
                self.rare[rare].append(sid)
        elif rare:
            self.rare["elsewhere"].append(sid)
        return sid, writes, s

    def write_file(self, path, data, t):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        stamp = t.timestamp()
        os.utime(path, (stamp, stamp))
        self.written += len(data)
        self.files += 1

    def materialise(self, paths):
        """Create the written files of the working folder, so that artifacts resolve."""
        made = 0
        for p in sorted(set(paths)):
            if not p.startswith(self.workdir + "/"):
                continue
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w", encoding="utf-8") as f:
                f.write("generated %s\n" % os.path.basename(p))
            made += 1
        return made

    # -- the tree ---------------------------------------------------------------------

    def run(self):
        a, g = self.args, self.g
        os.makedirs(self.projects, exist_ok=True)
        os.makedirs(self.workdir, exist_ok=True)
        wd_pid = self.workdir.replace("/", "-").replace(".", "-").replace("_", "-")
        others = []
        for i in range(a.projects):
            name = g.rng.choice(WORDS) + "-" + g.rng.choice(WORDS) + str(i)
            others.append(("-home-user-work-" + name, "/home/user/work/" + name))
        start = datetime(2025, 1, 6, tzinfo=timezone.utc)
        span = 300 * 86400
        n = a.sessions
        big_index = n // 3
        # Relative sizes: many small sessions and a long tail of big ones; scaled as the
        # tree grows so that the total lands near --size-mb.
        raw = [min(60.0, g.rng.lognormvariate(0, 1.3)) for _ in range(n)]
        raw[big_index] = 0
        in_wd = [g.rng.random() < a.wd_share for _ in range(n)]
        in_wd[big_index] = True
        # Rare-word sessions: a few deep inside the searched head, a few beyond it, a few
        # in other projects.
        wanted = {"inside": 4, "beyond": 2, "elsewhere": 3}
        rare = [None] * n
        order = list(range(n))
        g.rng.shuffle(order)
        for i in order:
            if i == big_index:
                continue
            if in_wd[i] and wanted["inside"]:
                rare[i], wanted["inside"] = "inside", wanted["inside"] - 1
            elif in_wd[i] and wanted["beyond"]:
                rare[i], wanted["beyond"] = "beyond", wanted["beyond"] - 1
            elif not in_wd[i] and wanted["elsewhere"]:
                rare[i], wanted["elsewhere"] = "elsewhere", wanted["elsewhere"] - 1
        min_budget = {"inside": 420000, "beyond": 2200000, "elsewhere": 420000}
        target = int(a.size_mb * (1 << 20))
        big_budget = int(a.big_mb * (1 << 20))
        wd_writes = []
        raw_left = sum(raw)
        # Bytes written per byte of budget (sub-agent files, the last turn's overshoot),
        # learnt as the tree grows; starts from a prior worth 20 MB of budget.
        prior = 20 << 20
        got_sum, budget_sum = 1.3 * prior, prior
        for i in range(n):
            t = start + timedelta(seconds=g.rng.randrange(span))
            if i == big_index:
                sid, writes, s = self.session(wd_pid, self.workdir, True, big_budget, t)
                self.big = {"id": sid, "project": wd_pid, "bytes": s.size}
                wd_writes += writes
                continue
            before = self.written
            left = max(1, target - big_budget - self.written) if i < big_index else max(1, target - self.written)
            scale = left / max(1e-9, raw_left * got_sum / budget_sum)
            budget = int(raw[i] * scale)
            budget = max(1500, min(budget, 24 << 20))
            if rare[i]:
                budget = max(budget, min_budget[rare[i]])
            internal = in_wd[i] and not rare[i] and g.rng.random() < 0.01
            pid, cwd = (wd_pid, self.workdir) if in_wd[i] else g.rng.choice(others)
            _, writes, _ = self.session(pid, cwd, in_wd[i], budget, t, rare[i], internal)
            if in_wd[i]:
                wd_writes += writes
            raw_left -= raw[i]
            got_sum += self.written - before
            budget_sum += budget
        made = self.materialise(wd_writes)
        meta = {
            "seed": a.seed, "sessions": n, "files": self.files, "bytes": self.written,
            "workdir": self.workdir, "home": os.path.join(self.out, "home"),
            "working_folder_sessions": self.wd_sessions, "working_folder_files": made,
            "rare_word": RARE_WORD, "rare_sessions": self.rare, "big_session": self.big,
        }
        with open(os.path.join(self.out, "tree.json"), "w", encoding="utf-8") as f:
            json.dump(meta, f, ensure_ascii=False, indent=1)
        print("files=%d bytes=%d sessions=%d working_folder=%d big=%s" %
              (self.files, self.written, n, self.wd_sessions, self.big["bytes"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, help="tree root")
    ap.add_argument("--sessions", type=int, default=5000, help="main transcripts")
    ap.add_argument("--size-mb", type=float, default=2048, help="approximate total size, sub-agents included")
    ap.add_argument("--big-mb", type=float, default=50, help="size of the one big session of the working folder")
    ap.add_argument("--wd-share", type=float, default=0.2, help="share of sessions in the working folder")
    ap.add_argument("--projects", type=int, default=40, help="other projects")
    ap.add_argument("--seed", type=int, default=11)
    TreeWriter(ap.parse_args()).run()


if __name__ == "__main__":
    sys.exit(main())
