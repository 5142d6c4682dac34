import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Poller, AuthLost } from "../src/poll";

function fakeDoc() {
  const listeners: (() => void)[] = [];
  return {
    hidden: false,
    addEventListener: (_: string, f: () => void) => listeners.push(f),
    removeEventListener: () => undefined,
    fire() {
      listeners.forEach((f) => f());
    },
  };
}

function answer(text: string, type = "application/json", status = 200) {
  return { ok: status < 400, status, text: async () => text, headers: new Headers({ "content-type": type }) } as unknown as Response;
}

describe("Poller", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("never has two requests in flight, and a kick during one runs exactly one more", async () => {
    let open = 0;
    let maxOpen = 0;
    let calls = 0;
    const release: (() => void)[] = [];
    const fetchFn = vi.fn(() => {
      calls++;
      open++;
      maxOpen = Math.max(maxOpen, open);
      return new Promise<Response>((res) =>
        release.push(() => {
          open--;
          res(answer(String(calls)));
        }),
      );
    });
    const doc = fakeDoc();
    const p = new Poller({ url: "/x", interval: () => 1000, onData: () => undefined, fetchFn: fetchFn as any, doc: doc as any });
    p.start();
    p.kick();
    p.kick();
    p.kick();
    expect(calls).toBe(1);
    release.shift()!();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toBe(2); // the kicks collapsed into one follow-up
    release.shift()!();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toBe(2);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toBe(3);
    expect(maxOpen).toBe(1);
    p.stop();
  });

  it("delivers only answers whose text changed", async () => {
    const texts = ['[{"id":1}]', '[{"id":1}]', '[{"id":2}]'];
    const fetchFn = vi.fn(async () => answer(texts.shift() ?? '[{"id":2}]'));
    const onData = vi.fn();
    const p = new Poller({ url: "/x", interval: () => 500, onData, fetchFn: fetchFn as any, doc: fakeDoc() as any });
    p.start();
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(500);
    await vi.advanceTimersByTimeAsync(500);
    expect(fetchFn).toHaveBeenCalledTimes(3);
    expect(onData.mock.calls.map((c) => c[0])).toEqual([[{ id: 1 }], [{ id: 2 }]]);
    p.stop();
  });

  it("stops fetching while the tab is hidden and fetches at once when it shows again", async () => {
    const fetchFn = vi.fn(async () => answer("{}"));
    const doc = fakeDoc();
    const p = new Poller({ url: "/x", interval: () => 1000, onData: () => undefined, fetchFn: fetchFn as any, doc: doc as any });
    p.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(fetchFn).toHaveBeenCalledTimes(1);
    doc.hidden = true;
    doc.fire();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fetchFn).toHaveBeenCalledTimes(1);
    doc.hidden = false;
    doc.fire();
    await vi.advanceTimersByTimeAsync(0);
    expect(fetchFn).toHaveBeenCalledTimes(2);
    p.stop();
  });

  it("asks for the interval after every request, so the pace follows the board", async () => {
    const fetchFn = vi.fn(async () => answer("{}"));
    let pace = 5000;
    const p = new Poller({ url: "/x", interval: () => pace, onData: () => undefined, fetchFn: fetchFn as any, doc: fakeDoc() as any });
    p.start();
    await vi.advanceTimersByTimeAsync(0);
    pace = 1000;
    await vi.advanceTimersByTimeAsync(4999);
    expect(fetchFn).toHaveBeenCalledTimes(1); // the first wait was planned at the slow pace
    await vi.advanceTimersByTimeAsync(1);
    expect(fetchFn).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1000);
    expect(fetchFn).toHaveBeenCalledTimes(3);
    p.stop();
  });

  it("tells every successful answer, also an unchanged one, so a passing outage clears", async () => {
    const answers = [() => answer("{}"), () => Promise.reject(new TypeError("network")), () => answer("{}")];
    const fetchFn = vi.fn(async () => (answers.shift() ?? (() => answer("{}")))());
    const events: string[] = [];
    const p = new Poller({
      url: "/x", interval: () => 100, fetchFn: fetchFn as any, doc: fakeDoc() as any,
      onData: () => events.push("data"), onOk: () => events.push("ok"), onError: () => events.push("error"),
    });
    p.start();
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(100);
    await vi.advanceTimersByTimeAsync(100);
    expect(events).toEqual(["ok", "data", "error", "ok"]);
    p.stop();
  });

  it("reports the login page as a lost login and keeps polling after errors", async () => {
    const answers = [answer("<html>login</html>", "text/html; charset=utf-8"), answer('{"error":"x"}', "application/json", 500), answer("{}")];
    const fetchFn = vi.fn(async () => answers.shift() ?? answer("{}"));
    const errors: unknown[] = [];
    const onData = vi.fn();
    const p = new Poller({ url: "/x", interval: () => 100, onData, onError: (e) => errors.push(e), fetchFn: fetchFn as any, doc: fakeDoc() as any });
    p.start();
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(100);
    await vi.advanceTimersByTimeAsync(100);
    expect(errors[0]).toBeInstanceOf(AuthLost);
    expect(errors).toHaveLength(2);
    expect(onData).toHaveBeenCalledTimes(1);
    p.stop();
  });
});
