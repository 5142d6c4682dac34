import { describe, expect, it } from "vitest";
import { kstToday, monthGrid, parseTime, parseWeekly, shiftMonth } from "../src/schedules_api";

describe("schedule values", () => {
  it("reads weekly values as the server does, refusing what it would not read", () => {
    const cases: [string, ReturnType<typeof parseWeekly>][] = [
      ["0,2,4:18:30", { days: [0, 2, 4], time: "18:30" }],
      ["7:08:00", { days: [0], time: "08:00" }],
      ["-1:10:00", { days: [6], time: "10:00" }],
      [" , :8:5", { days: [0], time: "08:05" }],
      ["x:08:00", null],
      ["0:25:00", null],
      ["0:09", null],
    ];
    for (const [v, want] of cases) expect(parseWeekly(v), v).toEqual(want);
    expect(parseTime("9:60")).toBeNull();
    expect(parseTime("23:59")).toBe("23:59");
  });

  it("shows whole weeks from Monday around a month, in UTC+9 days", () => {
    const g = monthGrid("2026-12"); // 1 December 2026 is a Tuesday
    expect(g[0]).toBe("2026-11-30");
    expect(g.length % 7).toBe(0);
    expect(g).toContain("2026-12-31");
    expect(g[g.length - 1]).toBe("2027-01-03");
    expect(shiftMonth("2026-12", 1)).toBe("2027-01");
    expect(shiftMonth("2026-01", -1)).toBe("2025-12");
    // 15:30 UTC on 14 December is already the 15th in UTC+9.
    expect(kstToday(Date.UTC(2026, 11, 14, 15, 30))).toBe("2026-12-15");
  });
});
