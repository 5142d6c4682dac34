import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "preact/test-utils";
import { Usage } from "../src/components/Usage";
import { setLang } from "../src/i18n";
import { addDays, daysBetween, fillDays, heatGrid, heatLevel, heatThresholds, kstToday, monthStarts } from "../src/usage";
import type { UsageReport } from "../src/usage";
import { mockServer, mount, resetStore, settle } from "./helpers";

beforeEach(() => {
  setLang("ko");
  resetStore();
});
afterEach(() => (document.body.innerHTML = ""));

describe("usage calendar", () => {
  it.each([
    ["2025-03-01T14:59:59Z", "2025-03-01"],
    ["2025-03-01T15:00:00Z", "2025-03-02"], // midnight in UTC+9
    ["2025-12-31T23:30:00Z", "2026-01-01"],
  ])("today in UTC+9 at %s is %s", (iso, day) => {
    expect(kstToday(Date.parse(iso))).toBe(day);
  });

  it("counts days across a month end and a leap day", () => {
    expect(addDays("2024-02-28", 1)).toBe("2024-02-29");
    expect(addDays("2024-03-01", -1)).toBe("2024-02-29");
    expect(daysBetween("2024-02-27", "2024-03-01")).toEqual(["2024-02-27", "2024-02-28", "2024-02-29", "2024-03-01"]);
    expect(daysBetween("2024-03-02", "2024-03-01")).toEqual([]);
  });

  it("fills the days that have no slot with zero", () => {
    const r = { range: { from: "2025-03-01", to: "2025-03-04" }, by_day: [{ date: "2025-03-02", tokens: 5 }] } as UsageReport;
    expect(fillDays(r).map((d) => d.tokens)).toEqual([0, 5, 0, 0]);
  });

  it("places the year in week columns with Sunday on top, as the server's 371 days end", () => {
    // 371 days ending 2025-12-31 start on 2024-12-26, a Thursday.
    const h = { from: "2024-12-26", to: "2025-12-31", days: [{ date: "2024-12-26", tokens: 10 }, { date: "2025-12-31", tokens: 40 }, { date: "2026-01-02", tokens: 9 }] };
    const g = heatGrid(h);
    expect(g.cells.length).toBe(371);
    expect(g.cells[0]).toMatchObject({ date: "2024-12-26", col: 0, row: 4, level: 1 });
    const last = g.cells[g.cells.length - 1];
    expect(last).toMatchObject({ date: "2025-12-31", row: 3, level: 2 }); // a Wednesday
    expect(g.weeks).toBe(last.col + 1);
    expect(g.weeks).toBe(54);
    expect(g.cells.some((c) => c.date === "2026-01-02")).toBe(false);
    expect(monthStarts(g.cells)[0]).toEqual({ col: 1, month: 1 }); // 2025-01-01 is in the second week
  });

  it("grades days by the quartiles of active days, so one busy day does not flatten the rest", () => {
    const th = heatThresholds([0, 1, 2, 3, 4, 5, 6, 7, 1000]);
    expect([0, 1, 3, 5, 7, 1000].map((v) => heatLevel(v, th))).toEqual([0, 1, 1, 2, 3, 4]);
    expect(heatThresholds([0, 0])).toEqual([]);
    expect(heatLevel(5, [])).toBe(0);
  });
});

const report = (from: string, to: string): UsageReport => ({
  range: { from, to },
  totals: { input: 1110, output: 2055, cache: 1200, tokens: 4365, cost: 0.167128, sessions: 3, projects: 3, messages: 5, tool_calls: 3 },
  main_tokens: 4350,
  side_tokens: 15,
  by_model: [
    { model: "opus", input: 1000, output: 2000, cache: 0, tokens: 3000, cost: 0.165 },
    { model: "sonnet", input: 100, output: 50, cache: 1200, tokens: 1350, cost: 0.0021 },
  ],
  by_project: [{ name: "-home-u-beta", tokens: 3000, sessions: 1 }],
  by_day: [{ date: from, tokens: 4365 }],
  top_sessions: [
    { project: "-home-u-beta", id: "s2", tokens: 3000, msgs: 1, model: "opus" },
    { project: "subagents", id: "agent-a1", tokens: 15, msgs: 1, model: "haiku" },
  ],
});

describe("usage panel", () => {
  it("asks for the last 30 days, shows the totals and charts, and narrows to a picked day", async () => {
    const today = kstToday();
    const server = mockServer({
      [`GET /api/usage?from=${addDays(today, -29)}&to=${today}`]: () => [200, report(addDays(today, -29), today)],
      [`GET /api/usage?from=${addDays(today, -2)}&to=${addDays(today, -2)}`]: () => [200, report(addDays(today, -2), addDays(today, -2))],
      "GET /api/usage/heatmap": () => [200, { from: addDays(today, -370), to: today, days: [{ date: addDays(today, -2), tokens: 4365 }] }],
    });
    const { root } = mount(<Usage />);
    await settle();
    const stat = (n: string) => root.querySelector(`[data-stat="${n}"] .stat-value`)?.textContent;
    expect(stat("tokens")).toBe("4,365");
    expect(stat("cost")).toBe("$0.17");
    expect(stat("sessions")).toBe("3");
    expect(stat("messages")).toBe("5");
    expect(root.querySelector('[data-stat="messages"] .stat-sub')!.textContent).toBe("도구 호출 3회");
    expect(root.querySelector('[data-stat="side"]')!.textContent).toBe("서브에이전트 0.3%");
    expect([...root.querySelectorAll(".bars")[0].querySelectorAll(".bar-label")].map((e) => e.textContent)).toEqual(["opus", "sonnet"]);
    expect(root.querySelectorAll(".daychart .day").length).toBe(30);
    // A sub-agent transcript is not a session of its own folder, so it has no reader link.
    const rows = root.querySelectorAll(".tbl tbody tr");
    expect(rows[0].querySelector("button")!.textContent).toBe("s2");
    expect(rows[1].querySelector("button")).toBeNull();

    const cell = root.querySelector<SVGRectElement>(`.heat-cell[data-date="${addDays(today, -2)}"]`)!;
    expect(cell.getAttribute("data-level")).toBe("1");
    act(() => {
      cell.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    });
    await settle();
    expect(server.calls.map((c) => c.url)).toContain(`/api/usage?from=${addDays(today, -2)}&to=${addDays(today, -2)}`);
    expect(root.querySelector<HTMLInputElement>('input[name="from"]')!.value).toBe(addDays(today, -2));
    expect(root.querySelectorAll(".daychart .day").length).toBe(1);
  });

  it("puts a range typed backwards in order", async () => {
    const today = kstToday();
    const server = mockServer({ "GET /api/usage/heatmap": () => [200, { from: today, to: today, days: [] }] });
    const { root } = mount(<Usage />);
    await settle();
    const to = root.querySelector<HTMLInputElement>('input[name="to"]')!;
    act(() => {
      to.value = addDays(today, -40);
      to.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await settle();
    expect(server.calls.map((c) => c.url)).toContain(`/api/usage?from=${addDays(today, -40)}&to=${addDays(today, -29)}`);
  });

  it("says so when the server has no usage route", async () => {
    mockServer({});
    const { root } = mount(<Usage />);
    await settle();
    expect(root.textContent).toContain("이 기능은 아직 서버에 없습니다.");
    expect(root.querySelector(".stats")).toBeNull();
  });
});
