import { marked } from "marked";
import DOMPurify from "dompurify";

// A card's result is model output: it is rendered as Markdown and then sanitised,
// so that no script, handler or foreign frame ever reaches the page.
marked.setOptions({ gfm: true, breaks: true });

DOMPurify.addHook("afterSanitizeAttributes", (node) => {
  if (node.tagName === "A") {
    node.setAttribute("target", "_blank");
    node.setAttribute("rel", "noopener noreferrer");
  }
});

export function renderMarkdown(src: string): string {
  const html = marked.parse(src ?? "", { async: false }) as string;
  return DOMPurify.sanitize(html, {
    FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "iframe"],
    FORBID_ATTR: ["style"],
  });
}

// Emphasis is taken off only where it wraps words: delimiters at a word's edge, with
// the outer side at a blank, the line's end or punctuation. Underscores and stars inside
// a word (my_module.py, @@END_VAULT@@, __init__.py, 2*3*4) are text and stay.
const EDGE_BEFORE = "(^|[\\s(\\[{\"'“‘])";
const EDGE_AFTER = "(?=$|[\\s)\\]}\"'”’]|[.,:;!?](?:$|\\s))";
const EMPHASIS = ["\\*\\*", "__", "~~", "\\*", "_"].map(
  (d) => new RegExp(`${EDGE_BEFORE}${d}(?=\\S)(.+?)(?<=\\S)${d}${EDGE_AFTER}`, "g"),
);

/** One line of Markdown as plain text: markup that wraps text goes, every character of
 *  the text itself stays. */
export function plainInline(line: string): string {
  let s = line
    .replace(/^#{1,6}\s+/, "")
    .replace(/^[-*+>]\s+/, "")
    .replace(/!?\[([^\]]*)\]\([^)\s]*\)/g, "$1")
    .replace(/(`+)(.+?)\1/g, "$2");
  for (const re of EMPHASIS) s = s.replace(re, "$1$2");
  return s;
}

/** First meaningful line of a Markdown text, without its markup, for the board tile. */
export function plainLine(src: string | null | undefined, max = 140): string {
  const lines = (src ?? "").split("\n").map((l) => l.trim()).filter((l) => l && !/^(```|---|===)/.test(l));
  const first = plainInline(lines[0] ?? "");
  const chars = Array.from(first);
  return chars.length > max ? chars.slice(0, max - 1).join("") + "…" : first;
}
