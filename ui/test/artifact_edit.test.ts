import { describe, expect, it } from "vitest";
import { columnName, lastLine } from "../src/artifact_edit_api";

describe("columnName", () => {
  it.each([
    [0, "A"],
    [25, "Z"],
    [26, "AA"],
    [51, "AZ"],
    [52, "BA"],
    [59, "BH"],
    [701, "ZZ"],
    [702, "AAA"],
  ])("%i → %s", (i, want) => {
    expect(columnName(i)).toBe(want);
  });
});

describe("lastLine", () => {
  it.each([
    ["\n\n\n{\"ok\":true,\"result\":\"r\"}\n", { ok: true, result: "r" }],
    ["{\"ok\":false,\"error\":\"e\"}", { ok: false, error: "e" }],
    ["\n \n", null],
    ["\nnot json\n", null],
  ])("%j", (body, want) => {
    expect(lastLine(body)).toEqual(want);
  });
});
