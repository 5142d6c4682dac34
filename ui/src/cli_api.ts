// The CLI as a program and the plan limits of its login: the server's answers and the
// calls that ask for them.

import { get, post, failure, NetworkError } from "./api";

export interface Preflight {
  installed: boolean;
  authed: boolean;
  email: string;
  plan: string;
  org: string;
  method: string;
  claude_bin: string;
}

export interface LoginState {
  url: string;
  needs_code: boolean;
}

export interface Limit {
  key: string;
  label: string;
  utilization: number | null;
  resets_at: string | null;
}

export type LimitsAnswer = { limits: Limit[]; fetched_at: number } | { error: string };

/** One object of the install stream. */
export type InstallEvent = { type: "log"; line: string } | { type: "tick" } | { type: "done"; ok: boolean; error?: string };

export async function fetchPreflight(): Promise<Preflight | null> {
  const a = await get<Preflight>("/api/preflight");
  return a.status === 200 && a.data && typeof a.data.installed === "boolean" ? a.data : null;
}

/** Start the CLI's browser sign-in; the refusal's text, or null. */
export async function startLogin(): Promise<string | null> {
  return failure(await post("/api/claude-login"));
}

export async function fetchLoginState(): Promise<LoginState> {
  const a = await get<LoginState>("/api/login-url");
  return { url: String(a.data?.url ?? ""), needs_code: a.data?.needs_code === true };
}

/** Send the pasted code to the running sign-in; the refusal's text, or null. */
export async function sendLoginCode(code: string): Promise<string | null> {
  return failure(await post("/api/claude-login-code", { code }));
}

export async function logout(): Promise<string | null> {
  return failure(await post("/api/claude-logout"));
}

export async function fetchLimits(): Promise<LimitsAnswer> {
  const a = await get<LimitsAnswer>("/api/limits");
  if (a.data && typeof a.data === "object" && ("limits" in a.data || "error" in a.data)) return a.data;
  return { error: "fetch_failed" };
}

/** Run the installer, handing every object of its stream to `on` as it arrives. */
export async function install(on: (e: InstallEvent) => void): Promise<void> {
  let res: Response;
  try {
    res = await fetch("/api/claude-install", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: "{}",
    });
  } catch (e) {
    throw new NetworkError(String(e));
  }
  if (!res.ok || !res.body) {
    let error = String(res.status);
    try {
      error = String((await res.json()).error ?? error);
    } catch {
      /* the status says it */
    }
    on({ type: "done", ok: false, error });
    return;
  }
  const reader = res.body.getReader();
  const dec = new TextDecoder();
  let buf = "";
  let ended = false;
  for (;;) {
    const { value, done } = await reader.read();
    if (value) buf += dec.decode(value, { stream: true });
    let nl: number;
    while ((nl = buf.indexOf("\n")) >= 0) {
      const line = buf.slice(0, nl).trim();
      buf = buf.slice(nl + 1);
      if (!line) continue;
      try {
        const e = JSON.parse(line) as InstallEvent;
        if (e.type === "done") ended = true;
        on(e);
      } catch {
        /* a broken line is skipped */
      }
    }
    if (done) break;
  }
  if (!ended) on({ type: "done", ok: false, error: "stream ended" });
}

/** Whole minutes from now until an ISO time; null when it is not a time. */
export function minutesUntil(iso: string | null, nowMs = Date.now()): number | null {
  if (!iso) return null;
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return null;
  return Math.max(0, Math.round((t - nowMs) / 60000));
}
