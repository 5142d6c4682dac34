// Browser notifications when a card wants the user, and the waiting count on the tab's
// icon. Permission is asked for only when the user turns notifications on in Settings,
// never on page load; the choice is kept in this browser.

import { t } from "./i18n";
import type { TextId } from "./i18n";
import type { Card, Status } from "./types";

const NOTIFY_KEY = "mossdeck.notify";

export function notifySupported(): boolean {
  return typeof Notification !== "undefined";
}

/** The user turned notifications on here and the browser allows them. */
export function notifyOn(): boolean {
  try {
    return notifySupported() && Notification.permission === "granted" && localStorage.getItem(NOTIFY_KEY) === "1";
  } catch {
    return false;
  }
}

/** Asks the browser (from a click in Settings); answers whether notifications are on now. */
export async function enableNotifications(): Promise<boolean> {
  if (!notifySupported()) return false;
  const answer = Notification.permission === "granted" ? "granted" : await Notification.requestPermission();
  const on = answer === "granted";
  try {
    localStorage.setItem(NOTIFY_KEY, on ? "1" : "0");
  } catch {
    // storage disabled: notifications stay off
  }
  return on;
}

export function disableNotifications(): void {
  try {
    localStorage.setItem(NOTIFY_KEY, "0");
  } catch {
    // nothing kept, nothing to undo
  }
}

export interface Notice {
  /** The card to open on a click; 0 for the whole board. */
  cardId: number;
  title: string;
  body: string;
}

const WANTS: Partial<Record<Status, TextId>> = { review: "notify.review", error: "notify.error" };

/** What changed between two board snapshots that the user should hear of: a card that
 *  came to review or error (a new card too, which may run to review between two polls),
 *  and the moment the last running card finished. The first snapshot (a reload) says
 *  nothing. While a desktop shell announces cards (`shellNotifies`), the page leaves the
 *  cards to it, so no card is told twice. */
export function noticesBetween(before: Card[] | null, after: Card[], shellNotifies = false): Notice[] {
  if (!before) return [];
  const was = new Map(before.map((c) => [c.id, c.status]));
  const out: Notice[] = [];
  for (const c of after) {
    const id = WANTS[c.status];
    const old = was.get(c.id);
    if (id && old !== c.status && !shellNotifies) out.push({ cardId: c.id, title: `#${c.id} ${c.title}`, body: t(id) });
  }
  const runningBefore = before.filter((c) => c.status === "running" || c.status === "todo").length;
  const runningNow = after.filter((c) => c.status === "running" || c.status === "todo").length;
  if (runningBefore > 0 && runningNow === 0) out.push({ cardId: 0, title: "Mossdeck", body: t("notify.allDone") });
  return out;
}

export function show(n: Notice, open: (cardId: number) => void): void {
  if (!notifyOn()) return;
  try {
    const note = new Notification(n.title, { body: n.body, tag: n.cardId ? `card-${n.cardId}` : "board" });
    note.onclick = () => {
      window.focus();
      open(n.cardId);
      note.close();
    };
  } catch {
    // some browsers only notify from a service worker; the tab title still counts
  }
}

const BASE_ICON =
  "<rect width='16' height='16' rx='4' fill='%234a9eff'/><path d='M0 0h9L0 9z' fill='%233fb950'/>";

/** The tab's icon, with the number of cards that wait for the user when there are any. */
export function faviconHref(waiting: number): string {
  const badge =
    waiting > 0
      ? `<circle cx='10.5' cy='10.5' r='5.5' fill='%23f85149'/><text x='10.5' y='13.6' font-size='${waiting > 9 ? 6.5 : 8.5}' font-family='sans-serif' font-weight='700' text-anchor='middle' fill='white'>${waiting > 99 ? "99" : waiting}</text>`
      : "";
  return `data:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'>${BASE_ICON}${badge}</svg>`;
}

export function setFavicon(waiting: number): void {
  let link = document.querySelector<HTMLLinkElement>('link[rel="icon"]');
  if (!link) {
    link = document.createElement("link");
    link.rel = "icon";
    document.head.appendChild(link);
  }
  const href = faviconHref(waiting);
  if (link.getAttribute("href") !== href) link.setAttribute("href", href);
  link.dataset.waiting = String(waiting);
}
