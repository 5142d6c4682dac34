// The working folder from the page: the browser, new folders, the folder dialog, the
// set-up (a heartbeat stream: blank lines while the CLI writes the overview, then the
// result object), the lock switch and the recent list.

import { get, post, failure, NetworkError } from "./api";

export interface BrowseView {
  path: string;
  parent: string | null;
  dirs: string[];
  home: string;
  denied: boolean;
}

export const validBrowse = (d: any): d is BrowseView => !!d && typeof d.path === "string" && Array.isArray(d.dirs);

export async function browse(path: string): Promise<BrowseView | null> {
  const a = await get<BrowseView>("/api/browse?path=" + encodeURIComponent(path));
  return a.status === 200 && validBrowse(a.data) ? a.data : null;
}

/** The new folder's path, or the refusal. */
export async function makeDir(parent: string, name: string): Promise<{ path?: string; error?: string }> {
  const a = await post<{ ok: boolean; path?: string }>("/api/mkdir", { parent, name });
  const why = failure(a);
  return why ? { error: why } : { path: a.data?.path };
}

export interface PickAnswer {
  path?: string;
  cancelled?: boolean;
  error?: string;
}

export async function pickFolder(): Promise<PickAnswer> {
  const a = await post<PickAnswer>("/api/pickfolder");
  if (a.status !== 200) return { error: failure(a) ?? String(a.status) };
  return a.data ?? { error: "no answer" };
}

export async function hasClaudeMd(path: string): Promise<boolean> {
  const a = await get<{ has_claude: boolean }>("/api/checkclaude?path=" + encodeURIComponent(path));
  return a.status === 200 && a.data?.has_claude === true;
}

export interface SetupResult {
  ok: boolean;
  path?: string;
  error?: string;
  hooks_error?: string;
}

/** Run the set-up; `beat` is called for every heartbeat while the server works. */
export async function setup(path: string, purpose: string, beat: () => void): Promise<SetupResult> {
  let res: Response;
  try {
    res = await fetch("/api/setup", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json", Accept: "application/x-ndjson" },
      body: JSON.stringify({ path, purpose }),
    });
  } catch (e) {
    throw new NetworkError(String(e));
  }
  const type = res.headers.get("content-type") ?? "";
  if (!res.body || !type.includes("ndjson")) {
    let error = String(res.status);
    try {
      error = String((await res.json()).error ?? error);
    } catch {
      /* the status says it */
    }
    return { ok: false, error };
  }
  const reader = res.body.getReader();
  const dec = new TextDecoder();
  let buf = "";
  let last: SetupResult | null = null;
  for (;;) {
    const { value, done } = await reader.read();
    if (value) buf += dec.decode(value, { stream: true });
    let nl: number;
    while ((nl = buf.indexOf("\n")) >= 0) {
      const line = buf.slice(0, nl).trim();
      buf = buf.slice(nl + 1);
      if (!line) {
        beat();
        continue;
      }
      try {
        const d = JSON.parse(line);
        last = d.ok === true ? d : { ...d, ok: false };
      } catch {
        /* a broken line is skipped */
      }
    }
    if (done) break;
  }
  if (!last && buf.trim()) {
    try {
      last = JSON.parse(buf.trim());
    } catch {
      /* no result */
    }
  }
  return last ?? { ok: false, error: "stream ended" };
}

export async function setFilelock(on: boolean): Promise<string | null> {
  return failure(await post("/api/filelock", { on }));
}

export async function forgetRecent(path: string): Promise<string | null> {
  return failure(await post("/api/workdir/recent/remove", { path }));
}
