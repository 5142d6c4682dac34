// The application's own updates (version check, release notes, install, manual download)
// and the server's restart.

import { get, post, type Answer } from "./api";

export interface UpdateInfo {
  available: boolean;
  latest?: string;
  url?: string;
  sha256?: string;
  notes?: string[];
  date?: string;
}

export type TransferStatus = "idle" | "downloading" | "verifying" | "installing" | "restarting" | "fallback" | "done" | "error";

export interface TransferState {
  status: TransferStatus;
  progress: number;
  path?: string;
  error?: string;
  message?: string;
}

export interface NotesVersion {
  v: string;
  tags: string[];
  notes: string[];
}

export interface ReleaseNotes {
  current: string;
  versions: NotesVersion[];
  update: { available: boolean; latest: string; notes: string[]; date: string };
}

/** States in which a transfer is still running and its progress is worth following. */
export const RUNNING: TransferStatus[] = ["downloading", "verifying", "installing", "restarting"];

export const IDLE: TransferState = { status: "idle", progress: 0 };

export async function updateStatus(force = false): Promise<UpdateInfo> {
  const a = await get<UpdateInfo>("/api/app-update/status" + (force ? "?force=1" : ""));
  return a.data && typeof a.data.available === "boolean" ? a.data : { available: false };
}

export async function transferState(): Promise<TransferState> {
  const a = await get<TransferState>("/api/app-update/progress");
  return a.data && typeof a.data.status === "string" ? a.data : IDLE;
}

export async function releaseNotes(lang: string): Promise<ReleaseNotes | null> {
  const a = await get<ReleaseNotes>("/api/release-notes?lang=" + encodeURIComponent(lang));
  return a.data && Array.isArray(a.data.versions) ? a.data : null;
}

export function startInstall(): Promise<Answer<{ ok?: boolean; status?: string; error?: string }>> {
  return post("/api/app-update/install");
}

export function startDownload(): Promise<Answer<{ status?: string; error?: string }>> {
  return post("/api/app-update/download");
}

export function restartServer(): Promise<Answer<{ ok?: boolean; error?: string }>> {
  return post("/api/restart");
}

/** Wait until the server answers again after it replaced itself, then load the page anew
 *  (a new version brings a new page). Gives up after `tries` looks. */
export async function reloadWhenBack(tries = 120): Promise<boolean> {
  // The old process answers for a moment more: let it go first.
  await new Promise((r) => setTimeout(r, 1500));
  for (let i = 0; i < tries; i++) {
    try {
      const a = await get("/api/config");
      if (a.status === 200) {
        location.reload();
        return true;
      }
    } catch {
      // not back yet
    }
    await new Promise((r) => setTimeout(r, 500));
  }
  return false;
}
