// The question a card asks in review: either plain text, or a JSON array of
// {q, options, multi} that the page walks through one question at a time.

export const ASK_MARKER = "@@ASK@@";

export interface Choice {
  q: string;
  options: string[];
  multi: boolean;
}

export type Question =
  | { kind: "text"; text: string }
  | { kind: "choices"; items: Choice[] };

function toChoice(v: unknown): Choice | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.q !== "string" || !o.q.trim()) return null;
  const options = Array.isArray(o.options)
    ? o.options.filter((x) => typeof x === "string" || typeof x === "number").map((x) => String(x).trim()).filter(Boolean)
    : [];
  return { q: o.q.trim(), options, multi: o.multi === true };
}

function tryArray(text: string): Choice[] | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!Array.isArray(v) || v.length === 0) return null;
  const items = v.map(toChoice);
  if (items.some((c) => c === null)) return null;
  return items as Choice[];
}

/** Reads a stored question. Models sometimes fence the array or add a sentence around it,
 *  so the outermost [...] is tried when the whole text is not JSON. */
export function parseQuestion(raw: string | null | undefined): Question | null {
  const text = (raw ?? "").trim();
  if (!text) return null;
  if (text.includes("[")) {
    const whole = tryArray(text);
    if (whole) return { kind: "choices", items: whole };
    const a = text.indexOf("[");
    const b = text.lastIndexOf("]");
    if (a >= 0 && b > a) {
      const inner = tryArray(text.slice(a, b + 1));
      if (inner) return { kind: "choices", items: inner };
    }
  }
  return { kind: "text", text };
}

/** The answer text sent back for a set of picks; one question answers with the pick alone. */
export function composeAnswer(items: Choice[], picks: string[][]): string {
  const fmt = (p: string[]) => p.join(", ");
  if (items.length === 1) return fmt(picks[0] ?? []);
  return items.map((c, i) => `${i + 1}. ${c.q}\n→ ${fmt(picks[i] ?? [])}`).join("\n\n");
}

/** The result without its trailing question, which the page shows on its own. */
export function resultBody(result: string | null | undefined, status: string): string {
  const text = result ?? "";
  if (status !== "review") return text;
  const at = text.lastIndexOf(ASK_MARKER);
  return at < 0 ? text : text.slice(0, at).trimEnd();
}

/** A one-line summary for the board tile. */
export function questionSummary(q: Question | null): string {
  if (!q) return "";
  if (q.kind === "text") return q.text;
  return q.items[0].q;
}

/** Key values reported in a vault block are shown masked; the vault itself stores them. */
export function maskVault(text: string): string {
  return text.replace(/@@FRW_VAULT@@([\s\S]*?)@@END_VAULT@@/g, (_m, body: string) => {
    const lines = body.split("\n").map((line) => {
      const parts = line.split("|");
      if (parts.length < 3) return line;
      const value = parts.slice(2).join("|").trim();
      const shown = value.length > 4 ? value.slice(0, 2) + "•".repeat(6) + value.slice(-2) : "•".repeat(6);
      return `${parts[0].trim()} | ${parts[1].trim()} | ${shown}`;
    });
    return "@@FRW_VAULT@@" + lines.join("\n") + "@@END_VAULT@@";
  });
}

/** Which approval buttons a card in review needs, from its question and result. */
export function approvals(question: string, result: string): { allowFull: boolean; applyFs: boolean; applyVault: boolean } {
  return {
    allowFull: question.includes("[허용하고 계속]") || question.includes("전체 권한 허용"),
    applyFs: question.includes("[적용]") || result.includes("@@FRW_APPLY@@"),
    applyVault: question.includes("[금고에 저장]") || result.includes("@@FRW_VAULT@@"),
  };
}

/** A result as the open card shows it: a vault or file-change block reads as a block of
 *  its lines, and no protocol marker stands in the text raw. */
export function withoutMarkers(text: string): string {
  return text
    .replace(/@@FRW_(VAULT|APPLY)@@([\s\S]*?)@@END_\1@@/g, (_m, _kind: string, body: string) => "\n```\n" + body.trim() + "\n```\n")
    .replace(/@@(?:ASK|FRW_VAULT|FRW_APPLY|END_VAULT|END_APPLY)@@[ \t]*/g, "")
    .trim();
}
