#!/usr/bin/env python3
"""Writes a synthetic projects tree of CLI transcripts for the usage benchmark.

The tree looks like what the CLI leaves under ~/.claude/projects after long use:
one folder per working directory, one .jsonl file per session, sub-agent
transcripts below <session>/subagents/, and records written as compact JSON
(no blanks after ',' and ':', non-ASCII as it is), one per line:

- user prompts, some in Korean;
- assistant responses written one record per content block (text, thinking,
  tool_use), each repeating the response's message.id, requestId and usage;
- user records carrying tool results, bulky ones with a duplicate in
  toolUseResult, as the CLI writes them;
- side-conversation records (isSidechain true) in sub-agent files;
- summary, system and file-history-snapshot records;
- several models, including the zero-usage "<synthetic>" one.

The same seed and size always give the same tree, byte for byte.

    gen_tree.py --out /tmp/tree --size-mb 1024 --seed 7

writes /tmp/tree/projects/... and prints the file count and byte size. With
--delegation-tool Agent the delegations are blocks of the tool the agent ranking
counts; every other byte stays the same.
"""
import argparse
import json
import os
import random
import sys
import uuid as uuidlib
from datetime import datetime, timedelta, timezone

MODELS = [
    ("claude-sonnet-4-5-20250929", 50),
    ("claude-opus-4-1-20250805", 25),
    ("claude-haiku-4-5-20251001", 12),
    ("claude-3-5-haiku-20241022", 5),
    ("claude-opus-4-5-20251101", 8),
]
WORDS = (
    "the a function returns value error file line test build module server request "
    "answer cache thread lock index token count model session project folder path read "
    "write parse record usage output input result config option default status update "
    "fix change commit branch merge review check run start stop wait retry timeout"
).split()
KOREAN = "작업 파일 수정 확인 테스트 결과 오류 서버 요청 응답 캐시 설정 정리 추가 삭제 검토 완료".split()
CODE_LINES = [
    "    if (!ok) return std::nullopt;",
    "  for (auto& x : items) total += x.size();",
    "def handle(req):\n    return {\"ok\": True}",
    "const value = await fetch(url, { method: \"POST\" });",
    "\tprintf(\"%d\\n\", count);",
    "SELECT id, title FROM cards WHERE status = 'todo';",
    "# comment: see \"README\" for details",
    "error: expected ';' before '}' token",
    "PASS tests/unit/usage (12 ms)",
]


def build_corpus(rng, size):
    """A few MB of prose and code to slice record texts from (fast, seeded)."""
    parts, n = [], 0
    while n < size:
        if rng.random() < 0.45:
            s = "\n".join(rng.choice(CODE_LINES) for _ in range(rng.randint(1, 6))) + "\n"
        elif rng.random() < 0.15:
            s = " ".join(rng.choice(KOREAN) for _ in range(rng.randint(3, 20))) + ". "
        else:
            s = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 30))) + ". "
        parts.append(s)
        n += len(s)
    return "".join(parts)


class Gen:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.corpus = build_corpus(self.rng, 4 << 20)
        self.start = datetime(2025, 1, 1, tzinfo=timezone.utc)

    def text(self, lo, hi):
        n = int(min(hi, max(lo, self.rng.lognormvariate(0, 1) * (lo + hi) / 6)))
        at = self.rng.randrange(0, len(self.corpus) - n - 1)
        return self.corpus[at:at + n]

    def uuid(self):
        return str(uuidlib.UUID(int=self.rng.getrandbits(128), version=4))

    def hexid(self, prefix, n=24):
        return prefix + "".join(self.rng.choice("0123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ") for _ in range(n))

    def model(self):
        r = self.rng.randrange(100)
        for name, w in MODELS:
            if r < w:
                return name
            r -= w
        return MODELS[0][0]


def dumps(rec):
    return json.dumps(rec, ensure_ascii=False, separators=(",", ":"))


