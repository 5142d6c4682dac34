import { render } from "preact";
import { act } from "preact/test-utils";
import { vi } from "vitest";
import type { VNode } from "preact";
import type { Card } from "../src/types";
import { EMPTY_EVENTS } from "../src/types";
import { setState } from "../src/store";

export interface Call {
  method: string;
  url: string;
  body: any;
}

/** A fetch that records every request and answers from a table of routes. */
export function mockServer(routes: Record<string, (body: any) => [number, unknown]> = {}) {
  const calls: Call[] = [];
  const f = vi.fn(async (url: string, init?: RequestInit) => {
    const method = init?.method ?? "GET";
    const body = init?.body ? JSON.parse(String(init.body)) : undefined;
    calls.push({ method, url, body });
    const h = routes[`${method} ${url}`];
    const [status, data] = h ? h(body) : [404, { error: "not found" }];
    return new Response(JSON.stringify(data), { status, headers: { "content-type": "application/json; charset=utf-8" } });
  });
  vi.stubGlobal("fetch", f);
  return { calls, posts: () => calls.filter((c) => c.method === "POST") };
}

export const card = (p: Partial<Card>): Card => ({
  id: 1, title: "카드", prompt: "지시", model: "sonnet", status: "todo", result: null, cost: 0, session_id: null,
  created_at: 1000, started_at: null, finished_at: null, agent: "", question: "", permmode: "", depends_on: 0,
  effort: "", pending_input: "", task_id: 0, goal: "", ...p,
});

export function resetStore(cards: Card[] = []): void {
  setState({
    config: {
      workdir: "/home/u/proj", acct_confirmed: true, claude_bin: "/usr/bin/claude", concurrency: 0, timeout: 0,
      configured: true, selfdev: false, permmode: "std", model: "sonnet", models: ["haiku", "sonnet", "opus"],
      effort: "high", version: "2.11.0", language: "ko", has_password: false,
    },
    cards, cardsState: "ok", events: EMPTY_EVENTS, eventsAt: Date.now(), tasks: [], categories: [], toasts: [], offline: false,
  });
}

export function mount(vnode: VNode): { root: HTMLElement; unmount: () => void } {
  const root = document.createElement("div");
  document.body.appendChild(root);
  act(() => render(vnode, root));
  return {
    root,
    unmount: () => {
      act(() => render(null, root));
      root.remove();
    },
  };
}

export async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  });
}

export function byText(root: ParentNode, sel: string, text: string): HTMLElement {
  const el = Array.from(root.querySelectorAll<HTMLElement>(sel)).find((e) => e.textContent?.includes(text));
  if (!el) throw new Error(`no ${sel} with text ${text}`);
  return el;
}

export function type(el: HTMLInputElement | HTMLTextAreaElement, value: string): void {
  act(() => {
    el.value = value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
