import { afterEach, describe, expect, it, vi } from "vitest";
import { setMissingTextSink, t } from "../src/i18n";
import type { TextId } from "../src/i18n";

describe("texts without a translation", () => {
  afterEach(() => vi.useRealTimers());

  it("are sent in one batch, each once per page load", () => {
    vi.useFakeTimers();
    const batches: string[][] = [];
    setMissingTextSink((texts) => batches.push(texts));
    // An id built at run time that the table does not hold shows as itself.
    expect(t("office.origin.alien" as TextId)).toBe("office.origin.alien");
    t("office.origin.alien" as TextId);
    t("office.origin.other" as TextId);
    t("status.review");
    expect(batches).toEqual([]);
    vi.runAllTimers();
    expect(batches).toEqual([["office.origin.alien", "office.origin.other"]]);
    t("office.origin.alien" as TextId);
    vi.runAllTimers();
    expect(batches.length).toBe(1);
  });
});
