import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "preact/test-utils";
import { Board, filterCards, groupByStatus } from "../src/components/Board";
import { setLang } from "../src/i18n";
import { MAIN_DESK, NO_FILTER, filterSearch, parseFilter } from "../src/filter";
import { setState } from "../src/store";
import { EMPTY_EVENTS } from "../src/types";
import { card, mockServer, mount, resetStore, settle } from "./helpers";

beforeEach(() => {
  setLang("ko");
  resetStore();
});
afterEach(() => (document.body.innerHTML = ""));

const noFilter = NO_FILTER;

describe("board", () => {
  it("puts each card in its status column with counts, id, model and cost", () => {
    const cards = [
      card({ id: 1, status: "todo", title: "첫째" }),
      card({ id: 2, status: "running", title: "둘째", started_at: Date.now() / 1000 - 5 }),
      card({ id: 3, status: "review", question: "배포할까요?" }),
      card({ id: 4, status: "done", cost: 0.1234, result: "## 끝났습니다\n자세히" }),
      card({ id: 5, status: "done", agent: "researcher" }),
    ];
    const { root } = mount(<Board cards={cards} events={EMPTY_EVENTS} eventsAt={Date.now()} tasks={[]} categories={[]} filter={noFilter} />);
    const count = (s: string) => root.querySelector(`.col-${s} .col-head .count`)!.textContent;
    expect([count("backlog"), count("todo"), count("running"), count("review"), count("done"), count("error")]).toEqual(["0", "1", "1", "1", "2", "0"]);
    const done = root.querySelector('.col-done .tile[data-id="4"]')!;
    expect(done.textContent).toContain("#4");
    expect(done.textContent).toContain("$0.12");
    expect(done.querySelector(".tile-result")!.textContent).toBe("끝났습니다");
    expect(root.querySelector('.tile[data-id="5"] .chip-agent')!.textContent).toBe("researcher");
    expect(root.querySelector('.col-review .tile[data-id="3"] .tile-q')!.textContent).toContain("배포할까요?");
  });

  it("shows the live tool and target of a running card and the lock it waits for", () => {
    const cards = [card({ id: 7, status: "running", started_at: 1 }), card({ id: 8, status: "running", started_at: 1 })];
    const events = {
      ...EMPTY_EVENTS,
      live: { "7": { tool: "Read", target: "main.cpp", ts: 1, n: 3 }, "8": { tool: "Edit", target: "a.txt", ts: 1, n: 1 } },
      idle: { "7": 12, "8": 0 },
      delegate: { "7": "researcher" },
      waiting: { "8": "a.txt" },
    };
    const { root } = mount(<Board cards={cards} events={events} eventsAt={Date.now()} tasks={[]} categories={[]} filter={noFilter} />);
    const t7 = root.querySelector('.tile[data-id="7"] .tile-live')!.textContent!;
    expect(t7).toContain("Read");
    expect(t7).toContain("main.cpp");
    expect(t7).toContain("→ researcher");
    expect(t7).toContain("12초 조용함");
    expect(root.querySelector('.tile[data-id="8"] .tile-live')!.textContent).not.toContain("조용함"); // a moment of quiet is not news
    expect(root.querySelector('.tile[data-id="8"] .tile-live')!.textContent).toContain("a.txt 대기 중");
  });

  it("summarises a choice question on the tile", () => {
    const q = '[{"q":"언어는?","options":["C++","Rust"]}]';
    const { root } = mount(<Board cards={[card({ id: 3, status: "review", question: q })]} events={EMPTY_EVENTS} eventsAt={0} tasks={[]} categories={[]} filter={noFilter} />);
    const tile = root.querySelector(".tile-q")!.textContent!;
    expect(tile).toContain("언어는?");
    expect(tile).toContain("선택지 2개");
  });

  it("moves a to-do card to the backlog with Shift+ArrowLeft and back with Shift+ArrowRight", async () => {
    const server = mockServer({ "POST /api/cards/4/move": () => [200, { ok: true }] });
    const c = card({ id: 4, status: "todo" });
    resetStore([c]);
    const { root } = mount(<Board cards={[c]} events={EMPTY_EVENTS} eventsAt={0} tasks={[]} categories={[]} filter={noFilter} />);
    const tile = root.querySelector<HTMLElement>('.tile[data-id="4"]')!;
    act(() => {
      tile.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowLeft", shiftKey: true, bubbles: true }));
    });
    await settle();
    expect(server.posts()).toEqual([{ method: "POST", url: "/api/cards/4/move", body: { status: "backlog" } }]);
    // On a backlog card Shift+ArrowLeft has nowhere to go; Shift+ArrowRight brings it back.
    const parked = card({ id: 5, status: "backlog" });
    resetStore([parked]);
    const b = mount(<Board cards={[parked]} events={EMPTY_EVENTS} eventsAt={0} tasks={[]} categories={[]} filter={noFilter} />);
    const t5 = b.root.querySelector<HTMLElement>('.tile[data-id="5"]')!;
    const again = mockServer({ "POST /api/cards/5/move": () => [200, { ok: true }] });
    act(() => {
      t5.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowLeft", shiftKey: true, bubbles: true }));
    });
    await settle();
    expect(again.posts()).toEqual([]);
    act(() => {
      t5.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", shiftKey: true, bubbles: true }));
    });
    await settle();
    expect(again.posts()).toEqual([{ method: "POST", url: "/api/cards/5/move", body: { status: "todo" } }]);
  });

  it("refuses keyboard moves of cards outside to-do and backlog", async () => {
    const server = mockServer({});
    const c = card({ id: 9, status: "done" });
    const { root } = mount(<Board cards={[c]} events={EMPTY_EVENTS} eventsAt={0} tasks={[]} categories={[]} filter={noFilter} />);
    const tile = root.querySelector<HTMLElement>('.tile[data-id="9"]')!;
    expect(tile.getAttribute("draggable")).toBe("false");
    act(() => {
      tile.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowLeft", shiftKey: true, bubbles: true }));
    });
    await settle();
    expect(server.posts()).toEqual([]);
  });

  it("shows a refused move back in its column", async () => {
    mockServer({ "POST /api/cards/4/move": () => [400, { ok: false }] });
    const c = card({ id: 4, status: "todo" });
    resetStore([c]);
    const { moveCard } = await import("../src/actions");
    const { getState } = await import("../src/store");
    const p = moveCard(c, "backlog");
    expect(getState().cards[0].status).toBe("backlog"); // shown at once
    await p;
    expect(getState().cards[0].status).toBe("todo");
    expect(getState().toasts.some((x) => x.kind === "error")).toBe(true);
  });
});

