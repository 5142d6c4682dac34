import { describe, expect, it } from "vitest";
import { maskSecret, parseApplyOps, parseVaultKeys, withoutBlocks } from "../src/approvals";
import type { FsOp } from "../src/approvals";

const block = (body: string) => `@@FRW_APPLY@@\n${body}\n@@END_APPLY@@`;
const rm = (dest: string): FsOp => ({ op: "rm", src: "", dest });
const cp = (src: string, dest: string): FsOp => ({ op: "cp", src, dest });
const mv = (src: string, dest: string): FsOp => ({ op: "mv", src, dest });

// The same line rules the server applies, so the list shows exactly what approving does.
describe("parseApplyOps", () => {
  it.each<[string, string, FsOp[]]>([
    ["a comment after the operation", block("cp /w/.frw_stage/a.md /h/.claude/agents/a.md   # 생성·수정"), [cp("/w/.frw_stage/a.md", "/h/.claude/agents/a.md")]],
    ["double quotes keep blanks", block('rm "/h/.claude/my agent.md"'), [rm("/h/.claude/my agent.md")]],
    ["single quotes are literal", block(`mv '/a/it"s' '/b/c\\d'`), [mv('/a/it"s', "/b/c\\d")]],
    ["a backslash escapes a blank", block("rm /h/a\\ b.md"), [rm("/h/a b.md")]],
    ["inside double quotes only a quote or a backslash is escaped", block('rm "/a\\"b\\\\c\\d"'), [rm('/a"b\\c\\d')]],
    ["an unclosed quote skips the line", block('rm "/h/a.md\nrm /h/b.md'), [rm("/h/b.md")]],
    ["a trailing backslash skips the line", block("rm /h/a.md\\\nrm /h/b.md"), [rm("/h/b.md")]],
    ["a # inside quotes still starts the comment", block('rm "/h/a#b.md"\nrm /h/c.md'), [rm("/h/c.md")]],
    ["the command in any case", block("RM /h/a.md\nCp /x /y"), [rm("/h/a.md"), cp("/x", "/y")]],
    ["the wrong number of paths or another command", block("rm /a /b\ncp /a\nmv /a /b /c\nls /\nrm -rf /\ncp /a /b"), [cp("/a", "/b")]],
    ["blank lines and white space", block("\n  \n# 주석\n\t rm /a \t\r\n\u3000rm /b\u00a0"), [rm("/a"), rm("/b")]],
    ["two blocks in order, nothing outside them", `rm /x\n${block("rm /one")}\n사이\n${block("mv /m /n")}`, [rm("/one"), mv("/m", "/n")]],
    ["an unclosed block", "@@FRW_APPLY@@\nrm /a", []],
  ])("%s", (_n, text, want) => {
    expect(parseApplyOps(text)).toEqual(want);
  });
});

describe("parseVaultKeys", () => {
  it.each([
    ["name, provider and value", "@@FRW_VAULT@@\nGEMINI_API_KEY | google | AIzaSyExample1234\n@@END_VAULT@@", [{ name: "GEMINI_API_KEY", provider: "google", masked: "AIza••••34" }]],
    ["a value holding bars", "@@FRW_VAULT@@\nK | p | ab|cd|efghij\n@@END_VAULT@@", [{ name: "K", provider: "p", masked: "ab|c••••ij" }]],
    ["name and value only", "@@FRW_VAULT@@\nTOKEN | short\n@@END_VAULT@@", [{ name: "TOKEN", provider: "", masked: "••••" }]],
    ["lines without a name or a value", "@@FRW_VAULT@@\njust text\n | p | v\nK | p | \n@@END_VAULT@@", []],
  ])("%s", (_n, text, want) => {
    expect(parseVaultKeys(text)).toEqual(want);
  });

  it.each([
    ["", "••••"],
    ["12345678", "••••"],
    ["123456789", "1234••••89"],
    ["가나다라마바사아자", "가나다라••••아자"],
  ])("masks %j as %j", (value, want) => {
    expect(maskSecret(value)).toBe(want);
  });
});

describe("withoutBlocks", () => {
  it.each([
    ["an apply block", "정리할게요.\n" + block("rm /h/.claude/agents/old.md") + "\n끝.", "정리할게요.\n\n끝."],
    ["a vault block", "받았습니다.\n@@FRW_VAULT@@\nK | g | secret-value-123\n@@END_VAULT@@", "받았습니다."],
    ["a vault block that never closes keeps its key masked", "받았습니다.\n@@FRW_VAULT@@\nK | g | secret-value-123", "받았습니다.\n@@FRW_VAULT@@\nK | g | secr••••23"],
    ["text without blocks", "그대로 | 표 | 입니다", "그대로 | 표 | 입니다"],
  ])("%s", (_n, text, want) => {
    expect(withoutBlocks(text)).toBe(want);
  });
});
