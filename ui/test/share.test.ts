import { describe, expect, it } from "vitest";
import { share, shareById } from "../src/share";

describe("share", () => {
  it("returns the previous value when equal, at every depth", () => {
    const prev = { live: { "1": { tool: "Read", n: 1 } }, log: [{ a: 1 }] };
    const next = JSON.parse(JSON.stringify(prev));
    expect(share(prev, next)).toBe(prev);
  });
  it("keeps unchanged branches and replaces changed ones", () => {
    const prev = { live: { "1": { tool: "Read", n: 1 }, "2": { tool: "Bash", n: 4 } }, idle: { "1": 3 } };
    const next = { live: { "1": { tool: "Read", n: 1 }, "2": { tool: "Edit", n: 5 } }, idle: { "1": 4 } };
    const out = share(prev, next);
    expect(out).not.toBe(prev);
    expect(out.live["1"]).toBe(prev.live["1"]);
    expect(out.live["2"]).toEqual(next.live["2"]);
    expect(out.idle).toEqual({ "1": 4 });
  });
  it("notices removed keys", () => {
    const prev: Record<string, number> = { a: 1, b: 2 };
    expect(share(prev, { a: 1 })).toEqual({ a: 1 });
  });
});

describe("shareById", () => {
  const a = { id: 1, title: "a", status: "todo" };
  const b = { id: 2, title: "b", status: "todo" };
  it("keeps card objects that did not change, whatever their position", () => {
    const out = shareById([a, b], [{ ...b }, { ...a, status: "running" }]);
    expect(out[0]).toBe(b);
    expect(out[1]).not.toBe(a);
    expect(out[1].status).toBe("running");
  });
  it("returns the same list when nothing changed", () => {
    const prev = [a, b];
    expect(shareById(prev, [{ ...a }, { ...b }])).toBe(prev);
  });
});
