import { useEffect, useState } from "preact/hooks";
import type { Card, Category, Config, Events, Task } from "./types";
import { EMPTY_EVENTS } from "./types";

export interface Toast {
  id: number;
  text: string;
  kind: "info" | "error";
}

export interface State {
  config: Config | null;
  cards: Card[];
  /** null until the first answer; "missing" when the server has no card routes. */
  cardsState: "loading" | "ok" | "missing";
  events: Events;
  /** Client time (ms) when the events snapshot arrived; idle seconds count on from there. */
  eventsAt: number;
  tasks: Task[];
  categories: Category[];
  offline: boolean;
  toasts: Toast[];
}

let state: State = {
  config: null,
  cards: [],
  cardsState: "loading",
  events: EMPTY_EVENTS,
  eventsAt: 0,
  tasks: [],
  categories: [],
  offline: false,
  toasts: [],
};

const subs = new Set<() => void>();

export function getState(): State {
  return state;
}

export function setState(patch: Partial<State>): void {
  let changed = false;
  for (const k of Object.keys(patch) as (keyof State)[]) {
    if (state[k] !== patch[k]) changed = true;
  }
  if (!changed) return;
  state = { ...state, ...patch };
  subs.forEach((f) => f());
}

export function subscribe(f: () => void): () => void {
  subs.add(f);
  return () => subs.delete(f);
}

/** Re-renders the caller only when the selected value changes identity. */
export function useStore<T>(select: (s: State) => T): T {
  const [value, setValue] = useState(() => select(state));
  useEffect(() => {
    const check = () => setValue(() => select(state));
    check();
    return subscribe(check);
    // the selector is expected to be stable in meaning; re-subscribing on each render is wasteful
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return value;
}

let toastSeq = 0;
export function toast(text: string, kind: Toast["kind"] = "info"): void {
  const id = ++toastSeq;
  // The same message again replaces the earlier one instead of stacking up.
  setState({ toasts: [...state.toasts.filter((x) => x.text !== text), { id, text, kind }].slice(-4) });
  setTimeout(() => setState({ toasts: state.toasts.filter((x) => x.id !== id) }), kind === "error" ? 6000 : 3000);
}
