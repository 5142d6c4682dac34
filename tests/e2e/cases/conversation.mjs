import { assert, expectNoErrors, openPage, shot, tile, waitForStatus } from "../lib.mjs";

const BASE = { acct_confirmed: true };

export default [
  {
    name: "a card answered twice shows both turns in its conversation",
    needs: ["GET /api/cards", "POST /api/cards/0/answer", "GET /api/cards/0/conversation"],
    settings: BASE,
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      const id = (await server.post("/api/cards", { prompt: "초안을 써줘 @@FAKE:ask:형식은요?@@", title: "두 번 묻는 일" })).json.id;
      await waitForStatus(page, id, "review", 15000);
      await server.post(`/api/cards/${id}/answer`, { text: "표로 해줘" });
      await waitForStatus(page, id, "done", 20000);
      await tile(page, id).click();
      await page.locator('[data-section="conversation"] > summary').click();
      const convo = page.locator('[data-section="conversation"] .convo');
      await convo.locator(".msg-me", { hasText: "표로 해줘" }).waitFor();
      const mine = await convo.locator(".msg-me").allTextContents();
      assert(mine.length === 2, `both prompts are shown: ${JSON.stringify(mine)}`);
      assert(mine[0].includes("초안을 써줘") && !mine[0].includes("── 일감 ──"), "the first prompt without the board's rules");
      assert((await convo.locator(".msg-claude").count()) >= 2, "both answers are shown");
      await page.locator(".convo-ctx").waitFor();
      await shot(page, "card-conversation");
      expectNoErrors(errors);
      await context.close();
    },
  },
  {
    name: "a stored session is continued as a card from the sessions panel",
    needs: ["GET /api/sessions", "POST /api/session/p/s/continue"],
    settings: BASE,
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      const first = (await server.post("/api/cards", { prompt: "처음 일" })).json.id;
      await waitForStatus(page, first, "done", 15000);
      await page.click('button[aria-label="세션"]');
      const row = page.locator(".srow").first();
      await row.locator('[data-action="continue-open"]').click();
      await row.locator(".continue-box textarea").fill("이어서 마무리해줘");
      await shot(page, "sessions-continue");
      await row.locator('[data-action="continue-session"]').click();
      await page.locator('.detail[data-status="done"]').waitFor({ timeout: 20000 });
      assert((await page.locator(".detail").textContent()).includes("이어서 마무리해줘"), "the new card carries the text");
      expectNoErrors(errors);
      await context.close();
    },
  },
  {
    name: "the chat drawer streams an answer and can be stopped",
    needs: ["POST /api/chat"],
    settings: BASE,
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      await page.click('[data-action="chat"]');
      const drawer = page.locator(".chat-drawer");
      await drawer.locator("textarea").fill("안녕?");
      await drawer.locator('[data-action="chat-send"]').click();
      await drawer.locator('.msg-claude[data-finished="1"]').waitFor({ timeout: 15000 });
      assert((await drawer.locator(".msg-claude").first().textContent()).trim().length > 0, "the answer is shown");
      await shot(page, "chat-drawer");
      await page.setViewportSize({ width: 390, height: 844 });
      await shot(page, "phone-chat");
      await page.setViewportSize({ width: 1440, height: 900 });

      await drawer.locator('[data-mode="full"]').click();
      await drawer.locator("textarea").fill("@@FAKE:hang@@");
      await drawer.locator('[data-action="chat-send"]').click();
      await drawer.locator('[data-action="chat-stop"]').click();
      await drawer.locator(".chat-error", { hasText: "멈췄습니다." }).waitFor();
      await drawer.locator('[data-action="chat-send"]').waitFor();
      expectNoErrors(errors);
      await context.close();
    },
  },
];
