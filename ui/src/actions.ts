// Card, task and settings operations as the page performs them: post, report the
// outcome in the user's language, and refresh what the operation changed.

import { post, failure, NetworkError } from "./api";
import type { Answer } from "./api";
import { t } from "./i18n";
import { serverText } from "./server_texts";
import type { TextId } from "./i18n";
import { getState, setState, toast } from "./store";
import { refreshNow, loadConfig, loadTasks } from "./live";
import type { Card, Status } from "./types";

const KNOWN: Record<string, TextId> = {
  "not running": "err.notRunning",
  empty: "err.empty",
  "not found": "err.notFound",
  refused: "err.refused",
  "prompt required": "new.promptRequired",
  "title required": "tasks.titleRequired",
  "local only": "settings.localOnly",
};

export function errorText(reason: string): string {
  const id = KNOWN[reason];
  if (id) return t(id);
  if (reason === "false" || /^\d+$/.test(reason)) return t("err.refused");
  return serverText(reason);
}

/** Posts and reports; answers the body on success and null on any refusal. */
export async function act<T = any>(path: string, body: object = {}, okText?: string): Promise<T | null> {
  let a: Answer<T>;
  try {
    a = await post<T>(path, body);
  } catch (e) {
    if (e instanceof NetworkError && e.message === "auth required") return null;
    toast(t("err.network"), "error");
    return null;
  }
  const f = failure(a);
  if (f) {
    toast(errorText(f), "error");
    return null;
  }
  if (okText) toast(okText);
  return a.data;
}

const cardPath = (id: number, op: string) => `/api/cards/${id}/${op}`;

// Operations that change how many cards a task has; its count in the side panel follows.
const TOUCHES_TASKS = new Set(["task", "remove", "purge"]);

export async function cardOp(id: number, op: string, body: object = {}, okText?: string): Promise<any | null> {
  const r = await act(cardPath(id, op), body, okText);
  refreshNow();
  if (r && TOUCHES_TASKS.has(op)) void loadTasks().catch(() => undefined);
  return r;
}

/** Moves between to-do and backlog; the board shows the move at once and corrects itself on refusal. */
export async function moveCard(card: Card, to: Status): Promise<boolean> {
  if (card.status === to) return false;
  const before = getState().cards;
  setState({ cards: before.map((c) => (c.id === card.id ? { ...c, status: to } : c)) });
  const r = await act(cardPath(card.id, "move"), { status: to }, t("board.moved", { id: card.id, status: t(`status.${to}` as TextId) }));
  if (!r) setState({ cards: before });
  refreshNow();
  return !!r;
}

export interface AnswerOptions {
  model?: string;
  perm?: string;
  effort?: string;
  /** Another account to continue under ("" keeps the card's). */
  account?: string;
}

export async function answerCard(id: number, text: string, opts: AnswerOptions = {}): Promise<boolean> {
  const r = await act(cardPath(id, "answer"), {
    text,
    model: opts.model ?? "",
    perm: opts.perm ?? "",
    effort: opts.effort ?? "",
    // Only an answer that picks another account names one.
    ...(opts.account ? { account: opts.account } : {}),
  });
  refreshNow();
  return !!r;
}

export interface NewCard {
  title: string;
  prompt: string;
  model: string;
  effort: string;
  perm: string;
  depends_on: number;
  goal: string;
  task_id: number;
  /** The sub-agent that runs the card (its CLI name); empty for the main model. */
  agent?: string;
  /** The account the card runs under ("" follows the active one). */
  account?: string;
}

export async function createCard(c: NewCard): Promise<number | null> {
  const r = await act<{ id: number }>("/api/cards", c);
  refreshNow();
  if (r && c.task_id) void loadTasks().catch(() => undefined);
  return r && typeof r.id === "number" ? r.id : null;
}

export async function setSetting(path: string, body: object): Promise<boolean> {
  const r = await act(path, body, t("settings.saved"));
  await loadConfig().catch(() => undefined);
  return !!r;
}

export async function taskOp(path: string, body: object = {}): Promise<any | null> {
  const r = await act(path, body);
  await loadTasks().catch(() => undefined);
  refreshNow();
  return r;
}
