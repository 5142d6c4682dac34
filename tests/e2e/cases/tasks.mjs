import { assert, expectNoErrors, openPage, shot, tile, waitForStatus } from "../lib.mjs";

export default [
  {
    name: "tasks and categories: create, colour, filter the board, complete, and see the timeline",
    needs: ["GET /api/cards", "GET /api/tasks", "GET /api/categories", "GET /api/timeline"],
    settings: { acct_confirmed: true },
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      await page.click('button:has-text("일감")');
      const panel = page.locator(".panel");
      await panel.waitFor();

      await panel.locator('input[aria-label="새 분류 이름"]').fill("디자인");
      await panel.locator(".swatch").nth(2).click();
      await panel.locator('.inline-form button[type="submit"]').click();
      await panel.locator(".cat", { hasText: "디자인" }).waitFor();
      const cats = (await server.get("/api/categories")).json;
      assert(cats.length === 1 && cats[0].color === "#3fb950", `the chosen colour is kept: ${JSON.stringify(cats)}`);

      await panel.locator('input[aria-label="새 일감 제목"]').fill("첫 화면 다듬기");
      await panel.locator('select[aria-label="분류"]').selectOption({ label: "디자인" });
      await panel.locator('.stack-form button[type="submit"]').click();
      const task = panel.locator(".task", { hasText: "첫 화면 다듬기" });
      await task.waitFor();

      // A card made from the task's row belongs to it; another card does not.
      await task.locator('button[aria-label="새 카드"]').click();
      await page.fill('textarea[name="prompt"]', "로고 위치를 정리해줘");
      assert((await page.locator('select[name="task_id"]').inputValue()) !== "0", "the form starts on the task");
      const created = page.waitForResponse((r) => r.url().endsWith("/api/cards") && r.request().method() === "POST");
      await page.press('textarea[name="prompt"]', "Control+Enter");
      const mine = (await (await created).json()).id;
      const other = (await server.post("/api/cards", { prompt: "다른 일", title: "다른 일" })).json.id;
      await waitForStatus(page, mine, "done");
      await waitForStatus(page, other, "done");
      assert((await tile(page, mine).textContent()).includes("첫 화면 다듬기"), "the tile names its task");

      await task.locator(".task-title").click();
      await page.locator(`.tile[data-id="${other}"]`).waitFor({ state: "detached" });
      assert((await tile(page, mine).count()) === 1, "the task's card stays while filtering");
      await page.locator(".chip-filter", { hasText: "첫 화면 다듬기" }).waitFor();
      await shot(page, "tasks-panel");
      await page.locator(".chip-filter").click();
      await tile(page, other).waitFor();

      await page.goto(server.url + "/#/timeline");
      await page.locator(".tl-task", { hasText: "첫 화면 다듬기" }).waitFor();
      assert((await page.locator(".tl-card", { hasText: `#${mine}` }).count()) === 1, "the timeline shows the task's card");
      await shot(page, "timeline");
      await page.keyboard.press("Escape");

      await page.locator(".panel").waitFor();
      await task.locator("button", { hasText: "완료" }).click();
      await task.waitFor({ state: "detached" });
      const active = (await server.get("/api/tasks")).json;
      assert(active.length === 0, "the completed task left the active list");
      expectNoErrors(errors);
      await context.close();
    },
  },
];
