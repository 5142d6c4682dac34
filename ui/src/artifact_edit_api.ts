// The region edit of a text artifact, its undo, and the workbook grid.

import { get, post, NetworkError } from "./api";

export interface EditAnswer {
  ok: boolean;
  result?: string;
  error?: string;
}

export interface Workbook {
  rows?: string[][];
  error?: string;
}

/** Extensions the server lets the CLI edit in part. */
export const EDITABLE_EXTS = [".md", ".markdown", ".txt", ".htm", ".html"];
/** The grid's bounds on the server: rows, and texts per row. */
export const SHEET_ROWS = 500;
export const SHEET_COLS = 60;

export function isEditable(ext: string): boolean {
  return EDITABLE_EXTS.includes(ext.toLowerCase());
}

/** The spreadsheet name of a zero-based column: A … Z, AA, AB …. */
export function columnName(i: number): string {
  let n = i + 1;
  let s = "";
  while (n > 0) {
    const r = (n - 1) % 26;
    s = String.fromCharCode(65 + r) + s;
    n = Math.floor((n - 1) / 26);
  }
  return s;
}

/** The last JSON line of a streamed answer; the lines before it are blank keep-alives. */
export function lastLine(body: string): any {
  const lines = body.split("\n").filter((l) => l.trim() !== "");
  if (!lines.length) return null;
  try {
    return JSON.parse(lines[lines.length - 1]);
  } catch {
    return null;
  }
}

export async function editRegion(body: { path: string; selected: string; context: string; instruction: string; model?: string }): Promise<EditAnswer> {
  let res: Response;
  try {
    res = await fetch("/api/artifacts/edit", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json", Accept: "application/x-ndjson" },
      body: JSON.stringify(body),
    });
  } catch (e) {
    throw new NetworkError(String(e));
  }
  const d = lastLine(await res.text());
  if (!res.ok || !d || typeof d !== "object") return { ok: false, error: d?.error ?? String(res.status) };
  return { ok: d.ok === true, result: d.result, error: d.error };
}

export async function undoEdit(path: string): Promise<EditAnswer> {
  const r = await post("/api/artifacts/undo", { path });
  return { ok: r.data?.ok === true, error: r.data?.error ?? (r.status >= 400 ? String(r.status) : undefined) };
}

export async function readWorkbook(path: string): Promise<Workbook> {
  const r = await get(`/api/xlsx?path=${encodeURIComponent(path)}`);
  if (Array.isArray(r.data?.rows)) return { rows: r.data.rows };
  return { error: r.data?.error ?? String(r.status) };
}
