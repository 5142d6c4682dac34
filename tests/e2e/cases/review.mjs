import { assert, createCardInUi, expectNoErrors, openPage, shot, tile, waitForStatus } from "../lib.mjs";

const BASE = { acct_confirmed: true };

async function confirmDialog(page) {
  const dlg = page.locator(".confirm");
  await dlg.waitFor();
  await dlg.locator("button", { hasText: "확인" }).click();
  await dlg.waitFor({ state: "detached" });
}

export default [
  {
    name: "a failed card is retried; a done card is compacted back to review, then removed",
    needs: ["GET /api/cards", "GET /api/events", "POST /api/cards/0/answer", "POST /api/cards/0/compact", "POST /api/cards/0/remove"],
    settings: BASE,
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      const id = await createCardInUi(page, { prompt: "@@FAKE:crash@@", title: "넘어지는 일" });
      await waitForStatus(page, id, "error", 15000);
      assert((await tile(page, id).locator(".tile-result").textContent()).includes("[중단]"), "the error tile shows the reason");
      await tile(page, id).click();
      await page.locator(".detail .md-error", { hasText: "[중단] 작업이 비정상 종료됐습니다." }).waitFor();
      await shot(page, "card-detail-error");
      await page.click('[data-action="retry"]');
      await page.locator('.detail[data-status="done"]').waitFor({ timeout: 20000 });

      await page.click('button:has-text("대화 압축")');
      await confirmDialog(page);
      await page.locator('.detail[data-status="review"]').waitFor({ timeout: 20000 });
      await page.locator(".detail .md", { hasText: "대화를 압축했습니다" }).waitFor();
      await page.locator(".qblock", { hasText: "압축이 끝났습니다." }).waitFor();

      // Answering the compaction's question finishes the card; then it leaves the board.
      await page.fill(".qblock textarea", "고마워, 여기까지");
      await page.click('[data-action="send-answer"]');
      await page.locator('.detail[data-status="done"]').waitFor({ timeout: 20000 });
      await page.click('button:has-text("보드에서 지우기")');
      await confirmDialog(page);
      await page.locator(".sheet").waitFor({ state: "detached" });
      await tile(page, id).waitFor({ state: "detached" });
      expectNoErrors(errors);
      await context.close();
    },
  },
  {
    name: "the done column is cleared after a confirmation; purge deletes any card",
    needs: ["GET /api/cards", "POST /api/cards/clear-done", "POST /api/cards/0/purge"],
    settings: BASE,
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      const a = (await server.post("/api/cards", { prompt: "하나" })).json.id;
      const b = (await server.post("/api/cards", { prompt: "@@FAKE:hang@@", title: "계속 도는 일" })).json.id;
      await waitForStatus(page, a, "done", 15000);
      await waitForStatus(page, b, "running", 15000);
      await page.locator(".col-done .col-head button").click();
      await page.locator(".confirm", { hasText: "완료된 카드를 모두 보드에서 지웁니다" }).waitFor();
      await page.locator(".confirm button", { hasText: "취소" }).click();
      assert((await tile(page, a).count()) === 1, "cancelling keeps the done column");
      await page.locator(".col-done .col-head button").click();
      await confirmDialog(page);
      await tile(page, a).waitFor({ state: "detached" });

      await tile(page, b).click();
      await page.click('button:has-text("완전히 삭제")');
      await page.locator(".confirm", { hasText: "되돌릴 수 없습니다" }).waitFor();
      await confirmDialog(page);
      await tile(page, b).waitFor({ state: "detached" });
      assert((await server.get("/api/cards")).json.length === 0, "the server holds no card");
      expectNoErrors(errors);
      await context.close();
    },
  },
  {
    name: "a protected-file operation waits for [적용] and the card then finishes",
    needs: ["GET /api/cards", "POST /api/cards/0/apply-fs"],
    // The protected-file operation is not in the server yet.
    unbuilt: ["POST /api/cards/0/apply-fs"],
    settings: BASE,
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      const id = await createCardInUi(page, { prompt: "@@FAKE:apply@@", title: "에이전트 파일 정리" });
      await waitForStatus(page, id, "review", 15000);
      await tile(page, id).click();
      const apply = page.locator(".qblock button", { hasText: "적용" });
      await apply.waitFor();
      const res = page.waitForResponse((r) => r.url().endsWith(`/api/cards/${id}/apply-fs`));
      await apply.click();
      const body = await (await res).json();
      assert(Array.isArray(body.results), `apply answers its results: ${JSON.stringify(body)}`);
      await page.locator(".results li").first().waitFor();
      expectNoErrors(errors);
      await context.close();
    },
  },
];
