import { t, getLang } from "./i18n";
import type { Card } from "./types";

export function ago(tsSec: number | null | undefined, nowMs: number): string {
  if (!tsSec) return "";
  const s = Math.max(0, Math.floor(nowMs / 1000 - tsSec));
  if (s < 60) return t("age.now");
  if (s < 3600) return t("age.min", { n: Math.floor(s / 60) });
  if (s < 86400) return t("age.hour", { n: Math.floor(s / 3600) });
  return t("age.day", { n: Math.floor(s / 86400) });
}

export function duration(totalSec: number): string {
  const s = Math.max(0, Math.floor(totalSec));
  if (s < 60) return t("dur.s", { s });
  if (s < 3600) return t("dur.ms", { m: Math.floor(s / 60), s: s % 60 });
  return t("dur.hm", { h: Math.floor(s / 3600), m: Math.floor((s % 3600) / 60) });
}

export function cost(usd: number | null | undefined): string {
  if (!usd) return "";
  if (usd < 0.01) return "<$0.01";
  return "$" + usd.toFixed(2);
}

/** The time that a tile shows: how long it runs, or how long ago it changed. */
export function cardClock(c: Card, nowMs: number): string {
  if (c.status === "running") return c.started_at ? duration(nowMs / 1000 - c.started_at) : "";
  if (c.status === "todo" || c.status === "backlog") return ago(c.created_at, nowMs);
  return ago(c.finished_at ?? c.started_at ?? c.created_at, nowMs);
}

export function dateTime(tsSec: number | null | undefined): string {
  if (!tsSec) return "–";
  const d = new Date(tsSec * 1000);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** Counts Unicode code points, as the server does for the password rule. */
export function codePoints(s: string): number {
  return Array.from(s).length;
}

export const MIN_PW_LEN = 10;

/** The password rule as the server applies it: empty clears, else at least 10 characters. */
export function passwordProblem(pw: string): "short" | null {
  const v = pw.trim();
  return v && codePoints(v) < MIN_PW_LEN ? "short" : null;
}

/** Sort order inside a column: the queue runs oldest first, everything else newest activity first. */
export function columnSort(status: string): (a: Card, b: Card) => number {
  if (status === "todo" || status === "backlog") return (a, b) => a.id - b.id;
  if (status === "running") return (a, b) => (b.started_at ?? 0) - (a.started_at ?? 0) || b.id - a.id;
  return (a, b) => (b.finished_at ?? b.created_at ?? 0) - (a.finished_at ?? a.created_at ?? 0) || b.id - a.id;
}

/** A count with the language's digit grouping. */
export function num(n: number): string {
  return new Intl.NumberFormat(getLang()).format(n);
}

/** A count in a few characters for charts (12.3K, 4.5M; 1.2만 in Korean). */
export function compact(n: number): string {
  return new Intl.NumberFormat(getLang(), { notation: "compact", maximumFractionDigits: 1 }).format(n);
}

/** A dollar estimate that never reads as free when something was spent. */
export function dollars(usd: number): string {
  if (usd > 0 && usd < 0.01) return "<$0.01";
  return "$" + usd.toFixed(2);
}
