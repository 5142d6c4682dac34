// A card's conversation, a stored session's owner, and continuing a session as a card.
import { get, post, NetworkError } from "./api";

/** One message of a card's conversation as the server cleaned it. */
export interface ConvoMessage {
  role: "user" | "assistant";
  text: string;
  name: string;
  agent: boolean;
  color: string;
  shape: string;
  /** Assistant messages: an answer on the way (not the last one, asked no question). */
  process?: boolean;
}

export interface Conversation {
  msgs: ConvoMessage[];
  /** How full the session's context is, in percent. */
  ctx: number;
}

export async function fetchConversation(id: number, signal?: AbortSignal): Promise<Conversation | null> {
  const a = await get<Conversation>(`/api/cards/${id}/conversation`, signal);
  return a.status === 200 && a.data && Array.isArray(a.data.msgs) ? a.data : null;
}

/** The account whose folder holds the session ("" while account profiles are off). */
export async function sessionAccount(sid: string): Promise<string> {
  const a = await get<{ account?: string }>(`/api/session-account/${encodeURIComponent(sid)}`).catch(() => null);
  return a?.data?.account ?? "";
}

export interface ContinueOptions {
  text: string;
  model?: string;
  perm?: string;
  effort?: string;
  account?: string;
}

/** A new card that resumes the session: its id and title, or the server's error text. */
export async function continueSession(
  project: string,
  sid: string,
  opts: ContinueOptions,
): Promise<{ card_id: number; title: string } | { error: string }> {
  try {
    const a = await post(`/api/session/${encodeURIComponent(project)}/${encodeURIComponent(sid)}/continue`, opts);
    if (a.data?.ok) return { card_id: a.data.card_id, title: a.data.title };
    return { error: a.data?.error ?? a.text };
  } catch (e) {
    if (e instanceof NetworkError) return { error: e.message };
    throw e;
  }
}
