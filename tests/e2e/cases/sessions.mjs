import { assert, expectNoErrors, openPage, shot } from "../lib.mjs";
import { DEEP_WORD, SID_A, SID_B, SID_C, writeOlderSession, writeUsageTree } from "../fixtures/transcripts.mjs";

const daysAgo = (n) => {
  const d = new Date(Date.now() - n * 86400e3);
  const pad = (x) => String(x).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
};

export default [
  {
    name: "sessions panel: the working folder's sessions, search, date range, hide, and a transcript with its sub-agent",
    needs: ["GET /api/sessions", "POST /api/sessions/hide", "POST /api/sessions/unhide", "GET /api/session/a/b"],
    settings: { acct_confirmed: true },
    prepare: ({ home, work }) => {
      writeUsageTree(home, work);
      writeOlderSession(home, work);
    },
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      await page.click('button[aria-label="세션"]');
      const row = (sid) => page.locator(`.srow[data-sid="${sid}"]`);
      await row(SID_A).waitFor();
      await row(SID_C).waitFor();
      // Session B ran in another folder.
      assert((await row(SID_B).count()) === 0, "a session of another folder is not listed");
      assert((await row(SID_A).locator(".srow-title").textContent()) === "로그인 화면의 오류 문구를 고쳐줘", "the title is the first prompt");
      assert((await page.locator(".srow").first().getAttribute("data-sid")) === SID_A, "newest first");
      await shot(page, "sessions");

      // A word found only inside C's conversation.
      await page.fill('input[aria-label^="세션 검색"]', DEEP_WORD);
      await row(SID_A).waitFor({ state: "detached" });
      assert((await row(SID_C).count()) === 1, "the search finds the conversation's word");
      await page.fill('input[aria-label^="세션 검색"]', "");
      await row(SID_A).waitFor();

      // A range of the last five days leaves out C, modified twenty days ago.
      await page.fill('input[name="since"]', daysAgo(5));
      await row(SID_C).waitFor({ state: "detached" });
      assert((await row(SID_A).count()) === 1, "A is inside the range");
      await page.click('button:has-text("기간 해제")');
      await row(SID_C).waitFor();

      // Hiding asks first, then the session leaves the list; it shows again, marked, on request.
      await row(SID_A).locator('button:has-text("숨기기")').click();
      await page.locator(".confirm button", { hasText: "확인" }).click();
      await row(SID_A).waitFor({ state: "detached" });
      await Promise.all([
        page.waitForResponse((r) => r.url().includes("/api/sessions?kanban=1")),
        page.click('button:has-text("새로 고침")'),
      ]);
      await row(SID_C).waitFor();
      assert((await row(SID_A).count()) === 0, "the hidden session stays out after a new list");
      await page.locator('label:has-text("숨긴 세션도 보기")').click();
      await row(SID_A).locator(".chip", { hasText: "숨김" }).waitFor();
      await shot(page, "sessions-hidden");

      // Shown again: the mark goes, and the board's own list has it once more.
      const shown = page.waitForResponse((r) => r.url().endsWith("/api/sessions/unhide"));
      await row(SID_A).locator('[data-action="unhide"]').click();
      assert((await (await shown).json()).shown === 1, "the server shows one session again");
      await row(SID_A).locator(".chip", { hasText: "숨김" }).waitFor({ state: "detached" });
      assert((await server.get("/api/sessions?kanban=1")).json.some((s) => s.id === SID_A), "the board lists it again");
      // Hidden once more, for the rest of the walk.
      await row(SID_A).locator('button:has-text("숨기기")').click();
      await page.locator(".confirm button", { hasText: "확인" }).click();
      await row(SID_A).locator(".chip", { hasText: "숨김" }).waitFor();

      // The transcript: the user, Claude, the hand-off to the reviewer and its answer, Claude again.
      await row(SID_A).locator(".srow-main").click();
      const msgs = page.locator(".convo .msg");
      await msgs.first().waitFor();
      const who = await page.locator(".convo .msg-who").allTextContents();
      assert(
        JSON.stringify(who) === JSON.stringify(["나", "Claude", "Claude → reviewer", "reviewer", "Claude"]),
        `speakers: ${JSON.stringify(who)}`,
      );
      await page.locator(".msg-delegation", { hasText: "reviewer에게 맡김" }).waitFor();
      assert((await page.locator(".msg-side").count()) === 2, "two messages of the side conversation");
      assert((await msgs.last().textContent()).includes("고쳤습니다: 두 문구를 바꿨습니다."), "the last answer");
      assert((await page.locator(".reader-head .chip-agent").textContent()) === "reviewer", "the sub-agents of the session");
      await shot(page, "session-reader");
      await page.locator('label:has-text("서브에이전트 대화 보기")').click();
      assert((await page.locator(".msg-side").count()) === 0, "side talk can be folded away");

      // Back returns to the list, with its filters.
      await page.click('button[aria-label="돌아가기"]');
      await row(SID_C).waitFor();
      assert(await page.locator('label:has-text("숨긴 세션도 보기") input').isChecked(), "the list keeps its filters");
      expectNoErrors(errors);
      await context.close();

      const phone = await openPage(browser, server, { viewport: { width: 390, height: 844 } });
      await phone.page.goto(server.url + "/#/sessions");
      await phone.page.locator(`.srow[data-sid="${SID_C}"]`).waitFor();
      await shot(phone.page, "phone-sessions");
      await phone.page.locator(`.srow[data-sid="${SID_C}"] .srow-main`).click();
      await phone.page.locator(".convo .msg").first().waitFor();
      await shot(phone.page, "phone-session-reader");
      expectNoErrors(phone.errors);
      await phone.context.close();
    },
  },
];
