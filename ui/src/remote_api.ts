// Remote access: the tunnel's state and switch, and the tunnel client's install stream.

import { get, post, type Answer } from "./api";

export interface TunnelStatus {
  running: boolean;
  url: string;
  fixed: boolean;
  reconnecting: boolean;
}

/** What switching the tunnel answers. */
export interface TunnelAnswer {
  ok: boolean;
  running: boolean;
  url: string;
  fixed?: boolean;
  error?: string;
  needs_install?: boolean;
}

export type InstallEvent =
  | { type: "log"; line: string }
  | { type: "tick" }
  | { type: "done"; ok: boolean; error?: string };

export const OFF: TunnelStatus = { running: false, url: "", fixed: false, reconnecting: false };

export function isTunnelStatus(d: unknown): d is TunnelStatus {
  const s = d as TunnelStatus;
  return !!s && typeof s === "object" && typeof s.running === "boolean" && typeof s.url === "string";
}

export async function tunnelStatus(): Promise<TunnelStatus> {
  const a = await get<TunnelStatus>("/api/tunnel");
  return isTunnelStatus(a.data) ? a.data : OFF;
}

export function switchTunnel(on: boolean): Promise<Answer<TunnelAnswer>> {
  return post<TunnelAnswer>("/api/tunnel", { on });
}

/** Split a stream's text into its JSON lines; `rest` is the unfinished last line. */
export function ndjsonLines(buffer: string): { events: InstallEvent[]; rest: string } {
  const parts = buffer.split("\n");
  const rest = parts.pop() ?? "";
  const events: InstallEvent[] = [];
  for (const p of parts) {
    if (!p.trim()) continue;
    try {
      events.push(JSON.parse(p) as InstallEvent);
    } catch {
      // a line that is not JSON is no event
    }
  }
  return { events, rest };
}

/** Run the install, handing every event to `onEvent` as it arrives; answers the end. */
export async function installClient(onEvent: (e: InstallEvent) => void): Promise<{ ok: boolean; error: string; status: number }> {
  const res = await fetch("/api/cloudflared-install", {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json", Accept: "application/x-ndjson" },
    body: "{}",
  });
  if (res.status !== 200 || !res.body) {
    let error = String(res.status);
    try {
      error = String((await res.json()).error ?? error);
    } catch {
      // not JSON
    }
    return { ok: false, error, status: res.status };
  }
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  let end: { ok: boolean; error: string } | null = null;
  for (;;) {
    const { value, done } = await reader.read();
    buffer += decoder.decode(value ?? new Uint8Array(), { stream: !done });
    const { events, rest } = ndjsonLines(done ? buffer + "\n" : buffer);
    buffer = rest;
    for (const e of events) {
      onEvent(e);
      if (e.type === "done") end = { ok: e.ok, error: e.error ?? "" };
    }
    if (done) break;
  }
  return { ...(end ?? { ok: false, error: "no result" }), status: 200 };
}
