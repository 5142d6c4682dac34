// The agent-authoring calls of the Agents panel. A direct refinement answers as a stream of
// blank keep-alive lines followed by one JSON line; the whole body is still one JSON value
// surrounded by white space, so the ordinary `post` reads it.

import { get, post } from "./api";
import type { Answer } from "./api";
import type { Card } from "./types";

export interface NewAgentForm {
  name: string;
  role: string;
  model: string;
  color: string;
  shape: string;
  scope: "folder" | "global";
}

/** The colour a new agent gets unless the user picks one. */
export const NEW_AGENT_COLOR = "#7a8290";
/** How often the page looks at a running creation card. */
export const CREATION_POLL_MS = 1000;

const agentPath = (slug: string) => `/api/agents/${encodeURIComponent(slug)}`;

/** Starts a creation card: `{ok, card_id}` or `{error}`. */
export const createAgentCard = (f: NewAgentForm): Promise<Answer<{ ok?: boolean; card_id?: number; error?: string }>> =>
  post("/api/cards/agent_create", f);

/** The creation card as it stands. */
export const agentCard = (id: number): Promise<Answer<Partial<Card>>> => get(`/api/cards/${id}`);

/** A proposal for the agent's file, written by the CLI from plain words; nothing is saved. */
export const refinePreview = (slug: string, instruction: string): Promise<Answer<{ ok?: boolean; raw?: string; error?: string }>> =>
  post(`${agentPath(slug)}/refine`, { instruction });

/** Saves the editor's text (a `.bak` copy of the old one is kept): 200, or 400 when refused. */
export const saveAgent = (slug: string, raw: string): Promise<Answer<{ ok: boolean }>> => post(agentPath(slug), { raw });

/** Moves this folder's own agent file aside (`.deleted`): 200, or 400 when refused. */
export const deleteAgent = (slug: string): Promise<Answer<{ ok: boolean }>> => post(`${agentPath(slug)}/delete`);