def session_lines(g, project_cwd, session_id, t, side, budget, agent_id=None):
    """Lines of one transcript until about `budget` bytes are written; returns (lines, end time)."""
    lines, size = [], 0
    parent = None
    model = g.model()
    base = {"isSidechain": side, "userType": "external", "cwd": project_cwd, "sessionId": session_id,
            "version": "2.0.%d" % g.rng.randint(1, 60), "gitBranch": g.rng.choice(["main", "dev", "fix/usage"])}
    if agent_id:
        base["agentId"] = agent_id

    def emit(rec):
        nonlocal size, parent
        line = dumps(rec)
        lines.append(line)
        size += len(line.encode("utf-8")) + 1
        parent = rec.get("uuid", parent)

    def stamp():
        return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % g.rng.randrange(1000)

    if not side and g.rng.random() < 0.5:
        emit({"type": "file-history-snapshot", "messageId": g.uuid(), "snapshot": {"trackedFileBackups": {}, "timestamp": stamp()}, "isSnapshotUpdate": False})
    while size < budget:
        # A user prompt.
        t += timedelta(seconds=g.rng.randint(5, 900))
        prompt = g.text(20, 1500)
        emit(dict(parentUuid=parent, **base, type="user", message={"role": "user", "content": prompt},
                  uuid=g.uuid(), timestamp=stamp()))
        # A few assistant turns, each possibly calling tools.
        for _ in range(g.rng.randint(1, 6)):
            t += timedelta(seconds=g.rng.randint(1, 120))
            msg_id = g.hexid("msg_01")
            req_id = g.hexid("req_011")
            written = g.rng.randint(0, 20000)
            long_lived = written if g.rng.random() < 0.2 else 0
            usage = {"input_tokens": g.rng.randint(1, 4000), "cache_creation_input_tokens": written,
                     "cache_read_input_tokens": g.rng.randint(0, 150000),
                     "cache_creation": {"ephemeral_5m_input_tokens": written - long_lived, "ephemeral_1h_input_tokens": long_lived},
                     "output_tokens": g.rng.randint(1, 3000), "service_tier": "standard"}
            blocks = []
            if g.rng.random() < 0.3:
                blocks.append({"type": "thinking", "thinking": g.text(50, 3000), "signature": g.hexid("", 120)})
            if g.rng.random() < 0.8:
                blocks.append({"type": "text", "text": g.text(20, 2500)})
            tools = []
            for _ in range(g.rng.choice([0, 0, 1, 1, 1, 2, 3])):
                tid = g.hexid("toolu_01")
                name = g.rng.choice(["Read", "Bash", "Edit", "Grep", "Write", "Task", "TodoWrite"])
                if name == "Task":
                    name = g.delegation_tool
                    inp = {"description": g.text(10, 60), "prompt": g.text(50, 800), "subagent_type": g.rng.choice(["reviewer", "tester", "general-purpose"])}
                elif name == "Bash":
                    inp = {"command": g.text(10, 200), "description": g.text(5, 60)}
                else:
                    inp = {"file_path": "%s/src/%s.cpp" % (project_cwd, g.rng.choice(WORDS)), "old_string": g.text(0, 400), "new_string": g.text(0, 400)}
                blocks.append({"type": "tool_use", "id": tid, "name": name, "input": inp})
                tools.append(tid)
            if not blocks:
                blocks.append({"type": "text", "text": g.text(5, 100)})
            # One record per content block, each repeating id, requestId and usage.
            for b in blocks:
                emit(dict(parentUuid=parent, **base,
                          message={"id": msg_id, "type": "message", "role": "assistant", "model": model,
                                   "content": [b], "stop_reason": None, "stop_sequence": None, "usage": usage},
                          requestId=req_id, type="assistant", uuid=g.uuid(), timestamp=stamp()))
            for tid in tools:
                t += timedelta(seconds=g.rng.randint(0, 30))
                bulky = g.rng.random() < 0.25
                out = g.text(200, 120000) if bulky else g.text(10, 3000)
                rec = dict(parentUuid=parent, **base, type="user",
                           message={"role": "user", "content": [{"tool_use_id": tid, "type": "tool_result", "content": out, "is_error": False}]},
                           uuid=g.uuid(), timestamp=stamp())
                rec["toolUseResult"] = {"stdout": out, "stderr": "", "interrupted": False, "isImage": False} if bulky else {"type": "text", "file": {"filePath": "x", "numLines": out.count("\n")}}
                emit(rec)
            if g.rng.random() < 0.05:
                model = g.model()
        if g.rng.random() < 0.03:
            emit(dict(parentUuid=parent, **base,
                      message={"id": g.hexid("msg_01"), "type": "message", "role": "assistant", "model": "<synthetic>",
                               "content": [{"type": "text", "text": "No response requested."}], "stop_reason": "stop_sequence",
                               "stop_sequence": "", "usage": {"input_tokens": 0, "output_tokens": 0, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}},
                      type="assistant", uuid=g.uuid(), timestamp=stamp()))
        if g.rng.random() < 0.08:
            emit(dict(parentUuid=parent, **base, type="system", subtype="compact_boundary", content="Conversation compacted", level="info", uuid=g.uuid(), timestamp=stamp()))
    if not side and g.rng.random() < 0.3:
        emit({"type": "summary", "summary": g.text(10, 80), "leafUuid": parent})
    return lines, t


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, help="tree root; transcripts go to <out>/projects")
    ap.add_argument("--size-mb", type=float, default=1024, help="approximate total size")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--projects", type=int, default=40)
    ap.add_argument("--delegation-tool", default="Task",
                    help='tool name of delegations ("Agent" for the agent ranking); the random stream is the same')
    args = ap.parse_args()

    g = Gen(args.seed)
    g.delegation_tool = args.delegation_tool
    root = os.path.join(args.out, "projects")
    os.makedirs(root, exist_ok=True)
    target = int(args.size_mb * (1 << 20))
    projects = []
    for i in range(args.projects):
        name = g.rng.choice(WORDS) + "-" + g.rng.choice(WORDS) + str(i)
        projects.append(("-home-user-work-" + name, "/home/user/work/" + name))
    written = files = 0
    while written < target:
        pid, cwd = g.rng.choice(projects)
        sid = g.uuid()
        t = g.start + timedelta(seconds=g.rng.randrange(365 * 86400))
        # Session sizes spread widely: many small ones, a long tail of large ones.
        budget = int(min(8 << 20, g.rng.lognormvariate(9.9, 1.3)))
        lines, t = session_lines(g, cwd, sid, t, False, budget)
        os.makedirs(os.path.join(root, pid), exist_ok=True)
        data = ("\n".join(lines) + "\n").encode("utf-8")
        with open(os.path.join(root, pid, sid + ".jsonl"), "wb") as f:
            f.write(data)
        written += len(data)
        files += 1
        for _ in range(g.rng.choice([0, 0, 0, 1, 2])):
            agent = g.hexid("", 8)
            sub, _ = session_lines(g, cwd, sid, t, True, budget // 3, agent)
            d = os.path.join(root, pid, sid, "subagents")
            os.makedirs(d, exist_ok=True)
            data = ("\n".join(sub) + "\n").encode("utf-8")
            with open(os.path.join(d, "agent-%s.jsonl" % agent), "wb") as f:
                f.write(data)
            written += len(data)
            files += 1
    print("files=%d bytes=%d" % (files, written))


if __name__ == "__main__":
    sys.exit(main())
