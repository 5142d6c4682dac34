// The office's figures: the level of all experience, the agent ranking and today's pace.

import { get } from "./api";

export interface OfficeLevel {
  level: number;
  xp: number;
  xp_this_level: number;
  xp_next_level: number;
  pct: number;
  unlocked_shapes: string[];
}

export interface AgentRank {
  key: string;
  name: string;
  color: string;
  shape: string;
  count: number;
  origin: "managed" | "external" | "builtin";
  rank: number;
}

export interface PaceFigure {
  today: number;
  avg: number | null;
  pct: number | null;
  days: number;
}

export interface Pace {
  input: PaceFigure;
  output: PaceFigure;
}

export interface OfficeData {
  level: OfficeLevel;
  agents: AgentRank[];
  pace: Pace | null;
}

const isLevel = (d: any): d is OfficeLevel => d && typeof d.level === "number" && typeof d.xp === "number";

/** Everything the office shows, or null when the server could not answer. */
export async function loadOffice(): Promise<OfficeData | null> {
  const [level, agents, usage] = await Promise.all([get("/api/office/level"), get("/api/agent/stats"), get("/api/usage")]);
  if (level.status !== 200 || !isLevel(level.data) || agents.status !== 200 || !Array.isArray(agents.data)) return null;
  const pace = usage.status === 200 && usage.data?.pace?.input ? (usage.data.pace as Pace) : null;
  return { level: level.data, agents: agents.data as AgentRank[], pace };
}
