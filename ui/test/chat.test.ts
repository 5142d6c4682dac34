import { describe, expect, it } from "vitest";
import { emptyAnswer, foldEvent, splitLines } from "../src/chat_api";
import { groupSteps } from "../src/components/Conversation";
import type { ConvoMessage } from "../src/conversation_api";

describe("splitLines", () => {
  it("keeps the unfinished tail and skips keep-alives and non-JSON", () => {
    const { events, rest } = splitLines('{"a":1}\n\n\nnot json\n{"b":2}\n{"c"');
    expect(events).toEqual([{ a: 1 }, { b: 2 }]);
    expect(rest).toBe('{"c"');
  });
});

describe("foldEvent", () => {
  const delta = (text: string) => ({ type: "stream_event", event: { type: "content_block_delta", delta: { type: "text_delta", text } } });
  it("grows with partial text, which the whole message then replaces", () => {
    let a = emptyAnswer();
    for (const ev of [{ type: "system", session_id: "s1" }, delta("안"), delta("녕")]) a = foldEvent(a, ev);
    expect(a.partial).toBe("안녕");
    a = foldEvent(a, { type: "assistant", message: { content: [{ type: "text", text: "안녕하세요" }, { type: "tool_use", name: "WebSearch" }] } });
    expect([a.done, a.partial, a.tools, a.sessionId]).toEqual(["안녕하세요", "", ["WebSearch"], "s1"]);
    a = foldEvent(a, { type: "result", result: "안녕하세요" });
    expect(a.done).toBe("안녕하세요");
  });
  it("shows a result without messages and the error line", () => {
    expect(foldEvent(emptyAnswer(), { type: "result", result: "끝" }).done).toBe("끝");
    expect(foldEvent(emptyAnswer(), { type: "_error", error: "발사 실패" }).error).toBe("발사 실패");
    expect(foldEvent(emptyAnswer(), { type: "result", is_error: true, result: "Not logged in" }).error).toBe("Not logged in");
  });
});

describe("groupSteps", () => {
  const m = (text: string, process?: boolean): ConvoMessage => ({ role: process === undefined ? "user" : "assistant", text, name: "", agent: false, color: "", shape: "", process });
  it("folds consecutive answers on the way, never a final one", () => {
    const runs = groupSteps([m("q"), m("a1", true), m("a2", true), m("ask", false), m("r"), m("a3", true), m("end", false)]);
    expect(runs.map((r) => r.map((x) => x.text))).toEqual([["q"], ["a1", "a2"], ["ask"], ["r"], ["a3"], ["end"]]);
  });
});
