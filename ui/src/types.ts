// Shapes of what the server answers. Members the page does not read are left out.

export type Status = "backlog" | "todo" | "running" | "review" | "done" | "error";
export const STATUSES: Status[] = ["backlog", "todo", "running", "review", "done", "error"];

export type PermMode = "edits" | "std" | "full";
export const PERM_MODES: PermMode[] = ["edits", "std", "full"];
export const EFFORTS = ["low", "medium", "high", "xhigh", "max"] as const;

export interface Card {
  id: number;
  title: string;
  prompt: string;
  model: string | null;
  status: Status;
  result: string | null;
  cost: number | null;
  session_id: string | null;
  created_at: number | null;
  started_at: number | null;
  finished_at: number | null;
  agent: string | null;
  question: string | null;
  resume_sid?: string | null;
  resume_input?: string | null;
  workdir?: string | null;
  permmode: string | null;
  depends_on: number | null;
  sched_id?: number | null;
  effort: string | null;
  archived?: number | null;
  pending_input: string | null;
  account?: string | null;
  task_id: number | null;
  bg_resumes?: number | null;
  goal: string | null;
}

export interface Config {
  workdir: string;
  acct_confirmed: boolean;
  claude_bin: string;
  concurrency: number;
  timeout: number;
  filelock?: boolean;
  configured: boolean;
  recent_workdirs?: string[];
  home?: string;
  selfdev: boolean;
  base?: string;
  permmode: PermMode;
  model: string;
  models: string[];
  effort: string;
  version: string;
  language: string;
  cli_version?: string;
  has_password: boolean;
  lan_ip?: string;
  os?: string;
  main_agent?: { label: string; color: string; shape: string };
  /** Present when the settings file found at start could not be used (it was kept aside). */
  settings_warning?: string;
  /** The tunnel of remote access. */
  tunnel?: { running: boolean; url: string; fixed: boolean; reconnecting: boolean };
  /** Account profiles are switched on. */
  ma_enabled?: boolean;
  /** The user wants the desktop pet window. */
  pet?: boolean;
  /** A desktop shell announces cards that come to review or error; the page then does not. */
  shell_notifies?: boolean;
}

export interface LiveActivity {
  tool: string;
  target: string;
  ts: number;
  n: number;
}

export interface LogEntry {
  card_id: string;
  agent: string;
  tool: string;
  target: string;
  ts: number;
}

export interface GoalWidget {
  cond: string;
  turns: number;
  reason: string;
  ts: number;
}

export interface Events {
  live: Record<string, LiveActivity>;
  log: LogEntry[];
  chat_active: boolean;
  delegate: Record<string, string>;
  delegated: Record<string, string[]>;
  alive: Record<string, boolean>;
  idle: Record<string, number>;
  bg: Record<string, { agent: string; ts: number }>;
  waiting: Record<string, string>;
  goal: Record<string, GoalWidget>;
}

export const EMPTY_EVENTS: Events = {
  live: {}, log: [], chat_active: false, delegate: {}, delegated: {},
  alive: {}, idle: {}, bg: {}, waiting: {}, goal: {},
};

export interface Category {
  id: number;
  name: string;
  color: string;
}

export interface Task {
  id: number;
  title: string;
  detail: string;
  category_id: number;
  status: "active" | "archived";
  created_at: number;
  updated_at: number;
  card_count?: number;
}

export interface TimelineCard {
  id: number;
  title: string;
  task_id: number;
  status: Status;
  started_at: number | null;
  finished_at: number | null;
  created_at: number | null;
}

export interface Timeline {
  categories: Category[];
  tasks: Task[];
  cards: TimelineCard[];
  start: number;
  end: number;
  now: number;
  days: number;
}

export type ScheduleKind = "interval" | "daily" | "weekly";

export interface Schedule {
  id: number;
  title: string;
  prompt: string;
  model: string;
  kind: ScheduleKind;
  value: string;
  enabled: number;
  last_run: number | null;
  next_run: number | null;
  created_at: number | null;
  workdir: string;
  ready: number;
  effort: string;
  last_card: { id: number; status: Status; snippet: string; at: number | null } | null;
}

export interface CalendarEntry {
  card_id: number;
  name: string;
  status: Status;
  started_at: number | null;
  finished_at: number | null;
  duration: number | null;
  cost: number;
  model: string;
  session_id: string;
  has_artifact: boolean;
  artifact_count: number;
  link: { path: string; name: string; type: string } | null;
}

export interface ScheduleCalendar {
  days: Record<string, CalendarEntry[]>;
  count: number;
}

export interface UpcomingRun {
  id: number;
  title: string;
  kind: ScheduleKind;
  at: number;
  runs: number;
}

export interface ScheduleUpcoming {
  days: Record<string, UpcomingRun[]>;
  count: number;
}
