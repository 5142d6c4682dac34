import { describe, expect, it, beforeAll } from "vitest";
import { cardClock, columnSort, passwordProblem } from "../src/format";
import { setLang } from "../src/i18n";
import type { Card } from "../src/types";

beforeAll(() => setLang("ko"));

describe("passwordProblem", () => {
  it.each([
    ["", null],
    ["   ", null],
    ["123456789", "short"],
    ["1234567890", null],
    ["  123456789  ", "short"],
    ["비밀번호는열글자이상", null],
    ["🔑🔑🔑🔑🔑🔑🔑🔑🔑", "short"],
    ["🔑🔑🔑🔑🔑🔑🔑🔑🔑🔑", null],
  ])("%j → %s", (pw, want) => {
    expect(passwordProblem(pw)).toBe(want);
  });
});

const card = (p: Partial<Card>): Card => ({
  id: 1, title: "", prompt: "", model: "sonnet", status: "todo", result: null, cost: 0, session_id: null,
  created_at: null, started_at: null, finished_at: null, agent: "", question: "", permmode: "", depends_on: 0,
  effort: "", pending_input: "", task_id: 0, goal: "", ...p,
});

describe("columnSort", () => {
  it("runs the queue oldest first and shows the latest finished first", () => {
    const todo = [card({ id: 5 }), card({ id: 2 }), card({ id: 9 })].sort(columnSort("todo")).map((c) => c.id);
    expect(todo).toEqual([2, 5, 9]);
    const done = [card({ id: 1, finished_at: 10 }), card({ id: 2, finished_at: 30 }), card({ id: 3, finished_at: 20 })]
      .sort(columnSort("done"))
      .map((c) => c.id);
    expect(done).toEqual([2, 3, 1]);
  });
});

describe("cardClock", () => {
  const now = 1_000_000 * 1000;
  it.each([
    [card({ status: "running", started_at: 1_000_000 - 75 }), "1분 15초"],
    [card({ status: "todo", created_at: 1_000_000 - 30 }), "방금"],
    [card({ status: "done", finished_at: 1_000_000 - 7200 }), "2시간 전"],
    [card({ status: "error", finished_at: 1_000_000 - 3 * 86400 }), "3일 전"],
  ])("%#", (c, want) => {
    expect(cardClock(c, now)).toBe(want);
  });
});
