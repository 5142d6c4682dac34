import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "preact/test-utils";
import { RemoteAccess } from "../src/components/RemoteAccess";
import { ndjsonLines } from "../src/remote_api";
import { setLang } from "../src/i18n";
import { mockServer, mount, settle } from "./helpers";

beforeEach(() => setLang("ko"));
afterEach(() => (document.body.innerHTML = ""));

const ON = { running: true, url: "https://calm-river.trycloudflare.com", fixed: false, reconnecting: false };
const OFF = { running: false, url: "", fixed: false, reconnecting: false };

const click = (el: Element) =>
  act(() => {
    el.dispatchEvent(new MouseEvent("click", { bubbles: true }));
  });
const toggle = (input: HTMLInputElement) =>
  act(() => {
    input.checked = !input.checked;
    input.dispatchEvent(new Event("change", { bubbles: true }));
  });

describe("remote access", () => {
  it("leads to the password first and keeps the switch off without one", () => {
    mockServer({ "GET /api/tunnel": () => [200, OFF] });
    mount(<RemoteAccess hasPassword={false} initial={OFF} />);
    expect(document.querySelector(".remote-nopw")!.textContent).toContain("먼저 위에서 접속 비밀번호를 설정하세요");
    expect(document.querySelector<HTMLInputElement>('input[name="tunnel"]')!.disabled).toBe(true);
  });

  it("switches on, then shows the address with its QR code drawn in the page", async () => {
    const server = mockServer({
      "POST /api/tunnel": () => [200, { ok: true, running: true, url: ON.url, fixed: false, error: "" }],
      "GET /api/tunnel": () => [200, ON],
    });
    mount(<RemoteAccess hasPassword={true} initial={OFF} />);
    const sw = document.querySelector<HTMLInputElement>('input[name="tunnel"]')!;
    expect(sw.disabled).toBe(false);
    toggle(sw);
    await settle();
    await settle();
    expect(server.posts()).toEqual([{ method: "POST", url: "/api/tunnel", body: { on: true } }]);
    expect(document.querySelector(".remote-url a")!.getAttribute("href")).toBe(ON.url);
    expect(document.querySelector(".remote-state")!.textContent).toContain("켤 때마다 바뀝니다");
    const path = document.querySelector("svg.qr path")!.getAttribute("d")!;
    expect(path.length).toBeGreaterThan(100);
    expect(document.querySelector("svg.qr image, svg.qr use")).toBeNull();
  });

  it("shows reconnecting, and a refusal of the server in its own words", async () => {
    mockServer({
      "POST /api/tunnel": () => [200, { ok: false, running: true, url: "", fixed: false, error: "주소를 받지 못했습니다(잠시 후 다시 시도)." }],
      "GET /api/tunnel": () => [200, { ...OFF, running: true, reconnecting: true }],
    });
    mount(<RemoteAccess hasPassword={true} initial={OFF} />);
    toggle(document.querySelector<HTMLInputElement>('input[name="tunnel"]')!);
    await settle();
    await settle();
    expect(document.querySelector(".remote")!.getAttribute("data-state")).toBe("reconnecting");
    expect(document.querySelector(".remote .err")!.textContent).toBe("주소를 받지 못했습니다(잠시 후 다시 시도).");
    expect(document.querySelector(".remote-url")).toBeNull();
  });

  it("offers the install when the client is missing, and a remote page is told it is local only", async () => {
    mockServer({
      "POST /api/tunnel": () => [200, { ok: false, running: false, url: "", needs_install: true, error: "cloudflared가 설치돼 있지 않습니다." }],
      "GET /api/tunnel": () => [200, OFF],
      "POST /api/cloudflared-install": () => [403, { error: "local only" }],
    });
    mount(<RemoteAccess hasPassword={true} initial={OFF} />);
    toggle(document.querySelector<HTMLInputElement>('input[name="tunnel"]')!);
    await settle();
    await settle();
    expect(document.querySelector<HTMLInputElement>('input[name="tunnel"]')!.checked).toBe(false);
    const button = document.querySelector('[data-action="install-cloudflared"]')!;
    click(button);
    await settle();
    await settle();
    expect(document.querySelector(".remote .err")!.textContent).toContain("컴퓨터에서만");
  });
});

describe("install stream lines", () => {
  it("splits whole lines, keeps the unfinished one and skips what is not JSON", () => {
    const { events, rest } = ndjsonLines('{"type":"log","line":"a"}\n\n{"type":"tick"}\nnot json\n{"type":"do');
    expect(events).toEqual([{ type: "log", line: "a" }, { type: "tick" }]);
    expect(rest).toBe('{"type":"do');
  });
});
