import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "preact/test-utils";
import { SessionReader, Sessions, clearSessionFilters } from "../src/components/Sessions";
import { ConfirmHost } from "../src/components/ui";
import { setLang } from "../src/i18n";
import { agentsOf, notificationBody, rangeQuery, speakerOf } from "../src/sessions";
import type { SessionEntry, TranscriptMessage } from "../src/sessions";
import { byText, mockServer, mount, resetStore, settle, type } from "./helpers";

beforeEach(() => {
  setLang("ko");
  resetStore();
  clearSessionFilters();
});
afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = "";
});

const msg = (role: "user" | "assistant", text: string, side = false, sub = ""): TranscriptMessage => ({ role, text, side, sub });

describe("transcript speakers", () => {
  it.each([
    [msg("user", "고쳐줘"), { kind: "me" }],
    [msg("assistant", "네"), { kind: "claude" }],
    [msg("user", "검토해줘", true, "reviewer"), { kind: "handoff", agent: "reviewer" }],
    [msg("assistant", "두 곳", true, "reviewer"), { kind: "agent", agent: "reviewer" }],
    [msg("assistant", "?", true, ""), { kind: "agent", agent: "" }],
    [msg("user", "<task-notification><result>끝</result></task-notification>", false, "designer"), { kind: "report", agent: "designer" }],
  ])("%o speaks as %o", (m, want) => {
    expect(speakerOf(m)).toEqual(want);
  });

  it("lists each sub-agent once, in order of appearance", () => {
    expect(agentsOf([msg("user", "a"), msg("user", "b", true, "x"), msg("assistant", "c", true, "x"), msg("assistant", "d", true, "y")])).toEqual(["x", "y"]);
  });

  it("reads a background report as its result, without the tags", () => {
    const text = '<task-notification>\n<task-id>t1</task-id>\n<tool-use-id>toolu_9</tool-use-id>\n<summary>Agent "designer" completed</summary>\n<result>\n표지 시안을 만들었습니다.\n</result>\n</task-notification>';
    expect(notificationBody(text)).toBe("표지 시안을 만들었습니다.");
    expect(notificationBody('<task-notification><status>done</status>\n보고 끝</task-notification>')).toBe("보고 끝");
  });

  it("turns local calendar days into inclusive modification-time bounds", () => {
    const q = rangeQuery("2025-03-01", "2025-03-02");
    const since = Number(/since=([\d.]+)/.exec(q)![1]);
    const until = Number(/until=([\d.]+)/.exec(q)![1]);
    expect(since).toBe(new Date(2025, 2, 1).getTime() / 1000);
    expect(until - since).toBeCloseTo(2 * 86400, 0);
    expect(rangeQuery("", "")).toBe("");
    expect(rangeQuery("2025-03-01", "")).toMatch(/^since=[\d.]+$/);
  });
});

const entry = (p: Partial<SessionEntry>): SessionEntry => ({
  project: "-w", id: "s1", mtime: Date.now() / 1000 - 60, size: 2048, preview: "첫 세션", model: "claude-sonnet-4-5", messages: 12, side: false, ...p,
});

