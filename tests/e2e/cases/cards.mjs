import { assert, createCardInUi, expectNoErrors, openPage, shot, tile, waitForStatus } from "../lib.mjs";

const CARDS = ["GET /api/cards", "GET /api/events"];
const BASE = { acct_confirmed: true };

/** Records every column a card's tile is rendered in, as the page shows it. */
async function watchColumns(page, id) {
  await page.evaluate((id) => {
    const seen = (window.__seen = window.__seen || {});
    seen[id] = [];
    const note = () => {
      const el = document.querySelector(`.tile[data-id="${id}"]`);
      const col = el?.closest(".col")?.getAttribute("data-status");
      if (col && seen[id][seen[id].length - 1] !== col) seen[id].push(col);
    };
    note();
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true });
  }, id);
}
const columnsSeen = (page, id) => page.evaluate((id) => window.__seen[id], id);

export default [
  {
    name: "a new card goes from to-do through running, with its live tool, to done with the rendered result",
    needs: CARDS,
    settings: BASE,
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      await page.locator(".board").waitFor();
      // A first card keeps the second waiting in to-do for a while, through its dependency.
      const first = await createCardInUi(page, { prompt: "@@FAKE:tool:Grep:TODO@@ @@FAKE:sleep:3@@", title: "선행 작업" });
      await page.click('[data-action="new-card"]');
      await page.fill('textarea[name="prompt"]', "@@FAKE:sleep:1@@ @@FAKE:tool:Read:src/main.cpp@@ @@FAKE:sleep:3@@ @@FAKE:result:## 결과 요약\\n- **모두 통과**\\n- 파일 `main.cpp`@@");
      await page.fill('input[name="title"]', "테스트 돌리기");
      await page.selectOption('select[name="depends_on"]', String(first));
      await shot(page, "new-card");
      const created = page.waitForResponse((r) => r.url().endsWith("/api/cards") && r.request().method() === "POST");
      await page.press('textarea[name="prompt"]', "Control+Enter");
      const id = (await (await created).json()).id;
      await tile(page, id).waitFor();
      await watchColumns(page, id);

      await waitForStatus(page, id, "todo", 5000);
      assert((await tile(page, id).textContent()).includes(`#${first}`), "the waiting card names the card it waits for");
      await waitForStatus(page, first, "running");
      await page.locator(`.tile[data-id="${first}"] .live-tool`, { hasText: "Grep" }).waitFor();

      await waitForStatus(page, id, "running", 15000);
      const live = page.locator(`.tile[data-id="${id}"] .live-tool`, { hasText: "Read" });
      await live.waitFor();
      assert((await live.textContent()).includes("main.cpp"), "the running tile shows the tool's target");
      await shot(page, "board-running");

      await waitForStatus(page, id, "done", 20000);
      const seen = await columnsSeen(page, id);
      assert(JSON.stringify(seen) === JSON.stringify(["todo", "running", "done"]), `columns seen: ${JSON.stringify(seen)}`);
      assert((await tile(page, id).textContent()).includes("$0.01"), "the done tile shows the run's cost");

      await tile(page, id).click();
      const md = page.locator(".detail .md").first();
      await md.locator("h2", { hasText: "결과 요약" }).waitFor();
      assert((await md.locator("strong").textContent()) === "모두 통과", "Markdown is rendered");
      assert((await md.locator("code").textContent()) === "main.cpp", "inline code is rendered");
      await shot(page, "card-detail-done");
      expectNoErrors(errors);
      await context.close();
    },
  },
  {
    name: "a multiple-choice question is answered with one click and the card resumes to done",
    needs: [...CARDS, "POST /api/cards/0/answer"],
    settings: BASE,
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      const id = await createCardInUi(page, { prompt: "@@FAKE:choice@@", title: "언어 고르기" });
      await waitForStatus(page, id, "review", 15000);
      assert((await tile(page, id).textContent()).includes("언어는?"), "the review tile shows the question");
      await tile(page, id).click();
      const rust = page.locator(".options .opt", { hasText: "Rust" });
      await rust.waitFor();
      await shot(page, "card-detail-question");
      const sent = page.waitForRequest((r) => r.url().endsWith(`/api/cards/${id}/answer`));
      await rust.click();
      const body = JSON.parse((await sent).postData());
      assert(body.text === "Rust", `the choice is the answer: ${JSON.stringify(body)}`);
      await page.locator(`.detail[data-status="done"]`).waitFor({ timeout: 20000 });
      await page.locator(".detail .md", { hasText: "작업을 마쳤습니다." }).waitFor();
      expectNoErrors(errors);
      await context.close();
    },
  },
  {
    name: "a running card is stopped and then continued, keeping what is typed across polls",
    needs: [...CARDS, "POST /api/cards/0/stop", "POST /api/cards/0/answer"],
    settings: BASE,
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      const id = await createCardInUi(page, { prompt: "@@FAKE:tool:Bash:sleep 100 && make test@@ @@FAKE:hang@@", title: "멈출 작업" });
      await waitForStatus(page, id, "running", 15000);
      await tile(page, id).click();
      await page.locator(".livebox .live-now", { hasText: "Bash" }).waitFor();
      await shot(page, "card-detail-running");
      await page.click('[data-action="stop"]');
      await page.locator('.detail[data-status="review"]').waitFor();
      await page.locator(".qblock", { hasText: "[사용자가 정지했습니다. 이어서 지시하거나 그냥 닫으세요.]" }).waitFor();

      // Typing while the board polls: the text, the caret and the focus stay.
      const box = page.locator('.qblock textarea');
      await box.click();
      await box.pressSequentially("마저 끝내", { delay: 30 });
      await page.waitForTimeout(4500);
      await box.pressSequentially("줘", { delay: 30 });
      assert((await box.inputValue()) === "마저 끝내줘", `the answer box kept its text: ${await box.inputValue()}`);
      assert(await box.evaluate((el) => el === document.activeElement), "the answer box kept the focus");

      const sent = page.waitForRequest((r) => r.url().endsWith(`/api/cards/${id}/answer`));
      await box.press("Control+Enter");
      assert(JSON.parse((await sent).postData()).text === "마저 끝내줘", "the typed answer is sent");
      await page.locator('.detail[data-status="done"]').waitFor({ timeout: 20000 });
      expectNoErrors(errors);
      await context.close();
    },
  },
  {
    name: "to-do and backlog cards move by drag and by keyboard",
    needs: [...CARDS, "POST /api/cards/0/move"],
    settings: BASE,
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      const blocker = await createCardInUi(page, { prompt: "@@FAKE:hang@@", title: "오래 걸리는 일" });
      await page.click('[data-action="new-card"]');
      await page.fill('textarea[name="prompt"]', "기다리는 일");
      await page.selectOption('select[name="depends_on"]', String(blocker));
      const created = page.waitForResponse((r) => r.url().endsWith("/api/cards") && r.request().method() === "POST");
      await page.press('textarea[name="prompt"]', "Control+Enter");
      const id = (await (await created).json()).id;
      await waitForStatus(page, id, "todo");

      await tile(page, id).dragTo(page.locator(".col-backlog .col-body"));
      await waitForStatus(page, id, "backlog");
      assert((await server.get(`/api/cards/${id}`)).json.status === "backlog", "the server holds the move");

      await tile(page, id).focus();
      await page.keyboard.press("Shift+ArrowRight");
      await waitForStatus(page, id, "todo");
      assert(await tile(page, id).evaluate((el) => el === document.activeElement), "the moved card keeps the focus");
      await page.waitForFunction(async (id) => (await (await fetch(`/api/cards/${id}`)).json()).status === "todo", id);

      // A running card cannot be dragged into the backlog.
      await waitForStatus(page, blocker, "running");
      assert((await tile(page, blocker).getAttribute("draggable")) === "false", "a running card is not draggable");
      expectNoErrors(errors);
      await context.close();
    },
  },
  {
    name: "the board works on a phone: one column at a time, full-screen card",
    needs: [...CARDS],
    settings: BASE,
    async run({ browser, server }) {
      // Cards of several states, made through the API so the phone only looks.
      const mk = async (prompt, title) => (await server.post("/api/cards", { prompt, title })).json.id;
      const ask = await mk("@@FAKE:ask:배포 전에 스테이징에서 한 번 더 확인할까요?@@", "배포 준비");
      const run = await mk("@@FAKE:tool:Edit:app/server.cpp@@ @@FAKE:hang@@", "서버 고치기");
      await mk("@@FAKE:result:문서를 정리했습니다.@@", "문서 정리");
      const { page, errors, context } = await openPage(browser, server, { viewport: { width: 390, height: 844 } });
      await page.goto(server.url + "/");
      await waitForStatus(page, ask, "review", 15000, "attached");
      await waitForStatus(page, run, "running", 15000, "attached");
      await page.locator(".tab-on", { hasText: "검토" }).waitFor();
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert(overflow <= 0, `the page does not scroll sideways (${overflow}px)`);
      await shot(page, "phone-board");
      await page.locator(".tab", { hasText: "실행 중" }).click();
      await page.locator(`.tile[data-id="${run}"] .live-tool`, { hasText: "Edit" }).waitFor();
      await shot(page, "phone-running");
      await page.locator(".tab", { hasText: "검토" }).click();
      await tile(page, ask).click();
      const sheet = page.locator(".sheet");
      await sheet.waitFor();
      const box = await sheet.boundingBox();
      assert(box.width >= 389 && box.height >= 843, `the card opens full screen: ${JSON.stringify(box)}`);
      await shot(page, "phone-card");
      await page.goBack();
      await page.locator(".sheet").waitFor({ state: "detached" });
      expectNoErrors(errors);
      await context.close();
    },
  },
];
