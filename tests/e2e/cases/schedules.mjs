import fs from "node:fs";
import path from "node:path";
import { assert, expectNoErrors, openPage, shot, waitFor } from "../lib.mjs";

// The ready block the fake CLI prints (after writing its first report); `\@` keeps its
// markers inside the directive.
const READY = "@@FAKE:tool:Write:out/보고.html@@ @@FAKE:result:`out/보고.html` 을 만들었습니다. 준비되었습니다!\\n\\@\\@READY_PROMPT\\@\\@\\n매주 out/보고.md 를 쓴다\\n\\@\\@END_READY\\@\\@ @@";

export default [
  {
    name: "schedules: create one, hold its set-up dialogue as a card, see it ready and on the calendar, and by day on a phone",
    needs: ["GET /api/schedules", "GET /api/schedules/calendar", "GET /api/schedules/upcoming", "POST /api/schedules"],
    settings: { acct_confirmed: true },
    prepare: ({ work }) => {
      fs.mkdirSync(path.join(work, "out"), { recursive: true });
      fs.writeFileSync(path.join(work, "out", "보고.html"), "<!doctype html><meta charset=utf-8><h1>주간 보고</h1>");
    },
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      await page.click('button[data-action="schedules"]');
      const form = page.locator(".sched-form");
      await form.waitFor();
      await form.locator('input[name="sched-title"]').fill("주간 보고");
      await form.locator('textarea[name="sched-prompt"]').fill("보고서를 써라 @@FAKE:ask:어느 폴더에 쓸까요?@@");
      await form.locator('select[name="sched-kind"]').selectOption("weekly");
      await form.locator('input[name="sched-day-2"]').check();
      await form.locator('input[name="sched-time"]').fill("18:30");
      await form.locator('button[data-action="sched-create"]').click();

      const row = page.locator(".sched", { hasText: "주간 보고" });
      await row.waitFor();
      assert((await row.locator(".badge", { hasText: "설정 중" }).count()) === 1, "a new schedule is in set-up");
      assert((await row.textContent()).includes("매주 월, 수 18:30"), `the row says when it fires: ${await row.textContent()}`);
      const [sched] = (await server.get("/api/schedules")).json;
      assert(sched.kind === "weekly" && sched.value === "0,2:18:30", `the form's value: ${JSON.stringify(sched)}`);

      // The set-up dialogue is a card: its question shows once the card is opened from the row.
      const link = row.locator(".link-card");
      await link.waitFor({ timeout: 20000 });
      await waitFor(async () => (await link.textContent()).includes("검토"), "the set-up card asks", 20000);
      await shot(page, "schedules");
      await row.locator('button[data-action="sched-open-setup"]').click();
      await page.locator(".sheet", { hasText: "어느 폴더에 쓸까요?" }).waitFor();
      const cardId = (await server.get("/api/schedules")).json[0].last_card.id;
      const answered = await server.post(`/api/cards/${cardId}/answer`, { text: "out 폴더 " + READY });
      assert(answered.status === 200, "the answer is taken");
      await waitFor(async () => (await server.get("/api/schedules")).json[0].ready === 1, "the schedule is armed", 20000);

      await page.goto(server.url + "/#/schedules");
      await page.locator(".sched .badge", { hasText: "준비됨" }).waitFor({ timeout: 10000 });
      await page.click('button[data-tab="calendar"]');
      await page.locator(".cal-grid .cal-card", { hasText: `#${cardId}` }).waitFor();
      const art = page.locator(".cal-grid .cal-art", { hasText: "보고.html" });
      await art.waitFor();
      const href = await art.getAttribute("href");
      assert(decodeURIComponent(decodeURIComponent(href.split("path=")[1])).endsWith("/out/보고.html"), `the run links its report: ${href}`);
      assert((await server.get(href)).status === 200, "the report opens in the file view");
      assert((await page.locator(".cal-grid .cal-future").count()) > 0, "future runs show on the calendar");
      await shot(page, "schedules-calendar");
      expectNoErrors(errors);
      await context.close();

      const phone = await openPage(browser, server, { viewport: { width: 390, height: 844 } });
      await phone.page.goto(server.url + "/#/schedules");
      await phone.page.click('button[data-tab="calendar"]');
      const list = phone.page.locator(".cal-list");
      await list.locator(".cal-card", { hasText: `#${cardId}` }).waitFor();
      assert(!(await phone.page.locator(".cal-grid").isVisible()), "a phone shows the runs as a list by day");
      await shot(phone.page, "phone-schedules-calendar");
      expectNoErrors(phone.errors);
      await phone.context.close();
    },
  },
];
