import { describe, expect, it } from "vitest";
import { minutesUntil } from "../src/cli_api";
import { cleanLoginUrl } from "../src/components/CliStatus";

describe("cleanLoginUrl", () => {
  it.each([
    ["https://claude.ai/oauth/authorize?code=true&state=abc\x1b[0m", "https://claude.ai/oauth/authorize?code=true&state=abc"],
    ["\x1b[2mhttps://claude.ai/a\x1b[22m?b=1", "https://claude.ai/a?b=1"],
    ["https://claude.ai/a\r", "https://claude.ai/a"],
    ["https://claude.ai/a?b=c", "https://claude.ai/a?b=c"],
    ["", ""],
  ])("%j → %j", (raw, want) => {
    expect(cleanLoginUrl(raw)).toBe(want);
  });
});

describe("minutesUntil", () => {
  const now = Date.parse("2026-12-21T08:00:00Z");
  it.each([
    ["2026-12-21T10:30:00Z", 150],
    ["2026-12-21T08:00:29Z", 0],
    ["2026-12-21T07:00:00Z", 0],
    ["not a time", null],
    [null, null],
  ])("%j → %s", (iso, want) => {
    expect(minutesUntil(iso, now)).toBe(want);
  });
});
