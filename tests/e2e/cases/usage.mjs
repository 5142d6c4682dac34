import { assert, expectNoErrors, openPage, shot } from "../lib.mjs";
import { writeUsageTree } from "../fixtures/transcripts.mjs";

// Worked out from fixtures/transcripts.mjs by hand (dollars per million tokens:
// sonnet 3 / 15 / 0.3 / 3.75, haiku 0.8 / 4, opus 15 / 75):
//   A, day X: sonnet in 100+20, out 50+30, cache read 1000, cache write 200 (the two records of
//     msg_1 count once) = 1400; haiku (side) in 10, out 5 = 15. A = 1415 tokens, 7 messages
//     (user, 2 assistant, side user, side assistant, tool result, assistant), 1 tool call.
//     cost: (360 + 1200 + 300 + 750) / 1e6 + (8 + 20) / 1e6 = 0.002638
//   B, day X+1: opus in 1000, out 2000 = 3000 tokens, 2 messages, 2 tool calls, cost 0.165;
//     its record without a timestamp counts nowhere.
//   Both: 4415 tokens (input 1130, output 2085, cache 1200), $0.167638, 2 sessions,
//     2 projects, 9 messages, 3 tool calls; side share 15 / 4415 = 0.3 %.
let fx;

export default [
  {
    name: "usage panel: the totals, charts and heat map of a fixture tree, and a narrower range",
    needs: ["GET /api/usage", "GET /api/usage/heatmap"],
    settings: { acct_confirmed: true },
    prepare: ({ home, work }) => {
      fx = writeUsageTree(home, work);
    },
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      await page.click('button[aria-label="사용량"]');
      const stat = (n) => page.locator(`[data-stat="${n}"] .stat-value`);
      await page.locator('[data-stat="tokens"] .stat-value', { hasText: "4,415" }).waitFor();
      assert((await stat("cost").textContent()) === "$0.17", `cost: ${await stat("cost").textContent()}`);
      assert((await stat("sessions").textContent()) === "2", "two sessions");
      assert((await stat("messages").textContent()) === "9", `messages: ${await stat("messages").textContent()}`);
      const sub = async (n) => page.locator(`[data-stat="${n}"] .stat-sub`).textContent();
      assert((await sub("messages")) === "도구 호출 3회", `tool calls: ${await sub("messages")}`);
      assert((await sub("sessions")) === "프로젝트 2개", `projects: ${await sub("sessions")}`);
      assert((await page.locator('[data-stat="side"]').textContent()) === "서브에이전트 0.3%", "the sub-agents' share");

      const models = await page.locator(".bars").first().locator(".bar-label").allTextContents();
      assert(JSON.stringify(models) === JSON.stringify(["opus", "sonnet", "haiku"]), `models by tokens: ${models}`);
      const projects = await page.locator(".bars").nth(1).locator(".bar-label").allTextContents();
      // A project shows as the folder its id stands for: the working folder itself, or the id
      // read back as a path; the id stays in the tooltip.
      assert(JSON.stringify(projects) === JSON.stringify(["/home/u/beta", server.work]), `projects by tokens: ${projects}`);
      const ids = await page.locator(".bars").nth(1).locator("li").evaluateAll((els) => els.map((e) => e.getAttribute("title")));
      assert(JSON.stringify(ids) === JSON.stringify(["-home-u-beta", fx.projA]), `project ids in the tooltips: ${ids}`);
      const top = await page.locator(".tbl tbody tr td.num:last-child").allTextContents();
      assert(JSON.stringify(top) === JSON.stringify(["3,000", "1,415"]), `top sessions: ${top}`);

      // The heat map: day X is the lighter of the two active days, X+1 (UTC+9) the darker.
      const level = (d) => page.locator(`.heat-cell[data-date="${d}"]`).getAttribute("data-level");
      assert((await level(fx.X)) === "1" && (await level(fx.X1)) === "2", `heat levels ${await level(fx.X)} ${await level(fx.X1)}`);
      assert((await page.locator(".heat-cell").count()) === 371, "the heat map shows 371 days");
      await shot(page, "usage");

      await page.fill('input[name="from"]', fx.X);
      await page.fill('input[name="to"]', fx.X);
      await page.locator('[data-stat="tokens"] .stat-value', { hasText: "1,415" }).waitFor();
      assert((await stat("cost").textContent()) === "<$0.01", "a day of A alone costs under a cent");
      assert((await stat("messages").textContent()) === "7", "A's messages");

      // A day of the heat map narrows the range to it.
      await page.click(`.heat-cell[data-date="${fx.X1}"]`);
      await page.locator('[data-stat="tokens"] .stat-value', { hasText: "3,000" }).waitFor();
      assert((await page.inputValue('input[name="from"]')) === fx.X1, "the picked day is the range");
      expectNoErrors(errors);
      await context.close();

      const phone = await openPage(browser, server, { viewport: { width: 390, height: 844 } });
      await phone.page.goto(server.url + "/#/usage");
      await phone.page.locator('[data-stat="tokens"] .stat-value', { hasText: "4,415" }).waitFor();
      await shot(phone.page, "phone-usage");
      expectNoErrors(phone.errors);
      await phone.context.close();
    },
  },
];
