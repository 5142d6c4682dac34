// The account profiles and their MCP servers (`/api/ma/...`). While the profiles are off
// the server answers 404 "disabled"; then every account control of the page stays hidden.

import { useEffect, useState } from "preact/hooks";
import { get, post } from "./api";
import type { LimitsAnswer } from "./cli_api";
import { useStore } from "./store";

export interface Profile {
  id: string;
  alias: string;
  dir: string;
  logged_in: boolean;
  email: string;
  org: string;
  plan?: string;
}

export interface MainLogin {
  pinned: boolean;
  logged_in?: boolean;
  email?: string;
  org?: string;
  plan?: string;
}

export interface AccountList {
  accounts: Profile[];
  active: string;
  main_alias: string;
  main: MainLogin;
}

export interface McpServer {
  name: string;
  url: string;
  type: string;
  claudeai: boolean;
  connected: boolean;
  needs_auth: boolean;
}

export interface McpLoginState {
  running: boolean;
  done: boolean;
  ok?: boolean;
  url: string;
  aid?: string;
  name?: string;
}

/** What an operation answered: nothing on success, else the server's reason. */
export type Outcome = string | null;

/** The listing: undefined until asked, null while the profiles are off. */
let list: AccountList | null | undefined;
let askedAt = 0;
let pending: Promise<void> | null = null;
const listeners = new Set<() => void>();
/** A listing younger than this is reused by a component that mounts. */
const REUSE_MS = 30 * 1000;

function publish(next: AccountList | null): void {
  list = next;
  askedAt = Date.now();
  listeners.forEach((f) => f());
}

/** Ask the server again (after a change, or when a panel opens). */
export function reloadAccounts(): Promise<void> {
  if (pending) return pending;
  pending = (async () => {
    try {
      const a = await get<AccountList>("/api/ma/accounts");
      publish(a.status === 200 && a.data && Array.isArray(a.data.accounts) ? a.data : null);
    } catch {
      publish(null);
    } finally {
      pending = null;
    }
  })();
  return pending;
}

/** The listing for a component; null while the profiles are off (or not known yet). The
 *  server is asked only while the page's settings say the profiles are on. */
export function useAccounts(): AccountList | null {
  const on = useStore((s) => !!s.config?.ma_enabled);
  const [, setTick] = useState(0);
  useEffect(() => {
    const f = () => setTick((n) => n + 1);
    listeners.add(f);
    return () => void listeners.delete(f);
  }, []);
  useEffect(() => {
    if (on && (list === undefined || list === null || Date.now() - askedAt > REUSE_MS)) void reloadAccounts();
  }, [on]);
  return on ? (list ?? null) : null;
}

/** The name the page shows for an account id ("main" or a profile). */
export function accountName(l: AccountList | null, id: string, mainName: string): string {
  if (!id || id === "main") return l?.main_alias || mainName;
  return l?.accounts.find((a) => a.id === id)?.alias ?? id;
}

async function change(path: string, body: object = {}): Promise<Outcome> {
  try {
    const a = await post(path, body);
    if (a.status === 200 && a.data && !a.data.error && a.data.ok !== false) return null;
    return String(a.data?.error ?? a.status);
  } catch (e) {
    return String(e);
  }
}

export async function addAccount(alias: string): Promise<{ id: string } | { error: string }> {
  try {
    const a = await post<{ ok?: boolean; id?: string; error?: string }>("/api/ma/accounts", { alias });
    if (a.data?.ok && a.data.id) return { id: a.data.id };
    return { error: String(a.data?.error ?? a.status) };
  } catch (e) {
    return { error: String(e) };
  }
}

export const renameAccount = (id: string, alias: string) => change("/api/ma/alias", { id, alias });
export const removeAccount = (id: string) => change(`/api/ma/accounts/${encodeURIComponent(id)}/remove`);
export const chooseAccount = (id: string) => change("/api/ma/active", { id });
export const signInAccount = (id: string) => change("/api/ma/login", { id });

export async function accountLimits(id: string): Promise<LimitsAnswer> {
  try {
    const a = await get<LimitsAnswer>(`/api/ma/limits/${encodeURIComponent(id)}`);
    return a.data ?? { error: "fetch_failed" };
  } catch {
    return { error: "fetch_failed" };
  }
}

export async function mcpServers(id: string): Promise<{ servers: McpServer[] } | { error: string }> {
  try {
    const a = await get(`/api/ma/mcp/${encodeURIComponent(id)}`);
    if (a.data && Array.isArray(a.data.servers)) return { servers: a.data.servers };
    return { error: String(a.data?.error ?? a.status) };
  } catch (e) {
    return { error: String(e) };
  }
}

const mcpPath = (id: string, op: string) => `/api/ma/mcp/${encodeURIComponent(id)}/${op}`;
export const mcpAdd = (id: string, name: string, url: string) => change(mcpPath(id, "add"), { name, url });
export const mcpRemove = (id: string, name: string) => change(mcpPath(id, "remove"), { name });
export const mcpSignIn = (id: string, name: string) => change(mcpPath(id, "login"), { name });
export const mcpType = (text: string) => change("/api/ma/mcp/login-input", { text });

export async function mcpSignInState(): Promise<McpLoginState | null> {
  try {
    const a = await get<McpLoginState>("/api/ma/mcp/login-status");
    return a.status === 200 ? a.data : null;
  } catch {
    return null;
  }
}
