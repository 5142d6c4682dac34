import { describe, expect, it } from "vitest";
import { approvals, composeAnswer, maskVault, parseQuestion, resultBody, withoutMarkers } from "../src/ask";

describe("parseQuestion", () => {
  const choice = [{ q: "언어는?", options: ["C++", "Rust"], multi: false }];
  it.each([
    ["plain text", "어느 쪽으로 진행할까요?", { kind: "text", text: "어느 쪽으로 진행할까요?" }],
    ["the server's empty-question text", "(확인 요청)", { kind: "text", text: "(확인 요청)" }],
    ["a choice array", JSON.stringify(choice), { kind: "choices", items: choice }],
    ["multi defaults to false", '[{"q":"A?","options":["x","y"]}]', { kind: "choices", items: [{ q: "A?", options: ["x", "y"], multi: false }] }],
    ["an array inside a code fence", "```json\n" + JSON.stringify(choice) + "\n```", { kind: "choices", items: choice }],
    ["several questions", '[{"q":"A?","options":["1","2"]},{"q":"B?","options":["3","4"],"multi":true}]', {
      kind: "choices",
      items: [
        { q: "A?", options: ["1", "2"], multi: false },
        { q: "B?", options: ["3", "4"], multi: true },
      ],
    }],
    ["brackets that are not JSON", "[중요] 배포할까요?", { kind: "text", text: "[중요] 배포할까요?" }],
    ["an array of strings", '["a","b"]', { kind: "text", text: '["a","b"]' }],
    ["an object without q", '[{"options":["a"]}]', { kind: "text", text: '[{"options":["a"]}]' }],
    ["an empty array", "[]", { kind: "text", text: "[]" }],
  ])("%s", (_name, raw, want) => {
    expect(parseQuestion(raw)).toEqual(want);
  });

  it("gives nothing for an empty question", () => {
    expect(parseQuestion("")).toBeNull();
    expect(parseQuestion(null)).toBeNull();
    expect(parseQuestion("   ")).toBeNull();
  });
});

describe("composeAnswer", () => {
  it("answers one question with the pick alone", () => {
    expect(composeAnswer([{ q: "언어는?", options: ["C++", "Rust"], multi: false }], [["Rust"]])).toBe("Rust");
  });
  it("joins multiple picks and numbers several questions", () => {
    const items = [
      { q: "A?", options: ["1", "2"], multi: false },
      { q: "B?", options: ["x", "y", "z"], multi: true },
    ];
    expect(composeAnswer(items, [["2"], ["x", "z"]])).toBe("1. A?\n→ 2\n\n2. B?\n→ x, z");
  });
});

describe("resultBody", () => {
  it("drops the trailing question of a card in review, from the last marker on", () => {
    expect(resultBody("본문\n@@ASK@@ 첫째\n더\n@@ASK@@ 둘째", "review")).toBe("본문\n@@ASK@@ 첫째\n더");
  });
  it("keeps the whole result of other statuses", () => {
    expect(resultBody("본문\n@@ASK@@ q", "done")).toBe("본문\n@@ASK@@ q");
  });
});

describe("withoutMarkers", () => {
  it.each([
    ["a question line of an earlier turn", "본문\n@@ASK@@ 계속할까요?", "본문\n계속할까요?"],
    ["a vault block", "받았습니다.\n@@FRW_VAULT@@\nK | g | v••••\n@@END_VAULT@@", "받았습니다.\n\n```\nK | g | v••••\n```"],
    ["a file-change block", "@@FRW_APPLY@@\nrm /a_b.txt\n@@END_APPLY@@", "```\nrm /a_b.txt\n```"],
    ["a lone end marker", "끝 @@END_VAULT@@", "끝"],
    ["text with underscores and no markers", "my_module.py", "my_module.py"],
  ])("%s", (_n, src, want) => {
    expect(withoutMarkers(src)).toBe(want);
  });
});

describe("maskVault", () => {
  it("masks key values inside vault blocks only", () => {
    const text = "키를 받았습니다.\n@@FRW_VAULT@@\nGEMINI_KEY | google | AIzaSyExampleValue99\n@@END_VAULT@@\n값 | 표 | 그대로";
    const out = maskVault(text);
    expect(out).not.toContain("AIzaSyExampleValue99");
    expect(out).toContain("GEMINI_KEY | google | AI••••••99");
    expect(out).toContain("값 | 표 | 그대로");
  });
});

describe("approvals", () => {
  it.each([
    ["🔓 민감 파일 작업이 승인을 기다립니다 — 카드를 열어 [적용]을 눌러주세요.", "", { allowFull: false, applyFs: true, applyVault: false }],
    ["🔑 API 키를 금고에 저장할까요? — 카드를 열어 [금고에 저장]을 눌러주세요.", "", { allowFull: false, applyFs: false, applyVault: true }],
    ["이 작업을 끝내려면 전체 권한 허용이 필요합니다. 콘솔의 [허용하고 계속] 버튼을 눌러 주세요.", "", { allowFull: true, applyFs: false, applyVault: false }],
    ["어느 쪽?", "텍스트", { allowFull: false, applyFs: false, applyVault: false }],
  ])("%s", (q, r, want) => {
    expect(approvals(q, r)).toEqual(want);
  });
});
