import { describe, expect, it } from "vitest";
import { plainLine, renderMarkdown } from "../src/markdown";

describe("renderMarkdown", () => {
  it("renders Markdown", () => {
    const html = renderMarkdown("# 제목\n\n- **굵게**\n\n`code`");
    expect(html).toContain("<h1>제목</h1>");
    expect(html).toContain("<strong>굵게</strong>");
    expect(html).toContain("<code>code</code>");
  });

  it.each([
    ["a script tag", "<script>window.pwned=1</script>hi", /<script/i],
    ["an event handler", '<img src=x onerror="window.pwned=1">', /onerror/i],
    ["a javascript: link", "[click](javascript:alert(1))", /javascript:/i],
    ["an iframe", '<iframe src="http://127.0.0.1/api/cards"></iframe>', /<iframe/i],
    ["inline style", '<p style="position:fixed;inset:0">x</p>', /style=/i],
    ["a form", '<form action="/api/cards/1/purge" method="post"><button>ok</button></form>', /<form|<button/i],
  ])("removes %s", (_n, src, bad) => {
    expect(renderMarkdown(src)).not.toMatch(bad);
  });

  it("opens links in a new tab without an opener", () => {
    const html = renderMarkdown("[docs](https://example.com)");
    expect(html).toContain('target="_blank"');
    expect(html).toContain('rel="noopener noreferrer"');
  });
});

describe("plainLine", () => {
  it.each([
    ["## 완료했습니다\n더", "완료했습니다"],
    ["```\ncode\n```", "code"],
    ["- **목록** 항목", "목록 항목"],
    ["[링크](http://x) 참고", "링크 참고"],
    ["", ""],
    // Underscores, stars and markers that are text keep every character.
    ["`my_module.py`를 고쳤습니다", "my_module.py를 고쳤습니다"],
    ["my_module.py와 snake_case_name", "my_module.py와 snake_case_name"],
    ["@@FRW_VAULT@@ 키 @@END_VAULT@@", "@@FRW_VAULT@@ 키 @@END_VAULT@@"],
    ["__init__.py 추가", "__init__.py 추가"],
    ["2*3*4 = 24, a*b", "2*3*4 = 24, a*b"],
    ["_기울임_, __굵게__, *별*.", "기울임, 굵게, 별."],
    ["**a_b** 와 ~~지움~~", "a_b 와 지움"],
    ["1. 첫 단계", "1. 첫 단계"],
  ])("%j → %j", (src, want) => {
    expect(plainLine(src)).toBe(want);
  });
});
