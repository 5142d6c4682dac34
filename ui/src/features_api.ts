// Custom feature modules as the page sees them: the server's list and switches, and the
// small page interface their scripts (the bundle at /custom/bundle.js) run against.
//
// The bundle is loaded once, after the page has rendered and its settings have arrived, so
// that a script finds the page it extends. A script may use the globals `go`, `esc`, `CFG`
// and `openModal`, and `mossdeck.addPanel({id, title, icon, render})` to add a panel of its
// own: a button in the top bar that opens a sheet whose body `render(element)` fills.

import { get, post } from "./api";
import type { Answer } from "./api";
import { go } from "./router";
import { getState, subscribe } from "./store";

export interface FeatureSession {
  id: string;
  preview: string;
  ts: number;
  project: string;
}

export interface Feature {
  id: string;
  name: string;
  desc: string;
  enabled: boolean;
  frontend: boolean;
  backend: boolean;
  sessions: FeatureSession[];
}

export const BUNDLE_URL = "/custom/bundle.js";

export const isFeatureList = (d: unknown): d is Feature[] => Array.isArray(d);

export function toggleFeature(id: string): Promise<Answer<{ ok?: boolean; id?: string; enabled?: boolean; error?: string }>> {
  return post(`/api/custom/${encodeURIComponent(id)}/toggle`);
}

export function deleteFeature(id: string): Promise<Answer<{ ok?: boolean; id?: string; error?: string }>> {
  return post(`/api/custom/${encodeURIComponent(id)}/delete`);
}

export function listFeatures(): Promise<Answer<Feature[]>> {
  return get("/api/custom");
}

/** A panel that a feature's script added. */
export interface FeaturePanel {
  id: string;
  title: string;
  icon?: string;
  render: (el: HTMLElement) => void | (() => void);
}

let panels: FeaturePanel[] = [];
const panelSubs = new Set<() => void>();

export function featurePanels(): FeaturePanel[] {
  return panels;
}

export function onPanelsChange(f: () => void): () => void {
  panelSubs.add(f);
  return () => panelSubs.delete(f);
}

/** Adds (or, under the same id, replaces) a feature's panel. */
export function addPanel(p: FeaturePanel): void {
  if (!p || typeof p.id !== "string" || !p.id || typeof p.render !== "function") throw new Error("addPanel needs an id and a render function");
  const panel = { ...p, title: String(p.title || p.id) };
  panels = [...panels.filter((x) => x.id !== panel.id), panel];
  panelSubs.forEach((f) => f());
}

/** HTML-escapes a text for scripts that build markup. */
export function esc(s: unknown): string {
  return String(s ?? "").replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);
}

/** A simple dialog for feature scripts: a title and a body (an element or HTML); answers
 *  the function that closes it. */
export function openModal(title: string, body: Node | string): () => void {
  const layer = document.createElement("div");
  layer.className = "layer feature-modal";
  const sheet = document.createElement("div");
  sheet.className = "sheet";
  sheet.setAttribute("role", "dialog");
  sheet.setAttribute("aria-modal", "true");
  sheet.setAttribute("aria-label", title);
  const head = document.createElement("header");
  head.className = "sheet-head";
  const h = document.createElement("div");
  h.className = "sheet-title";
  h.textContent = title;
  const x = document.createElement("button");
  x.className = "x";
  x.setAttribute("aria-label", "×");
  x.textContent = "×";
  const content = document.createElement("div");
  content.className = "sheet-body";
  if (typeof body === "string") content.innerHTML = body;
  else content.appendChild(body);
  head.append(h, x);
  sheet.append(head, content);
  layer.appendChild(sheet);
  const closeIt = () => {
    document.removeEventListener("keydown", onKey);
    layer.remove();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape" && document.querySelector(".layer:last-of-type") === layer) closeIt();
  };
  x.onclick = closeIt;
  layer.onmousedown = (e) => e.target === layer && closeIt();
  document.addEventListener("keydown", onKey);
  document.body.appendChild(layer);
  return closeIt;
}

let bundleLoaded = false;

/** Puts the page's interface for feature scripts on `window` and loads the bundle once. */
export function loadFeatureBundle(): void {
  if (bundleLoaded) return;
  bundleLoaded = true;
  const w = window as any;
  w.mossdeck = { ...(w.mossdeck ?? {}), addPanel, go, esc, openModal };
  w.go = go;
  w.esc = esc;
  w.openModal = openModal;
  w.CFG = getState().config;
  subscribe(() => {
    w.CFG = getState().config;
  });
  const s = document.createElement("script");
  s.src = BUNDLE_URL;
  s.async = true;
  document.body.appendChild(s);
}
