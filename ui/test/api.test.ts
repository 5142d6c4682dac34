import { describe, expect, it } from "vitest";
import { failure } from "../src/api";

describe("failure", () => {
  it.each([
    [200, { ok: true }, null],
    [200, { id: 3 }, null],
    [200, [], null],
    [200, { ok: false }, "refused"],
    [200, { ok: false, error: "비밀번호가 틀렸습니다." }, "비밀번호가 틀렸습니다."],
    [200, { error: "bad model" }, "bad model"],
    [400, { ok: false, reason: "not running" }, "not running"],
    [400, { error: "prompt required" }, "prompt required"],
    [400, { ok: false }, "400"],
    [403, { error: "local only" }, "local only"],
    [500, null, "500"],
  ])("%i %j → %s", (status, data, want) => {
    expect(failure({ status, data, text: "" })).toBe(want);
  });
});
