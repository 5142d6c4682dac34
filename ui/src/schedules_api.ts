// The schedules' calls to the server, and the rules of their values the form needs.
import { get, post, failure } from "./api";
import type { Schedule, ScheduleCalendar, ScheduleKind, ScheduleUpcoming } from "./types";

export interface ScheduleForm {
  title: string;
  prompt: string;
  model: string;
  effort: string;
  kind: ScheduleKind;
  value: string;
  ready?: boolean;
}

export async function listSchedules(): Promise<Schedule[] | null> {
  const a = await get<Schedule[]>("/api/schedules");
  return a.status === 200 && Array.isArray(a.data) ? a.data : null;
}

export async function scheduleCalendar(from: string, to: string): Promise<ScheduleCalendar | null> {
  const a = await get<ScheduleCalendar>(`/api/schedules/calendar?from=${from}&to=${to}`);
  return a.status === 200 && a.data && typeof a.data.days === "object" ? a.data : null;
}

export async function scheduleUpcoming(from: string, to: string): Promise<ScheduleUpcoming | null> {
  const a = await get<ScheduleUpcoming>(`/api/schedules/upcoming?from=${from}&to=${to}`);
  return a.status === 200 && a.data && typeof a.data.days === "object" ? a.data : null;
}

/** The new schedule's id, or the refusal. */
export async function createSchedule(f: ScheduleForm): Promise<{ id: number } | { error: string }> {
  const a = await post<{ id?: number; error?: string }>("/api/schedules", f);
  const why = failure(a);
  if (why || !a.data?.id) return { error: why ?? String(a.status) };
  return { id: a.data.id };
}

export type ScheduleAction = "toggle" | "delete" | "run" | "resetup";

export async function scheduleAction(id: number, action: ScheduleAction | "edit", body: object = {}): Promise<boolean> {
  const a = await post(`/api/schedules/${id}/${action}`, body);
  return a.status === 200 && a.data?.ok === true;
}

/** Weekday numbers of a weekly value (0 Monday … 6 Sunday) and its time; null when unreadable. */
export function parseWeekly(value: string): { days: number[]; time: string } | null {
  const parts = value.split(":");
  if (parts.length < 3) return null;
  const days: number[] = [];
  for (const p of parts[0].split(",")) {
    if (!p.trim()) continue;
    const n = Number(p.trim());
    if (!Number.isInteger(n)) return null;
    days.push(((n % 7) + 7) % 7);
  }
  const time = parseTime(`${parts[1]}:${parts[2]}`);
  if (!time) return null;
  return { days: days.length ? [...new Set(days)].sort() : [0], time };
}

/** "HH:MM" of a time value when hour and minute are in range, else null. */
export function parseTime(value: string): string | null {
  const m = /^\s*(\d{1,2})\s*:\s*(\d{1,2})\s*$/.exec(value);
  if (!m) return null;
  const h = Number(m[1]);
  const mi = Number(m[2]);
  if (h > 23 || mi > 59) return null;
  return `${String(h).padStart(2, "0")}:${String(mi).padStart(2, "0")}`;
}

/** A "YYYY-MM-DD" date `n` days after another. */
export function addDays(date: string, n: number): string {
  const [y, m, d] = date.split("-").map(Number);
  return new Date(Date.UTC(y, m - 1, d + n)).toISOString().slice(0, 10);
}

/** Today's date in UTC+9, the zone the calendar counts days in. */
export function kstToday(nowMs = Date.now()): string {
  return new Date(nowMs + 9 * 3600 * 1000).toISOString().slice(0, 10);
}

/** The days a month grid shows: whole weeks from Monday, covering the month of `month`
 *  ("YYYY-MM"). */
export function monthGrid(month: string): string[] {
  const first = `${month}-01`;
  const [y, m] = month.split("-").map(Number);
  const weekday = (new Date(Date.UTC(y, m - 1, 1)).getUTCDay() + 6) % 7;
  const start = addDays(first, -weekday);
  const last = new Date(Date.UTC(y, m, 0)).getUTCDate();
  const cells = Math.ceil((weekday + last) / 7) * 7;
  return Array.from({ length: cells }, (_, i) => addDays(start, i));
}

/** The month after (n = 1) or before (n = −1) a "YYYY-MM" month. */
export function shiftMonth(month: string, n: number): string {
  const [y, m] = month.split("-").map(Number);
  return new Date(Date.UTC(y, m - 1 + n, 1)).toISOString().slice(0, 7);
}
