// Shapes of the usage report and the calendar arithmetic of its charts. Days are
// "YYYY-MM-DD" texts in UTC+9, as the server counts them, whatever the browser's zone.

export interface UsageTotals {
  input: number;
  output: number;
  cache: number;
  tokens: number;
  cost: number;
  sessions: number;
  projects: number;
  messages: number;
  tool_calls: number;
}

export interface UsageReport {
  range: { from: string; to: string };
  totals: UsageTotals;
  main_tokens: number;
  side_tokens: number;
  by_model: { model: string; input: number; output: number; cache: number; tokens: number; cost: number }[];
  by_project: { name: string; tokens: number; sessions: number }[];
  by_day: { date: string; tokens: number }[];
  top_sessions: { project: string; id: string; tokens: number; msgs: number; model: string }[];
}

export interface Heatmap {
  from: string;
  to: string;
  days: { date: string; tokens: number }[];
}

const DAY_MS = 86400000;
const KST_MS = 9 * 3600000;

export function kstToday(nowMs = Date.now()): string {
  return new Date(nowMs + KST_MS).toISOString().slice(0, 10);
}

export function addDays(day: string, n: number): string {
  return new Date(Date.parse(day + "T00:00:00Z") + n * DAY_MS).toISOString().slice(0, 10);
}

export function isDay(s: string): boolean {
  return /^\d{4}-\d{2}-\d{2}$/.test(s) && !Number.isNaN(Date.parse(s + "T00:00:00Z"));
}

/** 0 = Sunday … 6 = Saturday. */
export function weekday(day: string): number {
  return new Date(day + "T00:00:00Z").getUTCDay();
}

/** Every day from `from` to `to`, both included (at most `cap`, the latest kept). */
export function daysBetween(from: string, to: string, cap = 800): string[] {
  const n = Math.round((Date.parse(to + "T00:00:00Z") - Date.parse(from + "T00:00:00Z")) / DAY_MS) + 1;
  if (!(n > 0)) return [];
  const start = Math.max(0, n - cap);
  return Array.from({ length: n - start }, (_, i) => addDays(from, start + i));
}

/** The report's days with the days it leaves out (no slot) filled in as zero. */
export function fillDays(r: UsageReport): { date: string; tokens: number }[] {
  const have = new Map(r.by_day.map((d) => [d.date, d.tokens]));
  return daysBetween(r.range.from, r.range.to).map((date) => ({ date, tokens: have.get(date) ?? 0 }));
}

export interface HeatCell {
  date: string;
  tokens: number;
  col: number;
  row: number;
  level: number;
}

/** Level thresholds: the quartiles of the days that have any tokens, so that one busy day
 *  does not leave every other day in the palest shade. */
export function heatThresholds(values: number[]): number[] {
  const v = values.filter((x) => x > 0).sort((a, b) => a - b);
  if (v.length === 0) return [];
  const q = (p: number) => v[Math.min(v.length - 1, Math.floor(p * v.length))];
  return [q(0.25), q(0.5), q(0.75)];
}

export function heatLevel(tokens: number, th: number[]): number {
  if (tokens <= 0 || th.length === 0) return 0;
  let level = 1;
  for (const x of th) if (tokens > x) level++;
  return level;
}

/** The calendar grid: one column per week (Sunday on top), from the map's first day to
 *  its last; days later than `to` that the server reported are left out of the grid. */
export function heatGrid(h: Heatmap): { cells: HeatCell[]; weeks: number; th: number[] } {
  const tokens = new Map(h.days.map((d) => [d.date, d.tokens]));
  const days = daysBetween(h.from, h.to, 400);
  const th = heatThresholds(days.map((d) => tokens.get(d) ?? 0));
  const lead = days.length ? weekday(days[0]) : 0;
  const cells = days.map((date, i) => {
    const n = tokens.get(date) ?? 0;
    return { date, tokens: n, col: Math.floor((i + lead) / 7), row: (i + lead) % 7, level: heatLevel(n, th) };
  });
  return { cells, weeks: cells.length ? cells[cells.length - 1].col + 1 : 0, th };
}

/** Month labels of the grid: the column where each month's first day falls. */
export function monthStarts(cells: HeatCell[]): { col: number; month: number }[] {
  const out: { col: number; month: number }[] = [];
  for (const c of cells) if (c.date.endsWith("-01")) out.push({ col: c.col, month: Number(c.date.slice(5, 7)) });
  return out;
}

/** The model keys of the price table; any other family is counted and priced as "other". */
export const PRICED_FAMILIES = ["opus", "sonnet", "haiku"];

/** The model key of a model name, as the usage report makes it. */
export function modelKey(name: string): string {
  const n = (name ?? "").toLowerCase();
  return PRICED_FAMILIES.find((f) => n.includes(f)) ?? "other";
}

/** The families the page offers that the price table does not know, which Usage shows
 *  under "other". */
export function unpricedFamilies(models: string[]): string[] {
  return [...new Set(models.filter((m) => m && modelKey(m) === "other"))];
}

/** The CLI's name for a working folder: every character that is not a letter or a digit
 *  becomes "-". */
export function projectIdOf(folder: string): string {
  return folder.replace(/[^A-Za-z0-9]/g, "-");
}

/** The folder a project id stands for: a known folder whose name it is, else the id read
 *  back with every "-" as a separator (a folder name with a "-" of its own reads wrong
 *  there; the id itself goes in the tooltip). */
export function projectPath(id: string, known: string[]): string {
  const hit = known.find((f) => f && projectIdOf(f) === id);
  if (hit) return hit;
  if (!id.startsWith("-")) return id;
  return id.replace(/-/g, "/");
}