describe("sessions panel", () => {
  it("lists the board's sessions, searches after typing stops, and marks hidden ones on request", async () => {
    const a = entry({ id: "s1", preview: "로그인 고치기", card_id: 7, card_title: "로그인" });
    const b = entry({ id: "s2", preview: "빌드 정리", messages: 601, side: true });
    const server = mockServer({
      "GET /api/sessions?kanban=1": () => [200, [a]],
      "GET /api/sessions": () => [200, [a, b]],
      "GET /api/sessions?kanban=1&q=%EB%B9%8C%EB%93%9C": () => [200, []],
    });
    const { root } = mount(<Sessions />);
    await settle();
    expect([...root.querySelectorAll(".srow")].map((e) => e.getAttribute("data-sid"))).toEqual(["s1"]);
    expect(root.querySelector(".chip-card")!.textContent).toBe("#7 로그인");

    vi.useFakeTimers();
    const search = root.querySelector<HTMLInputElement>('input[type="search"]')!;
    type(search, "빌");
    type(search, "빌드");
    await act(async () => {
      vi.advanceTimersByTime(400);
    });
    vi.useRealTimers();
    await settle();
    expect(server.calls.filter((c) => c.url.includes("q=")).map((c) => c.url)).toEqual(["/api/sessions?kanban=1&q=%EB%B9%8C%EB%93%9C"]);
    expect(root.textContent).toContain("조건에 맞는 세션이 없습니다.");

    type(search, "");
    await new Promise((r) => setTimeout(r, 350));
    await settle();
    act(() => {
      byText(root, "label", "숨긴 세션도 보기").querySelector("input")!.click();
    });
    await settle();
    const hidden = root.querySelector('.srow[data-sid="s2"]')!;
    expect(hidden.classList.contains("srow-hidden")).toBe(true);
    expect(hidden.textContent).toContain("600줄 이상");
    expect(root.querySelector('.srow[data-sid="s1"]')!.classList.contains("srow-hidden")).toBe(false);
  });

  it("hides a session only after the user confirms", async () => {
    const server = mockServer({
      "GET /api/sessions?kanban=1": () => [200, [entry({ id: "s1" }), entry({ id: "s2" })]],
      "POST /api/sessions/hide": () => [200, { ok: true, hidden: 1 }],
    });
    const host = mount(<ConfirmHost />);
    const { root } = mount(<Sessions />);
    await settle();
    const hideOf = (sid: string) => byText(root.querySelector(`.srow[data-sid="${sid}"]`)!, "button", "숨기기");
    act(() => hideOf("s1").click());
    await settle();
    act(() => byText(host.root, "button", "취소").click());
    await settle();
    expect(server.posts()).toEqual([]);
    act(() => hideOf("s2").click());
    await settle();
    act(() => byText(host.root, "button", "확인").click());
    for (let i = 0; i < 20 && root.querySelector('.srow[data-sid="s2"]'); i++) await settle();
    expect(server.posts()).toEqual([{ method: "POST", url: "/api/sessions/hide", body: { id: "s2" } }]);
    expect([...root.querySelectorAll(".srow")].map((e) => e.getAttribute("data-sid"))).toEqual(["s1"]);

    // A new list is asked for; until it arrives the old one, which still holds s2, is on screen.
    act(() => byText(root, "button", "새로 고침").click());
    expect([...root.querySelectorAll(".srow")].map((e) => e.getAttribute("data-sid"))).toEqual(["s1"]);
    await settle();
    expect(server.calls.filter((c) => c.url === "/api/sessions?kanban=1").length).toBe(2);
  });
});

describe("transcript reader", () => {
  it("asks for the session by its escaped parts and shows speakers, the hand-off and the report", async () => {
    const ms = [
      msg("user", "표지를 만들어줘"),
      msg("assistant", "디자이너에게 맡기겠습니다."),
      msg("user", "표지 시안 세 개", true, "designer"),
      msg("assistant", "시안을 **세 개** 만들었습니다.", true, "designer"),
      msg("user", "<task-notification><tool-use-id>t</tool-use-id><result>보고: 완료</result></task-notification>", false, "designer"),
      msg("assistant", "끝났습니다."),
    ];
    const server = mockServer({ "GET /api/session/-home-u-%EC%9E%91%EC%97%85/abc": () => [200, ms] });
    const { root } = mount(<SessionReader project="-home-u-작업" sid="abc" />);
    await settle();
    expect(server.calls[0].url).toBe("/api/session/-home-u-%EC%9E%91%EC%97%85/abc");
    expect([...root.querySelectorAll(".msg-who")].map((e) => e.textContent)).toEqual(["나", "Claude", "Claude → designer", "designer", "designer 보고", "Claude"]);
    expect(root.querySelectorAll(".msg-delegation").length).toBe(1);
    expect(root.querySelector(".msg-agent strong")!.textContent).toBe("세 개");
    expect(root.querySelector(".msg-report .msg-body")!.textContent!.trim()).toBe("보고: 완료");
    act(() => byText(root, "label", "서브에이전트 대화 보기").querySelector("input")!.click());
    expect(root.querySelectorAll(".msg").length).toBe(4);
  });

  it("folds the board's operating rules away from what the user wrote", async () => {
    const prompt = "[오케스트레이터] 위임하라.\n\n[콘솔 운영 규칙] 길다\n── 일감 ──\n  표지를 만들어줘\n===== 첨부 a.txt =====\n내용";
    mockServer({ "GET /api/session/p/r": () => [200, [msg("user", prompt), msg("assistant", "네")]] });
    const { root } = mount(<SessionReader project="p" sid="r" />);
    await settle();
    expect(root.querySelector(".title-text")!.textContent).toBe("표지를 만들어줘");
    const body = root.querySelector(".msg-me .msg-body")!.textContent!;
    expect(body).toContain("표지를 만들어줘");
    expect(body).toContain("===== 첨부 a.txt =====");
    expect(body).not.toContain("콘솔 운영 규칙");
    act(() => byText(root, "button", "보드 운영 규칙 보기").click());
    expect(root.querySelector(".msg-rules-text")!.textContent).toContain("[콘솔 운영 규칙] 길다");
  });

  it("says when the transcript is not there", async () => {
    mockServer({ "GET /api/session/p/gone": () => [200, []] });
    const { root } = mount(<SessionReader project="p" sid="gone" />);
    await settle();
    expect(root.textContent).toContain("이 세션의 대화 기록을 찾을 수 없습니다.");
  });
});
