// Structural sharing: keep the previous object wherever the new one is equal, so that
// components compare props by identity and re-render only what really changed.

export function share<T>(prev: T, next: T): T {
  if (prev === next) return prev;
  if (typeof prev !== "object" || typeof next !== "object" || prev === null || next === null) {
    return Object.is(prev, next) ? prev : next;
  }
  if (Array.isArray(prev) !== Array.isArray(next)) return next;
  if (Array.isArray(prev) && Array.isArray(next)) {
    let same = prev.length === next.length;
    const out = next.map((v, i) => {
      const s = i < prev.length ? share(prev[i], v) : v;
      if (s !== prev[i]) same = false;
      return s;
    });
    return (same ? prev : out) as T;
  }
  const p = prev as Record<string, unknown>;
  const n = next as Record<string, unknown>;
  const nk = Object.keys(n);
  let same = nk.length === Object.keys(p).length;
  const out: Record<string, unknown> = {};
  for (const k of nk) {
    const s = k in p ? share(p[k], n[k]) : n[k];
    if (s !== p[k]) same = false;
    out[k] = s;
  }
  return (same ? prev : out) as T;
}

/** Cards are matched by id rather than by position: the list order changes as cards move. */
export function shareById<T extends { id: number }>(prev: T[], next: T[]): T[] {
  const byId = new Map(prev.map((c) => [c.id, c]));
  let same = prev.length === next.length;
  const out = next.map((c, i) => {
    const old = byId.get(c.id);
    const s = old ? share(old, c) : c;
    if (s !== prev[i]) same = false;
    return s;
  });
  return same ? prev : out;
}

export function shallowEqual(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  if (a === b) return true;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) if (!Object.is(a[k], b[k])) return false;
  return true;
}
