import { useEffect, useState } from "preact/hooks";

// Views live in the location hash (#/card/12, #/new, #/settings …) so that the phone's
// back button closes a sheet and a reload keeps what was open.

export type Route =
  | { view: "board" }
  | { view: "card"; id: number }
  | { view: "new" }
  | { view: "settings" }
  | { view: "timeline" }
  | { view: "activity" }
  | { view: "usage" }
  | { view: "sessions" }
  | { view: "agents" }
  | { view: "vault" }
  | { view: "session"; project: string; sid: string }
  | { view: "schedules" }
  | { view: "features" }
  | { view: "panel"; id: string }
  | { view: "office" }
  | { view: "assets" }
  | { view: "accounts" };

function decode(s: string | undefined): string {
  try {
    return decodeURIComponent(s ?? "");
  } catch {
    return "";
  }
}

export function parseHash(hash: string): Route {
  const parts = hash.replace(/^#\/?/, "").split("/").filter(Boolean);
  switch (parts[0]) {
    case "card": {
      const id = Number(parts[1]);
      return Number.isInteger(id) && id > 0 ? { view: "card", id } : { view: "board" };
    }
    case "session": {
      const project = decode(parts[1]);
      const sid = decode(parts[2]);
      return project && sid ? { view: "session", project, sid } : { view: "sessions" };
    }
    case "panel": {
      const id = decode(parts[1]);
      return id ? { view: "panel", id } : { view: "features" };
    }
    case "features":
    case "new":
    case "settings":
    case "timeline":
    case "activity":
    case "usage":
    case "sessions":
    case "agents":
    case "vault":
    case "schedules":
    case "office":
    case "assets":
    case "accounts":
      return { view: parts[0] };
    default:
      return { view: "board" };
  }
}

// Set when the page itself opened a sheet from the board: closing then goes back in
// history, so that the phone's back button and the close button agree.
let openedFromBoard = false;

export function go(path: string): void {
  const target = path ? "#/" + path : "#/";
  if (location.hash === target) return;
  openedFromBoard = parseHash(location.hash).view === "board" && path !== "";
  location.hash = target;
}

export function close(): void {
  if (openedFromBoard) {
    openedFromBoard = false;
    history.back();
  } else go("");
}

export function useRoute(): Route {
  const [r, setR] = useState(() => parseHash(location.hash));
  useEffect(() => {
    const f = () => {
      const next = parseHash(location.hash);
      if (next.view === "board") openedFromBoard = false;
      setR(next);
    };
    window.addEventListener("hashchange", f);
    return () => window.removeEventListener("hashchange", f);
  }, []);
  return r;
}

// Set when a sheet opened another sheet (a session from the list, or from the usage panel):
// going back returns to the sheet that opened it.
let returnTo: string | null = null;

export function goFrom(path: string): void {
  returnTo = location.hash;
  go(path);
}

export function back(): void {
  if (returnTo !== null && returnTo !== location.hash) {
    returnTo = null;
    history.back();
  } else close();
}
