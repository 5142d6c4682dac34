// The chat beside the board: one message posted, the CLI's events read back line by line.
import { post } from "./api";

export type ChatMode = "lite" | "full" | "custom";

export interface ChatBody {
  prompt: string;
  mode: ChatMode;
  session_id?: string;
  model?: string;
  perm?: string;
  effort?: string;
}

/** What the page shows of one answer while it streams. */
export interface ChatAnswer {
  /** Text of the finished assistant messages. */
  done: string;
  /** Text of the message being written (partial events). */
  partial: string;
  sessionId: string;
  error: string;
  tools: string[];
  finished: boolean;
}

export const emptyAnswer = (): ChatAnswer => ({ done: "", partial: "", sessionId: "", error: "", tools: [], finished: false });

const textOf = (content: any): string =>
  Array.isArray(content)
    ? content
        .filter((b) => b && b.type === "text" && typeof b.text === "string")
        .map((b) => b.text)
        .join("")
    : typeof content === "string"
      ? content
      : "";

/** The answer after one event of the stream (the CLI's stream-json, or our `_error`). */
export function foldEvent(a: ChatAnswer, ev: any): ChatAnswer {
  if (!ev || typeof ev !== "object") return a;
  const next = { ...a };
  if (typeof ev.session_id === "string" && ev.session_id) next.sessionId = ev.session_id;
  if (ev.type === "_error") next.error = String(ev.error ?? "");
  else if (ev.type === "stream_event" && ev.event?.type === "content_block_delta" && ev.event.delta?.type === "text_delta")
    next.partial += ev.event.delta.text ?? "";
  else if (ev.type === "assistant") {
    // The whole message replaces what its partial events wrote.
    const t = textOf(ev.message?.content);
    if (t) next.done += (next.done ? "\n\n" : "") + t;
    for (const b of Array.isArray(ev.message?.content) ? ev.message.content : [])
      if (b?.type === "tool_use" && b.name) next.tools = [...next.tools, b.name];
    next.partial = "";
  } else if (ev.type === "result") {
    if (!next.done && typeof ev.result === "string") next.done = ev.result;
    if (ev.is_error && typeof ev.result === "string") next.error = ev.result;
    next.partial = "";
  }
  return next;
}

/** JSON lines of `buffer`; the unfinished tail comes back as `rest`. Blank lines are keep-alives. */
export function splitLines(buffer: string): { events: any[]; rest: string } {
  const parts = buffer.split("\n");
  const rest = parts.pop() ?? "";
  const events: any[] = [];
  for (const p of parts) {
    if (!p.trim()) continue;
    try {
      events.push(JSON.parse(p));
    } catch {
      // a line that is not JSON is not shown
    }
  }
  return { events, rest };
}

/** Post a chat message and hand every event to `onEvent` until the stream ends or `signal` aborts it. */
export async function streamChat(body: ChatBody, onEvent: (ev: any) => void, signal: AbortSignal): Promise<void> {
  const payload: Record<string, unknown> = { prompt: body.prompt, lite: body.mode === "lite", custom: body.mode === "custom" };
  if (body.session_id && body.mode !== "lite") payload.session_id = body.session_id;
  for (const k of ["model", "perm", "effort"] as const) if (body[k]) payload[k] = body[k];
  const res = await fetch("/api/chat", {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json", Accept: "application/x-ndjson" },
    body: JSON.stringify(payload),
    signal,
  });
  if (!res.ok || !res.body) {
    const text = await res.text().catch(() => "");
    let error = text;
    try {
      error = JSON.parse(text).error ?? text;
    } catch {
      // not JSON: the text as it is
    }
    onEvent({ type: "_error", error: error || String(res.status) });
    return;
  }
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  for (;;) {
    const { value, done } = await reader.read();
    buffer += done ? decoder.decode() : decoder.decode(value, { stream: true });
    const { events, rest } = splitLines(done ? buffer + "\n" : buffer);
    buffer = rest;
    events.forEach(onEvent);
    if (done) return;
  }
}

/** After a custom-mode exchange: the features its session touched record it. */
export async function linkCustomSession(sid: string): Promise<void> {
  await post("/api/custom/link", { session_id: sid }).catch(() => null);
}
