import { describe, expect, it } from "vitest";
import { applyChoice, triggerAt } from "../src/assets_api";

describe("triggerAt", () => {
  // `|` marks the caret.
  const cases: [string, ReturnType<typeof triggerAt>][] = [
    ["@|", { kind: "@", start: 0, query: "" }],
    ["see @docs/gu|", { kind: "@", start: 4, query: "docs/gu" }],
    ["see @docs/gu| later", { kind: "@", start: 4, query: "docs/gu" }],
    ["mail a@b|", null], // inside a word
    ["see @a @|", { kind: "@", start: 7, query: "" }],
    ["#12|", { kind: "#", start: 0, query: "12" }],
    ["and #|", { kind: "#", start: 4, query: "" }],
    ["and #1a|", null], // a card reference is digits only
    ["x#1|", null],
    ["/comp|", { kind: "/", start: 0, query: "comp" }],
    ["  /|", { kind: "/", start: 2, query: "" }],
    ["/compact now|", null], // past the command's name
    ["see /comp|", null], // a command only as the first word
    ["@docs/a.md |", null],
  ];
  for (const [marked, want] of cases) {
    it(JSON.stringify(marked), () => {
      const caret = marked.indexOf("|");
      const text = marked.replace("|", "");
      expect(triggerAt(text, caret)).toEqual(want);
    });
  }
});

describe("applyChoice", () => {
  it("replaces the whole word under the caret and adds one blank", () => {
    const text = "read @gu and more";
    const caret = 8; // after "@gu"
    const tr = triggerAt(text, caret)!;
    expect(applyChoice(text, caret, tr, "docs/guide.md")).toEqual({ text: "read @docs/guide.md and more", caret: 20 });
  });
  it("leaves a folder open for the next part", () => {
    const tr = triggerAt("@sr", 3)!;
    expect(applyChoice("@sr", 3, tr, "src/")).toEqual({ text: "@src/", caret: 5 });
  });
  it("puts a card id after its hash", () => {
    const tr = triggerAt("see #1", 6)!;
    expect(applyChoice("see #1", 6, tr, "12")).toEqual({ text: "see #12 ", caret: 8 });
  });
});
