// The board's filter, kept in the address (?q=…&agent=…&model=…&task=…&cat=…) so that a
// reload or a shared link shows the same cards. Views stay in the hash; the filter lives
// in the query and never touches them.

export interface BoardFilter {
  text: string;
  /** A sub-agent's name; MAIN_DESK for cards without one; "" for any. */
  agent: string;
  model: string;
  taskId: number;
  categoryId: number;
}

/** The agent filter's value for cards that run on the main model, with no agent. */
export const MAIN_DESK = "-";

export const NO_FILTER: BoardFilter = { text: "", agent: "", model: "", taskId: 0, categoryId: 0 };

const KEYS = { text: "q", agent: "agent", model: "model", taskId: "task", categoryId: "cat" } as const;

const id = (v: string | null) => {
  const n = Number(v);
  return Number.isInteger(n) && n > 0 ? n : 0;
};

export function parseFilter(search: string): BoardFilter {
  const p = new URLSearchParams(search);
  return {
    text: p.get(KEYS.text) ?? "",
    agent: p.get(KEYS.agent) ?? "",
    model: p.get(KEYS.model) ?? "",
    taskId: id(p.get(KEYS.taskId)),
    categoryId: id(p.get(KEYS.categoryId)),
  };
}

/** The query for a filter ("" when nothing filters), other query members kept. */
export function filterSearch(f: BoardFilter, current = ""): string {
  const p = new URLSearchParams(current);
  for (const k of Object.values(KEYS)) p.delete(k);
  if (f.text) p.set(KEYS.text, f.text);
  if (f.agent) p.set(KEYS.agent, f.agent);
  if (f.model) p.set(KEYS.model, f.model);
  if (f.taskId) p.set(KEYS.taskId, String(f.taskId));
  if (f.categoryId) p.set(KEYS.categoryId, String(f.categoryId));
  const s = p.toString();
  return s ? "?" + s : "";
}

/** Writes the filter into the address without a new history entry. */
export function keepFilter(f: BoardFilter): void {
  const search = filterSearch(f, location.search);
  if (search === location.search) return;
  history.replaceState(history.state, "", location.pathname + search + location.hash);
}

export function activeFilters(f: BoardFilter): number {
  return [f.agent, f.model, f.taskId, f.categoryId].filter(Boolean).length;
}