describe("filters", () => {
  const cards = [
    card({ id: 1, title: "로그인 화면", task_id: 10 }),
    card({ id: 2, title: "결제", task_id: 11 }),
    card({ id: 3, title: "문서", agent: "writer", model: "opus" }),
    card({ id: 4, title: "검토", model: "haiku" }),
  ];
  const tasks = [
    { id: 10, title: "A", detail: "", category_id: 1, status: "active" as const, created_at: 0, updated_at: 0 },
    { id: 11, title: "B", detail: "", category_id: 2, status: "active" as const, created_at: 0, updated_at: 0 },
  ];
  const f = (patch: object) => ({ ...NO_FILTER, ...patch });
  it.each([
    [f({}), [1, 2, 3, 4]],
    [f({ text: "결제" }), [2]],
    [f({ text: "#3" }), [3]],
    [f({ text: "WRITER" }), [3]],
    [f({ taskId: 10 }), [1]],
    [f({ categoryId: 2 }), [2]],
    [f({ agent: "writer" }), [3]],
    [f({ agent: MAIN_DESK }), [1, 2, 4]],
    // A card with an agent runs with the agent's model, whatever model it names.
    [f({ model: "opus" }), []],
    [f({ model: "haiku" }), [4]],
    [f({ model: "haiku", text: "결제" }), []],
  ])("%j", (f, ids) => {
    expect(filterCards(cards, f, tasks).map((c) => c.id)).toEqual(ids);
  });

  it.each([
    [f({}), ""],
    [f({ text: "a b&c", agent: "writer", model: "opus", taskId: 10, categoryId: 2 }), "?q=a+b%26c&agent=writer&model=opus&task=10&cat=2"],
    [f({ agent: MAIN_DESK }), "?agent=-"],
  ])("keeps %j in the address as %j and reads it back", (want, search) => {
    expect(filterSearch(want)).toBe(search);
    expect(parseFilter(search)).toEqual(want);
  });

  it("leaves other members of the address alone and ignores bad ids", () => {
    expect(filterSearch(f({ text: "x" }), "?lang=en&q=old")).toBe("?lang=en&q=x");
    expect(parseFilter("?task=abc&cat=-3")).toEqual(NO_FILTER);
  });

  it("files a card of an unknown status under error rather than losing it", () => {
    const g = groupByStatus([card({ id: 1, status: "weird" as any })]);
    expect(g.error.map((c) => c.id)).toEqual([1]);
  });
});

describe("updates", () => {
  it("re-renders only tiles whose card changed", async () => {
    const a = card({ id: 1, status: "done", title: "A" });
    const b = card({ id: 2, status: "done", title: "B" });
    const { root } = mount(<Board cards={[a, b]} events={EMPTY_EVENTS} eventsAt={0} tasks={[]} categories={[]} filter={noFilter} />);
    const tileA = root.querySelector('.tile[data-id="1"]')!;
    const titleB = root.querySelector('.tile[data-id="2"] .tile-title')!;
    tileA.setAttribute("data-marker", "kept");
    act(() => setState({}));
    const { render } = await import("preact");
    act(() =>
      render(<Board cards={[a, { ...b, title: "B2" }]} events={EMPTY_EVENTS} eventsAt={0} tasks={[]} categories={[]} filter={noFilter} />, root),
    );
    expect(root.querySelector('.tile[data-id="1"]')!.getAttribute("data-marker")).toBe("kept");
    expect(root.querySelector('.tile[data-id="2"] .tile-title')).toBe(titleB);
    expect(titleB.textContent).toBe("B2");
  });
});

describe("long columns", () => {
  it("render their first tiles at once and the rest on demand, while counting all", () => {
    const many = Array.from({ length: 100 }, (_, i) => card({ id: i + 1, status: "done", finished_at: i }));
    const { root } = mount(<Board cards={many} events={EMPTY_EVENTS} eventsAt={0} tasks={[]} categories={[]} filter={noFilter} />);
    expect(root.querySelector(".col-done .count")!.textContent).toBe("100");
    expect(root.querySelectorAll(".col-done .tile")).toHaveLength(40);
    const more = root.querySelector<HTMLButtonElement>(".col-done .col-more")!;
    expect(more.textContent).toBe("60개 더 보기");
    act(() => more.click());
    act(() => root.querySelector<HTMLButtonElement>(".col-done .col-more")!.click());
    expect(root.querySelectorAll(".col-done .tile")).toHaveLength(100);
    expect(root.querySelector(".col-done .col-more")).toBeNull();
  });
});
