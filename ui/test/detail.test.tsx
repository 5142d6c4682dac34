import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "preact/test-utils";
import { CardDetail } from "../src/components/CardDetail";
import { ConfirmHost } from "../src/components/ui";
import { setLang } from "../src/i18n";
import { getState, setState } from "../src/store";
import { byText, card, mockServer, mount, resetStore, settle, type } from "./helpers";

beforeEach(() => {
  setLang("ko");
  location.hash = "";
});
afterEach(() => (document.body.innerHTML = ""));

const choiceQ = JSON.stringify([{ q: "언어는?", options: ["C++", "Rust"], multi: false }]);

describe("card detail", () => {
  it("answers a single choice question with one click", async () => {
    const server = mockServer({ "POST /api/cards/3/answer": () => [200, { ok: true }] });
    resetStore([card({ id: 3, status: "review", session_id: "s1", result: "정해 주세요.\n@@ASK@@ " + choiceQ, question: choiceQ })]);
    const { root } = mount(<CardDetail id={3} />);
    const result = Array.from(root.ownerDocument.querySelectorAll(".detail .md")).find((el) => !el.closest(".qblock"))!;
    expect(result.textContent!.trim()).toBe("정해 주세요."); // the question is shown once, as buttons
    act(() => byText(document, ".opt", "Rust").click());
    await settle();
    expect(server.posts()).toEqual([
      { method: "POST", url: "/api/cards/3/answer", body: { text: "Rust", model: "", perm: "", effort: "" } },
    ]);
  });

  it("walks several questions, with multiple picks, before sending once", async () => {
    const q = JSON.stringify([
      { q: "A?", options: ["1", "2"] },
      { q: "B?", options: ["x", "y", "z"], multi: true },
    ]);
    const server = mockServer({ "POST /api/cards/4/answer": () => [200, { ok: true }] });
    resetStore([card({ id: 4, status: "review", session_id: "s", question: q })]);
    mount(<CardDetail id={4} />);
    expect(document.querySelector(".step")!.textContent).toBe("1 / 2");
    act(() => byText(document, ".opt", "2").click());
    expect(server.posts()).toEqual([]);
    act(() => byText(document, ".opt", "x").click());
    act(() => byText(document, ".opt", "z").click());
    act(() => byText(document, "button", "선택 보내기").click());
    await settle();
    expect(server.posts().map((c) => c.body.text)).toEqual(["1. A?\n→ 2\n\n2. B?\n→ x, z"]);
  });

  it("keeps a half-typed answer when the card updates under it", async () => {
    mockServer({});
    const c = card({ id: 5, status: "review", session_id: "s", question: "어느 쪽?" });
    resetStore([c]);
    mount(<CardDetail id={5} />);
    const box = document.querySelector<HTMLTextAreaElement>(".qblock textarea")!;
    box.focus();
    type(box, "왼쪽으로");
    act(() => setState({ cards: [{ ...c, cost: 0.5, title: "바뀐 제목" }] }));
    const after = document.querySelector<HTMLTextAreaElement>(".qblock textarea")!;
    expect(after).toBe(box);
    expect(after.value).toBe("왼쪽으로");
    expect(document.activeElement).toBe(box);
    expect(document.querySelector(".title-text")!.textContent).toBe("바뀐 제목");
  });

  it("asks before purging and does nothing when cancelled", async () => {
    const server = mockServer({ "POST /api/cards/6/purge": () => [200, { ok: true }] });
    resetStore([card({ id: 6, status: "done", result: "끝" })]);
    mount(
      <>
        <CardDetail id={6} />
        <ConfirmHost />
      </>,
    );
    act(() => byText(document, "button", "완전히 삭제").click());
    await settle();
    expect(document.querySelector(".confirm")!.textContent).toContain("되돌릴 수 없습니다");
    act(() => byText(document, ".confirm button", "취소").click());
    await settle();
    expect(server.posts()).toEqual([]);
    act(() => byText(document, "button", "완전히 삭제").click());
    await settle();
    act(() => byText(document, ".confirm button", "확인").click());
    await settle();
    expect(server.posts().map((c) => c.url)).toEqual(["/api/cards/6/purge"]);
  });

  it("offers the actions that fit each status", () => {
    mockServer({});
    const cases: [Partial<Parameters<typeof card>[0]>, string[], string[]][] = [
      [{ status: "running", started_at: 1 }, ["정지", "완료 처리"], ["다시 시도", "보드에서 지우기", "대화 압축"]],
      [{ status: "error", session_id: "s" }, ["다시 시도", "이어서 시키기", "대화 압축", "완전히 삭제"], ["정지", "보드에서 지우기"]],
      [{ status: "done", session_id: "s" }, ["이어서 시키기", "보드에서 지우기", "대화 압축"], ["정지", "다시 시도", "완료 처리"]],
      [{ status: "done", session_id: null }, ["보드에서 지우기"], ["이어서 시키기", "대화 압축"]],
      [{ status: "todo" }, ["보류로 옮기기"], ["정지", "대화 압축", "보드에서 지우기"]],
      [{ status: "backlog" }, ["대기로 옮기기"], ["정지"]],
    ];
    for (const [patch, want, not] of cases) {
      resetStore([card({ id: 8, ...patch })]);
      const m = mount(<CardDetail id={8} />);
      const labels = Array.from(document.querySelectorAll("button")).map((b) => b.textContent ?? "");
      for (const w of want) expect(labels.some((l) => l.includes(w)), `${patch.status}: ${w}`).toBe(true);
      for (const n of not) expect(labels.some((l) => l.includes(n)), `${patch.status}: no ${n}`).toBe(false);
      m.unmount();
    }
  });

  it("retries a failed card with an empty answer and shows the error result", async () => {
    const server = mockServer({ "POST /api/cards/9/answer": () => [200, { ok: true }] });
    resetStore([card({ id: 9, status: "error", result: "[중단] 작업이 비정상 종료됐습니다.", session_id: "s" })]);
    mount(<CardDetail id={9} />);
    expect(document.querySelector(".md-error")!.textContent).toContain("[중단]");
    act(() => document.querySelector<HTMLButtonElement>('[data-action="retry"]')!.click());
    await settle();
    expect(server.posts()[0].body.text).toBe("");
  });

  it("allows full access and continues when the run was blocked on permissions", async () => {
    const q = "이 작업을 끝내려면 전체 권한 허용이 필요합니다. 콘솔의 [허용하고 계속] 버튼을 눌러 주세요.";
    const server = mockServer({ "POST /api/cards/2/answer": () => [200, { ok: true }] });
    resetStore([card({ id: 2, status: "review", session_id: "s", question: q })]);
    mount(<CardDetail id={2} />);
    act(() => byText(document, "button", "허용하고 계속").click());
    await settle();
    expect(server.posts()[0].body.perm).toBe("full");
  });

  it("reports a refusal in the user's language", async () => {
    mockServer({ "POST /api/cards/7/stop": () => [400, { ok: false, reason: "not running" }] });
    resetStore([card({ id: 7, status: "running", started_at: 1 })]);
    mount(<CardDetail id={7} />);
    act(() => document.querySelector<HTMLButtonElement>('[data-action="stop"]')!.click());
    await settle();
    expect(getState().toasts.map((x) => x.text)).toContain("실행 중인 카드가 아닙니다.");
  });

  it("shows the live tool, delegations and goal of a running card", () => {
    mockServer({});
    resetStore([card({ id: 11, status: "running", started_at: 1, goal: "테스트 통과" })]);
    act(() =>
      setState({
        events: {
          ...getState().events,
          live: { "11": { tool: "Task", target: "reviewer", ts: 1, n: 6 } },
          alive: { "11": true },
          idle: { "11": 2 },
          delegated: { "11": ["researcher", "reviewer"] },
          delegate: { "11": "reviewer" },
          goal: { "11": { cond: "테스트 통과", turns: 3, reason: "아직 실패 2건", ts: 1 } },
          log: [{ card_id: "11", agent: "", tool: "Read", target: "a.cpp", ts: 1 }, { card_id: "12", agent: "", tool: "Bash", target: "ls", ts: 1 }],
        },
      }),
    );
    mount(<CardDetail id={11} />);
    const live = document.querySelector(".livebox")!.textContent!;
    expect(live).toContain("Task");
    expect(live).toContain("researcher");
    expect(live).toContain("3턴");
    expect(live).toContain("아직 실패 2건");
    expect(live).toContain("프로세스 실행 중");
    const log = document.querySelector(".log")!.textContent!;
    expect(log).toContain("a.cpp");
    expect(log).not.toContain("ls");
  });
});

describe("drafts", () => {
  it("bring a half-typed answer back when the card is opened again", () => {
    mockServer({});
    resetStore([card({ id: 21, status: "review", session_id: "s", question: "어느 쪽?" })]);
    const first = mount(<CardDetail id={21} />);
    type(document.querySelector<HTMLTextAreaElement>(".qblock textarea")!, "오른쪽, 단 테스트 먼저");
    first.unmount();
    mount(<CardDetail id={21} />);
    expect(document.querySelector<HTMLTextAreaElement>(".qblock textarea")!.value).toBe("오른쪽, 단 테스트 먼저");
  });
});
