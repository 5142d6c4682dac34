// The asset catalogue, uploads, pasted images and the prompt pickers as the server answers them.

import { get, post, failure } from "./api";

export interface AssetItem {
  name: string;
  path: string;
  size: number;
  desc: string;
}
export interface AssetCategory {
  cat: string;
  items: AssetItem[];
}
export interface Catalogue {
  tier: string;
  tiers: { id: string; label: string }[];
  cats: AssetCategory[];
}
export interface CommandEntry {
  name: string;
  desc: string;
  builtin: boolean;
}
export interface CardHit {
  id: number;
  title: string;
  status: string;
}

export const isCatalogue = (d: any): d is Catalogue => !!d && Array.isArray(d.tiers) && Array.isArray(d.cats);

export function catalogueUrl(tier: string): string {
  return "/api/assets?tier=" + encodeURIComponent(tier);
}

/** The text of an asset, or null when the server does not show it. */
export async function assetText(path: string): Promise<string | null> {
  const a = await get<{ content: string }>("/api/asset?path=" + encodeURIComponent(path));
  return a.status === 200 && typeof a.data?.content === "string" ? a.data.content : null;
}

/** A file read as a data URL. */
export function readDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}

/** Files stored by this page since it was opened, newest first (the server keeps no list). */
let recent: string[] = [];
const recentListeners = new Set<() => void>();
export function recentUploads(): string[] {
  return recent;
}
export function onRecentUploads(f: () => void): () => void {
  recentListeners.add(f);
  return () => recentListeners.delete(f);
}
function remember(path: string): void {
  recent = [path, ...recent.filter((p) => p !== path)];
  recentListeners.forEach((f) => f());
}

/** Upload one file: its stored path, or the server's refusal. */
export async function uploadFile(file: File): Promise<{ path: string } | { error: string }> {
  const data = await readDataUrl(file);
  const a = await post<{ path: string }>("/api/upload", { data, name: file.name });
  const f = failure(a);
  if (f || typeof a.data?.path !== "string") return { error: f ?? "bad file" };
  remember(a.data.path);
  return { path: a.data.path };
}

/** Where the page shows a stored upload. */
export function uploadUrl(path: string): string {
  return "/static/uploads/" + encodeURIComponent(path.split("/").pop() ?? "");
}

/** The system clipboard's image stored by the server; null path when there is none. */
export async function pasteClipboardImage(): Promise<{ path: string | null; dataUrl?: string; error?: string }> {
  const a = await post<{ path: string | null; dataUrl?: string; error?: string }>("/api/clipboard-image", {});
  if (a.data?.path) remember(a.data.path);
  return a.data ?? { path: null };
}

export async function searchFiles(q: string): Promise<string[]> {
  const a = await get<string[]>("/api/files?q=" + encodeURIComponent(q));
  return Array.isArray(a.data) ? a.data : [];
}

export async function listCommands(): Promise<CommandEntry[]> {
  const a = await get<CommandEntry[]>("/api/commands");
  return Array.isArray(a.data) ? a.data : [];
}

export async function searchCards(q: string): Promise<CardHit[]> {
  const a = await get<CardHit[]>("/api/card-search?q=" + encodeURIComponent(q));
  return Array.isArray(a.data) ? a.data : [];
}

/** The reference being typed at the caret: `@path`, `/command` (only at the very start,
 *  as expansion wants it) or `#digits`, started at the text's start or after white space. */
export interface Trigger {
  kind: "@" | "/" | "#";
  start: number; // index of the trigger character
  query: string;
}

export function triggerAt(text: string, caret: number): Trigger | null {
  const head = text.slice(0, caret);
  const slash = /^\s*\/(\S*)$/.exec(head);
  if (slash) return { kind: "/", start: head.length - slash[1].length - 1, query: slash[1] };
  const ref = /(^|\s)([@#])([^\s@]*)$/.exec(head);
  if (!ref) return null;
  const kind = ref[2] as "@" | "#";
  const query = ref[3];
  if (kind === "#" && !/^\d*$/.test(query)) return null;
  return { kind, start: head.length - query.length - 1, query };
}

/** The text with the reference at `tr` (up to the end of its word) replaced by the chosen
 *  one. A blank follows, except after a folder, so that the next part can be picked. */
export function applyChoice(text: string, caret: number, tr: Trigger, value: string): { text: string; caret: number } {
  const folder = tr.kind === "@" && value.endsWith("/");
  const insert = tr.kind + value + (folder ? "" : " ");
  const before = text.slice(0, tr.start);
  const after = text.slice(caret).replace(/^\S*/, "").replace(/^ /, "");
  return { text: before + insert + after, caret: before.length + insert.length };
}

/** A reference to an uploaded file, as the prompt carries it. */
export function reference(path: string): string {
  return "@" + path;
}
