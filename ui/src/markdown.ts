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

/** First meaningful line of a Markdown text, without its markup, for the board tile. */
export function plainLine(src: string | null | undefined, max = 140): string {
  const lines = (src ?? "").split("\n").map((l) => l.trim()).filter((l) => l && !/^(```|---|===)/.test(l));
  const first = (lines[0] ?? "")
    .replace(/^#{1,6}\s+/, "")
    .replace(/^[-*+>]\s+/, "")
    .replace(/[*_`~]/g, "")
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1");
  return first.length > max ? first.slice(0, max - 1) + "…" : first;
}
