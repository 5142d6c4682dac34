import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "preact/test-utils";
import { NewCard } from "../src/components/NewCard";
import { Settings } from "../src/components/Settings";
import { setLang } from "../src/i18n";
import { byText, card, mockServer, mount, resetStore, settle, type } from "./helpers";
import { getState, setState } from "../src/store";

beforeEach(() => setLang("ko"));
afterEach(() => (document.body.innerHTML = ""));

describe("new card", () => {
  it("creates with Ctrl+Enter, sending every field", async () => {
    const server = mockServer({ "POST /api/cards": () => [200, { id: 12 }] });
    resetStore([card({ id: 3, title: "선행" })]);
    mount(<NewCard />);
    type(document.querySelector<HTMLTextAreaElement>('textarea[name="prompt"]')!, "  테스트를 고쳐줘  ");
    type(document.querySelector<HTMLInputElement>('input[name="title"]')!, "테스트");
    const pick = (name: string, v: string) =>
      act(() => {
        const s = document.querySelector<HTMLSelectElement>(`select[name="${name}"]`)!;
        s.value = v;
        s.dispatchEvent(new Event("change", { bubbles: true }));
      });
    pick("model", "opus");
    pick("effort", "max");
    pick("perm", "full");
    pick("depends_on", "3");
    type(document.querySelector<HTMLInputElement>('input[name="goal"]')!, "모두 통과");
    act(() => {
      document.querySelector("textarea")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, bubbles: true }));
    });
    await settle();
    expect(server.posts()[0]).toEqual({
      method: "POST",
      url: "/api/cards",
      body: { title: "테스트", prompt: "테스트를 고쳐줘", model: "opus", effort: "max", perm: "full", depends_on: 3, goal: "모두 통과", task_id: 0 },
    });
  });

  it("defaults follow the settings and an empty prompt is not sent", async () => {
    const server = mockServer({});
    resetStore([]);
    mount(<NewCard />);
    expect(document.querySelector('select[name="model"] option')!.textContent).toBe("기본값 (sonnet)");
    expect(document.querySelector('select[name="perm"] option')!.textContent).toBe("기본값 (std)");
    act(() => byText(document, "button", "만들기").click());
    await settle();
    expect(server.posts()).toEqual([]);
    expect(document.body.textContent).toContain("지시를 입력하세요.");
  });
});

describe("settings", () => {
  it("shows the 10-character rule before sending and sends only a long enough password", async () => {
    const server = mockServer({ "POST /api/access-password": () => [200, { ok: true, has_password: true }], "GET /api/config": () => [200, {}] });
    resetStore([]);
    mount(<Settings />);
    const input = document.querySelector<HTMLInputElement>('input[name="access_password"]')!;
    const save = document.querySelector<HTMLButtonElement>('[data-action="save-password"]')!;
    type(input, "짧은비밀번호아홉");
    expect(save.disabled).toBe(true);
    expect(document.querySelector(".pw .err")!.textContent).toContain("비밀번호는 10자 이상으로 설정하세요");
    type(input, "충분히긴비밀번호열자");
    expect(save.disabled).toBe(false);
    act(() => save.click());
    await settle();
    expect(server.posts()[0].body).toEqual({ password: "충분히긴비밀번호열자" });
  });

  it("says the password is local only when a remote page tries", async () => {
    mockServer({ "POST /api/access-password": () => [403, { error: "local only" }] });
    resetStore([]);
    mount(<Settings />);
    type(document.querySelector<HTMLInputElement>('input[name="access_password"]')!, "원격에서바꾸는비밀번호");
    act(() => document.querySelector<HTMLButtonElement>('[data-action="save-password"]')!.click());
    await settle();
    expect(document.querySelector(".pw p.err")!.textContent).toContain("컴퓨터에서만");
  });

  it("sends the time limit in seconds and concurrency as a number", async () => {
    const server = mockServer({ "POST /api/timeout": () => [200, { ok: true }], "POST /api/concurrency": () => [200, { ok: true }], "GET /api/config": () => [200, {}] });
    resetStore([]);
    mount(<Settings />);
    const enter = (name: string, v: string) => {
      const el = document.querySelector<HTMLInputElement>(`input[name="${name}"]`)!;
      type(el, v);
      act(() => {
        el.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      });
    };
    enter("timeout", "15");
    enter("concurrency", "2");
    await settle();
    expect(server.posts().map((c) => [c.url, c.body])).toEqual([
      ["/api/timeout", { timeout: 900 }],
      ["/api/concurrency", { n: 2 }],
    ]);
  });

  it("leaves notifications to the desktop app that announces cards", async () => {
    mockServer({ "GET /api/config": () => [200, {}] });
    resetStore([]);
    setState({ config: { ...getState().config!, shell_notifies: true } });
    mount(<Settings />);
    expect(document.body.textContent).toContain("데스크톱 앱이 검토나 오류로 넘어간 카드를 시스템 알림으로 알려 줍니다.");
    expect(document.querySelector('input[name="notify"]')).toBeNull();
    await settle();
  });
});
