// What a run asks the user to approve, read from its result the way the server reads it:
// file operations in apply blocks and keys in vault blocks. The page shows them as a list
// and never shows the blocks themselves (a vault block holds a key value).

export const APPLY_BEGIN = "@@FRW_APPLY@@";
export const VAULT_BEGIN = "@@FRW_VAULT@@";

const APPLY_RE = /@@FRW_APPLY@@\s*([\s\S]*?)\s*@@END_APPLY@@/g;
const VAULT_RE = /@@FRW_VAULT@@\s*([\s\S]*?)\s*@@END_VAULT@@/g;

export type FsVerb = "rm" | "cp" | "mv";

/** One file operation: `src` is empty for a deletion. */
export interface FsOp {
  op: FsVerb;
  src: string;
  dest: string;
}

/** One key of a vault block, its value masked. */
export interface VaultKey {
  name: string;
  provider: string;
  masked: string;
}

const BLANKS = new Set([" ", "\t", "\r", "\n"]);

/** A line split into words with shell-style quoting, nothing expanded; null when a quote
 *  or an escape does not close. */
export function splitWords(line: string): string[] | null {
  const words: string[] = [];
  let cur = "";
  let inWord = false;
  let mode: "plain" | "single" | "double" | "escape" | "dblEscape" = "plain";
  for (const c of line) {
    if (mode === "plain") {
      if (BLANKS.has(c)) {
        if (inWord) words.push(cur);
        cur = "";
        inWord = false;
        continue;
      }
      inWord = true;
      if (c === "\\") mode = "escape";
      else if (c === "'") mode = "single";
      else if (c === '"') mode = "double";
      else cur += c;
    } else if (mode === "single") {
      if (c === "'") mode = "plain";
      else cur += c;
    } else if (mode === "double") {
      if (c === '"') mode = "plain";
      else if (c === "\\") mode = "dblEscape";
      else cur += c;
    } else if (mode === "escape") {
      cur += c;
      mode = "plain";
    } else {
      // Inside double quotes a backslash escapes only a quote or itself.
      if (c !== '"' && c !== "\\") cur += "\\";
      cur += c;
      mode = "double";
    }
  }
  if (mode !== "plain") return null;
  if (inWord) words.push(cur);
  return words;
}

function opOfLine(raw: string): FsOp | null {
  const hash = raw.indexOf("#");
  const line = (hash < 0 ? raw : raw.slice(0, hash)).trim();
  if (!line) return null;
  const words = splitWords(line);
  if (!words || !words.length) return null;
  const cmd = words[0].toLowerCase();
  if (cmd === "rm" && words.length === 2) return { op: "rm", src: "", dest: words[1] };
  if ((cmd === "cp" || cmd === "mv") && words.length === 3) return { op: cmd, src: words[1], dest: words[2] };
  return null;
}

/** The file operations of every apply block, in order, by the server's line rules. */
export function parseApplyOps(text: string | null | undefined): FsOp[] {
  const out: FsOp[] = [];
  for (const m of (text ?? "").matchAll(APPLY_RE))
    for (const line of m[1].split("\n")) {
      const op = opOfLine(line);
      if (op) out.push(op);
    }
  return out;
}

/** A key value as the vault shows it: four bullets up to 8 characters, else its first 4
 *  and last 2 characters around them. */
export function maskSecret(value: string): string {
  const chars = [...value];
  if (chars.length <= 8) return "••••";
  return chars.slice(0, 4).join("") + "••••" + chars.slice(-2).join("");
}

/** One line of a vault block: "name | provider | value" (the value may hold bars) or
 *  "name | value"; null without a name or a value. */
function keyOfLine(raw: string): VaultKey | null {
  const line = raw.trim();
  if (!line) return null;
  const parts = line.split("|").map((p) => p.trim());
  if (parts.length < 2) return null;
  const name = parts[0];
  const provider = parts.length >= 3 ? parts[1] : "";
  const value = (parts.length >= 3 ? parts.slice(2) : parts.slice(1)).join("|").trim();
  return name && value ? { name, provider, masked: maskSecret(value) } : null;
}

/** The keys of every vault block, in order. */
export function parseVaultKeys(text: string | null | undefined): VaultKey[] {
  const out: VaultKey[] = [];
  for (const m of (text ?? "").matchAll(VAULT_RE))
    for (const line of m[1].split("\n")) {
      const key = keyOfLine(line);
      if (key) out.push(key);
    }
  return out;
}

/** The result without its approval blocks; the page lists what they ask for instead. A
 *  vault block that never closes is no block, but its key lines are masked all the same. */
export function withoutBlocks(text: string): string {
  let out = text.replace(APPLY_RE, "").replace(VAULT_RE, "");
  const open = out.indexOf(VAULT_BEGIN);
  if (open >= 0) {
    const rest = out
      .slice(open)
      .split("\n")
      .map((line) => {
        const key = line.includes("|") ? keyOfLine(line) : null;
        return key ? [key.name, key.provider, key.masked].filter(Boolean).join(" | ") : line;
      });
    out = out.slice(0, open) + rest.join("\n");
  }
  return out.replace(/\n{3,}/g, "\n\n").trim();
}
