import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "preact/test-utils";
import { CardDetail } from "../src/components/CardDetail";
import { setLang } from "../src/i18n";
import { getState, setState } from "../src/store";
import { byText, card, mockServer, mount, resetStore, settle } from "./helpers";

const APPLY_Q = "🔓 민감 파일 작업이 승인을 기다립니다 — 카드를 열어 [적용]을 눌러주세요.";
const VAULT_Q = "🔑 API 키를 금고에 저장할까요? — 카드를 열어 [금고에 저장]을 눌러주세요.";
const APPLY_RESULT =
  "에이전트 파일을 정리하겠습니다.\n@@FRW_APPLY@@\ncp /w/.frw_stage/new.md /h/.claude/agents/new.md  # 새 파일\nrm /h/.claude/agents/old.md\nmv /h/.claude/a.md /h/.claude/agents/a.md\n@@END_APPLY@@";
const VAULT_RESULT = "키를 받았습니다.\n@@FRW_VAULT@@\nGEMINI_API_KEY | google | AIzaSyVerySecret42\n@@END_VAULT@@";

beforeEach(() => {
  setLang("ko");
  location.hash = "";
});
afterEach(() => (document.body.innerHTML = ""));

const rows = (kind: string) =>
  Array.from(document.querySelectorAll(`[data-approval="${kind}"] tbody tr`)).map((tr) =>
    Array.from(tr.querySelectorAll("td")).map((td) => td.textContent),
  );
const resultText = () =>
  Array.from(document.querySelectorAll(".detail .md"))
    .filter((el) => !el.closest(".qblock"))
    .map((el) => (el.textContent ?? "").trim())
    .join("\n");

describe("approvals in the open card", () => {
  it("lists the file operations instead of the block, approves them and shows the results", async () => {
    const results = ["복사 ✓ new.md → /h/.claude/agents/new.md", "대상 없음: /h/.claude/agents/old.md", "이동 ✓ a.md → /h/.claude/agents/a.md"];
    const server = mockServer({ "POST /api/cards/5/apply-fs": () => [200, { ok: false, results }] });
    const c = card({ id: 5, status: "review", session_id: "s", question: APPLY_Q, result: APPLY_RESULT, finished_at: 50 });
    resetStore([c]);
    mount(<CardDetail id={5} />);
    expect(rows("fs")).toEqual([
      ["복사", "/w/.frw_stage/new.md", "/h/.claude/agents/new.md"],
      ["삭제", "–", "/h/.claude/agents/old.md"],
      ["이동", "/h/.claude/a.md", "/h/.claude/agents/a.md"],
    ]);
    expect(resultText()).toBe("에이전트 파일을 정리하겠습니다.");
    expect(document.body.textContent).not.toContain("@@");
    expect(document.body.textContent).not.toContain("# 새 파일");

    act(() => document.querySelector<HTMLButtonElement>('[data-action="approve"]')!.click());
    await settle();
    expect(server.posts().map((p) => p.url)).toEqual(["/api/cards/5/apply-fs"]);
    const shown = () => Array.from(document.querySelectorAll(".results li")).map((li) => li.textContent);
    expect(shown()).toEqual(results);
    expect(document.querySelector('[data-approval-results="partial"] .notice-warn')).not.toBeNull();

    // The card continues: the results stay while it runs, and go once that run has ended.
    act(() => setState({ cards: [{ ...c, status: "running", started_at: 60 }] }));
    expect(shown()).toEqual(results);
    act(() => setState({ cards: [{ ...c, status: "done", result: "끝냈습니다.", question: "", finished_at: 70 }] }));
    expect(shown()).toEqual([]);
    expect(document.querySelector("[data-approval]")).toBeNull();
  });

  it("shows the results in English on the English page", async () => {
    setLang("en");
    mockServer({ "POST /api/cards/5/apply-fs": () => [200, { ok: true, results: ["삭제 ✓ /h/x.md", "거부(보호 경로): /h"] }] });
    resetStore([card({ id: 5, status: "review", session_id: "s", question: APPLY_Q, result: APPLY_RESULT })]);
    mount(<CardDetail id={5} />);
    expect(rows("fs").map((r) => r[0])).toEqual(["Copy", "Delete", "Move"]);
    act(() => byText(document, "[data-approval] button", "Apply").click());
    await settle();
    expect(Array.from(document.querySelectorAll(".results li")).map((li) => li.textContent)).toEqual([
      "Deleted ✓ /h/x.md",
      "Refused (protected path): /h",
    ]);
  });

  it("declines by answering the card, without carrying anything out", async () => {
    const server = mockServer({ "POST /api/cards/5/answer": () => [200, { ok: true }] });
    resetStore([card({ id: 5, status: "review", session_id: "s", question: APPLY_Q, result: APPLY_RESULT })]);
    mount(<CardDetail id={5} />);
    act(() => document.querySelector<HTMLButtonElement>('[data-decline="fs"]')!.click());
    await settle();
    expect(server.posts().map((p) => p.url)).toEqual(["/api/cards/5/answer"]);
    expect(server.posts()[0].body.text).toContain("승인하지 않았습니다");
  });

  it("lists reported keys masked, never the value, and saves them through the vault approval", async () => {
    const server = mockServer({ "POST /api/cards/6/apply-vault": () => [200, { ok: true, results: ["저장 ✓ GEMINI_API_KEY"] }] });
    resetStore([card({ id: 6, status: "review", session_id: "s", question: VAULT_Q, result: VAULT_RESULT })]);
    mount(<CardDetail id={6} />);
    expect(rows("vault")).toEqual([["GEMINI_API_KEY", "google", "AIza••••42"]]);
    expect(document.body.innerHTML).not.toContain("AIzaSyVerySecret42");
    expect(resultText()).toBe("키를 받았습니다.");
    act(() => document.querySelector<HTMLButtonElement>('[data-action="approve"]')!.click());
    await settle();
    expect(server.posts().map((p) => p.url)).toEqual(["/api/cards/6/apply-vault"]);
    expect(Array.from(document.querySelectorAll(".results li")).map((li) => li.textContent)).toEqual(["저장 ✓ GEMINI_API_KEY"]);
  });

  it("says so when the server has no vault approval, and shows no results", async () => {
    mockServer({});
    resetStore([card({ id: 6, status: "review", session_id: "s", question: VAULT_Q, result: VAULT_RESULT })]);
    mount(<CardDetail id={6} />);
    act(() => document.querySelector<HTMLButtonElement>('[data-approve="vault"]')!.click());
    await settle();
    expect(getState().toasts.map((x) => x.text)).toContain("이 기능은 아직 서버에 없습니다.");
    expect(document.querySelector(".results")).toBeNull();
  });

  it("offers approve and decline only while the card waits in review", () => {
    mockServer({});
    for (const status of ["done", "todo", "error"] as const) {
      resetStore([card({ id: 7, status, session_id: "s", question: APPLY_Q, result: APPLY_RESULT })]);
      const m = mount(<CardDetail id={7} />);
      expect(document.querySelector("[data-approve]"), status).toBeNull();
      expect(document.body.textContent, status).not.toContain("@@FRW_APPLY@@");
      m.unmount();
    }
  });
});
