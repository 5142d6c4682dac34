// The vault and the CLI's MCP connectors as the server answers them.

import { get, post, failure } from "./api";
import type { Answer } from "./api";

export interface VaultKey {
  id: string;
  name: string;
  provider: string;
  kind: "key" | "file" | string;
  src: string;
  /** The value itself, only for a local page; "" otherwise. */
  value: string;
  masked: string;
  added_at: number;
}

export interface Connector {
  name: string;
  scope: "user" | "local" | "project" | string;
  transport: string;
  has_cred: boolean;
  value: string;
  masked: string;
}

export interface Connected {
  keys: VaultKey[];
  mcp: Connector[];
  reveal: boolean;
}

/** What an import would add. */
export interface Candidate {
  name: string;
  provider: string;
  kind: string;
  src: string;
}

export const validConnected = (d: any): d is Connected => !!d && Array.isArray(d.keys) && Array.isArray(d.mcp);

/** The refusal of a vault operation, or null when it went through. */
export type Outcome = string | null;

const outcome = (a: Answer): Outcome => failure(a);

export async function addKey(name: string, provider: string, value: string): Promise<Outcome> {
  return outcome(await post("/api/connected/key", { name, provider, value }));
}

export async function deleteKey(id: string): Promise<Outcome> {
  return outcome(await post(`/api/connected/key/${encodeURIComponent(id)}/delete`));
}

export async function importPreview(): Promise<Candidate[] | null> {
  const a = await get<{ candidates: Candidate[] }>("/api/connected/import");
  return a.status === 200 && Array.isArray(a.data?.candidates) ? a.data.candidates : null;
}

export async function importKeys(): Promise<{ added: string[] } | string> {
  const a = await post<{ ok: boolean; added: string[] }>("/api/connected/import");
  const f = failure(a);
  return f ?? { added: Array.isArray(a.data?.added) ? a.data.added : [] };
}

export async function giveToken(name: string, scope: string, token: string): Promise<Outcome> {
  return outcome(await post("/api/connected/mcp/auth", { name, scope, token }));
}

export async function removeConnector(name: string, scope: string): Promise<Outcome> {
  return outcome(await post(`/api/connected/mcp/${encodeURIComponent(name)}/delete`, { scope }));
}
