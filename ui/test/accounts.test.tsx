import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "preact/test-utils";
import { CardDetail } from "../src/components/CardDetail";
import { AccountBadge } from "../src/components/AccountPicker";
import { setLang } from "../src/i18n";
import { getState, setState } from "../src/store";
import { card, mockServer, mount, resetStore, settle, type } from "./helpers";

beforeEach(() => {
  setLang("ko");
  location.hash = "";
});
afterEach(() => (document.body.innerHTML = ""));

const LISTING = {
  accounts: [{ id: "a1", alias: "회사", dir: "/d/a1", logged_in: true, email: "w@x.example", org: "", plan: "team" }],
  active: "",
  main_alias: "개인",
  main: { pinned: true, logged_in: true, email: "me@x.example", org: "", plan: "max" },
};

function turnOn(on: boolean): void {
  setState({ config: { ...getState().config!, ma_enabled: on } });
}

describe("account controls", () => {
  it("stay hidden and ask nothing while profiles are off", async () => {
    const server = mockServer({ "GET /api/ma/accounts": () => [200, LISTING] });
    resetStore([card({ id: 3, status: "review", session_id: "s1", question: "어느 쪽?", account: "a1" })]);
    turnOn(false);
    mount(<CardDetail id={3} />);
    mount(<AccountBadge account="a1" />);
    await settle();
    expect(document.querySelector('select[name="account"]')).toBeNull();
    expect(document.querySelector(".account-chip")).toBeNull();
    expect(server.calls.filter((c) => c.url.startsWith("/api/ma/"))).toEqual([]);
  });

  it("let an answer continue under another account and show the card's own", async () => {
    const server = mockServer({
      "GET /api/ma/accounts": () => [200, LISTING],
      "POST /api/cards/3/answer": () => [200, { ok: true }],
    });
    resetStore([card({ id: 3, status: "review", session_id: "s1", question: "어느 쪽?", account: "" })]);
    turnOn(true);
    mount(<CardDetail id={3} />);
    mount(<AccountBadge account="a1" />);
    await settle();
    const pick = document.querySelector<HTMLSelectElement>('select[name="account"]')!;
    expect(Array.from(pick.options).map((o) => o.textContent)).toEqual(["그대로 (개인)", "개인", "회사 — w@x.example"]);
    expect(document.querySelector(".account-chip")!.textContent).toContain("회사");
    act(() => {
      pick.value = "a1";
      pick.dispatchEvent(new Event("change"));
    });
    type(document.querySelector<HTMLTextAreaElement>(".answer textarea")!, "계속해 줘");
    act(() => document.querySelector<HTMLButtonElement>("[data-action=\"send-answer\"]")!.click());
    await settle();
    expect(server.posts()).toEqual([
      { method: "POST", url: "/api/cards/3/answer", body: { text: "계속해 줘", model: "", perm: "", effort: "", account: "a1" } },
    ]);
  });
});
