// Shapes of the session browser's answers, and how a transcript reads as a conversation.

export interface SessionEntry {
  project: string;
  id: string;
  mtime: number;
  size: number;
  preview: string;
  model: string;
  /** Lines of the transcript; 601 stands for any longer file. */
  messages: number;
  side: boolean;
  card_id?: number;
  card_title?: string;
}

export interface TranscriptMessage {
  role: "user" | "assistant";
  text: string;
  side: boolean;
  sub: string;
}

/** The server's list answers at most this many sessions, newest first. */
export const LIST_LIMIT = 200;
export const MANY_LINES = 601;

/** `since` and `until` (seconds) of a range of local calendar days; either may be open. */
export function rangeQuery(from: string, to: string): string {
  const parts: string[] = [];
  const at = (day: string, time: string) => new Date(`${day}T${time}`).getTime() / 1000;
  if (from && !Number.isNaN(at(from, "00:00:00"))) parts.push(`since=${at(from, "00:00:00")}`);
  if (to && !Number.isNaN(at(to, "23:59:59.999"))) parts.push(`until=${at(to, "23:59:59.999")}`);
  return parts.join("&");
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(bytes < 10240 ? 1 : 0)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

export const TASK_NOTIFICATION = "<task-notification>";

/** The readable part of a background agent's report: its result, without the tags around it. */
export function notificationBody(text: string): string {
  const result = /<result>([\s\S]*?)<\/result>/i.exec(text);
  if (result) return result[1].trim();
  return text
    .replace(/<(task-id|tool-use-id|output-file|status|summary|note)\b[^>]*>[\s\S]*?<\/\1>/gi, "")
    .replace(/<\/?(task-notification|result)\b[^>]*>/gi, "")
    .trim();
}

export type Speaker =
  | { kind: "me" }
  | { kind: "claude" }
  /** The main conversation hands work to a sub-agent: the prompt it was given. */
  | { kind: "handoff"; agent: string }
  | { kind: "agent"; agent: string }
  /** A sub-agent that ran in the background reported back to the main conversation. */
  | { kind: "report"; agent: string };

export function speakerOf(m: TranscriptMessage): Speaker {
  if (m.side) return m.role === "user" ? { kind: "handoff", agent: m.sub } : { kind: "agent", agent: m.sub };
  if (m.role === "user") return m.text.includes(TASK_NOTIFICATION) ? { kind: "report", agent: m.sub } : { kind: "me" };
  return { kind: "claude" };
}

/** Sub-agents that speak in a transcript, in the order they first appear. */
export function agentsOf(ms: TranscriptMessage[]): string[] {
  const out: string[] = [];
  for (const m of ms) {
    const s = speakerOf(m);
    if ((s.kind === "agent" || s.kind === "handoff" || s.kind === "report") && s.agent && !out.includes(s.agent)) out.push(s.agent);
  }
  return out;
}

/** The line that ends the operating rules the board puts ahead of every card prompt. */
export const RULES_END = "── 일감 ──";
/** Where the first attachment block that mention expansion appends begins. */
export const ATTACHMENTS_START = "===== 첨부 ";

/** A card prompt as the CLI received it, split into the board's rules and what the user wrote. */
export function splitRules(text: string): { rules: string; own: string } {
  const at = text.indexOf(RULES_END);
  if (at < 0) return { rules: "", own: text };
  const end = at + RULES_END.length;
  return { rules: text.slice(0, end), own: text.slice(end).replace(/^\s+/, "") };
}

/** The title of a session from its first user text, cleaned as the session list cleans it. */
export function cleanTitle(text: string): string {
  let s = splitRules(text).own;
  const att = s.indexOf(ATTACHMENTS_START);
  if (att >= 0) s = s.slice(0, att);
  return s.replace(/\s+/g, " ").trim();
}
