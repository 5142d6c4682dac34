// A poller fetches one URL on a schedule: the next request is planned only when the
// previous one has ended (requests never stack), nothing is parsed when the answer's
// text is unchanged, and nothing is fetched while the tab is hidden.

export interface PollerOptions {
  url: string;
  /** Milliseconds until the next request, asked after every request. */
  interval: () => number;
  onData: (data: unknown, text: string) => void;
  /** Every answer that arrived, changed or not (the server is reachable). */
  onOk?: () => void;
  onError?: (e: unknown) => void;
  /** Gives up a request that hangs this long. */
  timeoutMs?: number;
  fetchFn?: typeof fetch;
  doc?: Document;
}

export class Poller {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private inFlight = false;
  private again = false;
  private running = false;
  private lastText: string | null = null;
  private readonly opts: PollerOptions;
  private readonly onVisibility = () => {
    if (this.doc.hidden) this.clear();
    else if (this.running) this.kick();
  };

  constructor(opts: PollerOptions) {
    this.opts = opts;
  }

  private get doc(): Document {
    return this.opts.doc ?? document;
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    this.doc.addEventListener("visibilitychange", this.onVisibility);
    this.kick();
  }

  stop(): void {
    this.running = false;
    this.clear();
    this.doc.removeEventListener("visibilitychange", this.onVisibility);
  }

  /** Fetch now (after user actions); joins a request in flight rather than adding one. */
  kick(): void {
    if (!this.running || this.doc.hidden) return;
    if (this.inFlight) {
      this.again = true;
      return;
    }
    this.clear();
    void this.tick();
  }

  /** Forget the last answer, so the next one is delivered even when unchanged. */
  reset(): void {
    this.lastText = null;
  }

  private clear(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule(): void {
    this.clear();
    if (!this.running || this.doc.hidden) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.tick();
    }, this.opts.interval());
  }

  private async tick(): Promise<void> {
    this.inFlight = true;
    this.again = false;
    const ctl = new AbortController();
    const guard = setTimeout(() => ctl.abort(), this.opts.timeoutMs ?? 15000);
    try {
      const f = this.opts.fetchFn ?? fetch;
      const res = await f(this.opts.url, { signal: ctl.signal, credentials: "same-origin", headers: { Accept: "application/json" } });
      const text = await res.text();
      const type = res.headers.get("content-type") ?? "";
      if (type.includes("text/html")) throw new AuthLost();
      if (!res.ok) throw new HttpError(res.status, text);
      this.opts.onOk?.();
      if (text !== this.lastText) {
        const data = JSON.parse(text);
        this.lastText = text;
        this.opts.onData(data, text);
      }
    } catch (e) {
      this.opts.onError?.(e);
    } finally {
      clearTimeout(guard);
      this.inFlight = false;
    }
    if (this.again) {
      this.again = false;
      if (this.running && !this.doc.hidden) void this.tick();
      return;
    }
    this.schedule();
  }
}

export class HttpError extends Error {
  constructor(public status: number, public body: string) {
    super(`HTTP ${status}`);
  }
}

export class AuthLost extends Error {
  constructor() {
    super("auth required");
  }
}

/** Poll pace: quick while anything runs or is about to, slow otherwise. */
export const PACE = {
  cardsBusy: 2000,
  cardsIdle: 6000,
  eventsBusy: 1500,
  eventsIdle: 12000,
};
