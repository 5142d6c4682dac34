// Keeps the board and the live activity current by polling, faster while work runs.

import { Poller, PACE, HttpError, AuthLost } from "./poll";
import { getState, setState } from "./store";
import { shareById, share } from "./share";
import type { Card, Events } from "./types";
import { EMPTY_EVENTS } from "./types";
import { get } from "./api";

export function isBusy(cards: Card[]): boolean {
  return cards.some((c) => c.status === "running" || c.status === "todo");
}

function normaliseEvents(d: Partial<Events> | null): Events {
  return { ...EMPTY_EVENTS, ...(d ?? {}) } as Events;
}

let cardsPoller: Poller | null = null;
let eventsPoller: Poller | null = null;

function handleError(e: unknown, which: "cards" | "events"): void {
  if (e instanceof AuthLost) {
    location.reload();
    return;
  }
  if (e instanceof HttpError) {
    // A server without the route yet answers 404 "not found": show that, do not retry fast.
    if (e.status === 404 && which === "cards") setState({ cardsState: "missing", offline: false });
    return;
  }
  if ((e as Error)?.name === "AbortError") return;
  setState({ offline: true });
}

export function startLive(): void {
  if (cardsPoller) return;
  cardsPoller = new Poller({
    url: "/api/cards",
    interval: () => (isBusy(getState().cards) ? PACE.cardsBusy : PACE.cardsIdle),
    onData: (d) => {
      const list = Array.isArray(d) ? (d as Card[]) : [];
      const wasBusy = isBusy(getState().cards);
      setState({ cards: shareById(getState().cards, list), cardsState: "ok", offline: false });
      // A card that just started should show its live tool without waiting for the slow pace.
      if (!wasBusy && isBusy(list)) eventsPoller?.kick();
    },
    onOk: () => setState({ offline: false }),
    onError: (e) => handleError(e, "cards"),
  });
  eventsPoller = new Poller({
    url: "/api/events",
    interval: () => (isBusy(getState().cards) ? PACE.eventsBusy : PACE.eventsIdle),
    onData: (d) => {
      setState({ events: share(getState().events, normaliseEvents(d as Events)), eventsAt: Date.now() });
    },
    onOk: () => setState({ offline: false }),
    onError: (e) => handleError(e, "events"),
  });
  cardsPoller.start();
  eventsPoller.start();
}

/** After an action: fetch the board (and the live view) now. */
export function refreshNow(): void {
  cardsPoller?.kick();
  eventsPoller?.kick();
}

export async function loadConfig(): Promise<void> {
  const a = await get("/api/config");
  if (a.status !== 200 || !a.data || typeof a.data !== "object") throw new Error(`config: ${a.status}`);
  setState({ config: share(getState().config, a.data) });
}

export async function loadTasks(): Promise<void> {
  const [tasks, cats] = await Promise.all([get("/api/tasks"), get("/api/categories")]);
  setState({
    tasks: tasks.status === 200 && Array.isArray(tasks.data) ? share(getState().tasks, tasks.data) : [],
    categories: cats.status === 200 && Array.isArray(cats.data) ? share(getState().categories, cats.data) : [],
  });
}

/** For the age labels: a clock shared by every label, ticking once a second while visible. */
const clockSubs = new Set<(now: number) => void>();
let clockTimer: ReturnType<typeof setInterval> | null = null;
function clockRun(): void {
  if (clockTimer || clockSubs.size === 0 || document.hidden) return;
  clockTimer = setInterval(() => {
    const now = Date.now();
    clockSubs.forEach((f) => f(now));
  }, 1000);
}
function clockHalt(): void {
  if (clockTimer) clearInterval(clockTimer);
  clockTimer = null;
}
if (typeof document !== "undefined") {
  document.addEventListener("visibilitychange", () => (document.hidden ? clockHalt() : clockRun()));
}
export function onClock(f: (now: number) => void): () => void {
  clockSubs.add(f);
  clockRun();
  return () => {
    clockSubs.delete(f);
    if (clockSubs.size === 0) clockHalt();
  };
}
