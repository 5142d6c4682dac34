// What a new user meets on the board: tile previews that keep every character, typed text
// that survives the card moving on, the English page, a parked card after a restart,
// the phone's timeline, keys, filters in the address and notifications.
import { assert, expectNoErrors, openPage, shot, sleep, tile, waitFor, waitForStatus } from "../lib.mjs";

const CARDS = ["GET /api/cards", "GET /api/events"];
const BASE = { acct_confirmed: true };
const mk = async (server, body) => {
  const r = await server.post("/api/cards", typeof body === "string" ? { prompt: body } : body);
  assert(typeof r.json?.id === "number", `card creation answered ${r.text}`);
  return r.json.id;
};
const fakeResult = (text) => `@@FAKE:result:${text.replace(/@/g, "\\@")}@@`;

// A result's first line → what its tile shows: markup that wraps words goes, every
// character of the text itself stays.
const PREVIEWS = [
  ["`my_module.py`를 고쳤습니다", "my_module.py를 고쳤습니다"],
  ["my_module.py와 snake_case_name 정리", "my_module.py와 snake_case_name 정리"],
  ["@@END_VAULT@@ 표시를 찾았습니다", "@@END_VAULT@@ 표시를 찾았습니다"],
  ["__init__.py 추가", "__init__.py 추가"],
  ["## **굵게** 그리고 _기울임_.", "굵게 그리고 기울임."],
  ["2*3*4 = 24", "2*3*4 = 24"],
];

export default [
  {
    name: "at every common window width the board fits: nothing scrolls the page sideways",
    needs: [...CARDS],
    settings: BASE,
    async run({ browser, server }) {
      for (const width of [800, 1024, 1280, 1440]) {
        const { page, errors, context } = await openPage(browser, server, { viewport: { width, height: 800 } });
        await page.goto(server.url + "/");
        await page.locator(".top-actions").waitFor();
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert(overflow <= 0, `at ${width} px the page scrolls sideways by ${overflow} px`);
        expectNoErrors(errors);
        await context.close();
      }
    },
  },
  {
    name: "tile previews keep underscores, stars and markers",
    needs: CARDS,
    settings: BASE,
    async run({ browser, server }) {
      const ids = [];
      for (const [src] of PREVIEWS) ids.push(await mk(server, { prompt: fakeResult(src), title: src.slice(0, 20) }));
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      for (const id of ids) await waitForStatus(page, id, "done", 20000);
      const seen = [];
      for (const [i, id] of ids.entries()) seen.push([PREVIEWS[i][1], (await tile(page, id).locator(".tile-result").textContent()).trim()]);
      const wrong = seen.filter(([want, got]) => want !== got);
      assert(wrong.length === 0, `tile previews: ${JSON.stringify(wrong)}`);
      await shot(page, "board-previews");
      expectNoErrors(errors);
      await context.close();
    },
  },
  {
    name: "a draft survives the run's end, and an answer from elsewhere keeps the text and says so",
    needs: [...CARDS, "POST /api/cards/0/answer", "POST /api/cards/0/chat"],
    settings: BASE,
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      const run = await mk(server, "@@FAKE:tool:Bash:make@@ @@FAKE:sleep:4@@");
      await page.goto(server.url + `/#/card/${run}`);
      await page.locator('.detail[data-status="running"]').waitFor({ timeout: 15000 });
      const queue = page.locator(".queue textarea");
      await queue.fill("테스트도 추가해 줘\n그리고 문서도");
      await page.locator('.detail[data-status="done"]').waitFor({ timeout: 20000 });
      const next = page.locator(".answer textarea");
      assert((await next.inputValue()) === "테스트도 추가해 줘\n그리고 문서도", `the continue box holds the draft: ${JSON.stringify(await next.inputValue())}`);
      await shot(page, "card-draft-carried");

      // The same card asks; this tab types an answer, and another client answers first.
      const ask = await mk(server, "@@FAKE:ask:어느 쪽으로 갈까요?@@");
      await page.goto(server.url + `/#/card/${ask}`);
      await page.locator('.detail[data-status="review"]').waitFor({ timeout: 15000 });
      await page.locator(".qblock textarea").fill("왼쪽으로");
      const r = await server.post(`/api/cards/${ask}/answer`, { text: "@@FAKE:sleep:4@@ 오른쪽", model: "", perm: "", effort: "" });
      assert(r.status === 200, `the other answer: ${r.text}`);
      await page.locator('[data-notice="answered-elsewhere"]').waitFor({ timeout: 10000 });
      // Running again, or already done: the box the card shows now holds the typed text.
      const kept = page.locator(".queue textarea, .answer textarea").first();
      await waitFor(async () => (await kept.inputValue().catch(() => "")) === "왼쪽으로", "the typed answer kept in the card's box");
      await shot(page, "card-answered-elsewhere");
      expectNoErrors(errors);
      await context.close();
    },
  },
  {
    name: "the English page shows the server's Korean texts in English and unknown ones as they are",
    needs: [...CARDS, "POST /api/cards/0/stop", "POST /api/cards/0/depends", "POST /api/cards/0/move"],
    settings: { ...BASE, language: "en" },
    async run({ browser, server }) {
      const a = await mk(server, { prompt: "첫째", title: "first" });
      await server.post(`/api/cards/${a}/move`, { status: "backlog" });
      const b = await mk(server, { prompt: "둘째", title: "second", depends_on: a });
      await server.post(`/api/cards/${b}/move`, { status: "backlog" });
      const run = await mk(server, { prompt: "@@FAKE:hang@@", title: "long run" });
      // The refusal answers 400, which the browser reports on its console.
      const { page, errors, context } = await openPage(browser, server, { ignore: [/status of 400/] });
      await page.goto(server.url + `/#/card/${a}`);
      await page.locator('.detail[data-status="backlog"]').waitFor();
      // Making the first wait on the second closes a cycle: the server refuses in Korean.
      const refused = page.waitForResponse((r) => r.url().endsWith(`/api/cards/${a}/depends`));
      await page.locator(".links select").first().selectOption(String(b));
      const body = await (await refused).json();
      assert(/^의존 관계가 순환합니다/.test(body.error ?? body.reason ?? ""), `the server's own text: ${JSON.stringify(body)}`);
      await page.locator(".toast", { hasText: "The dependencies form a cycle" }).waitFor();
      assert((await page.locator(".toast", { hasText: "순환" }).count()) === 0, "no Korean in the toast");

      await page.goto(server.url + `/#/card/${run}`);
      await page.locator('.detail[data-status="running"]').waitFor({ timeout: 15000 });
      await page.click('[data-action="stop"]');
      await page.locator(".qblock", { hasText: "[Stopped by you. Tell it how to go on, or just close the card.]" }).waitFor();
      await shot(page, "english-stopped");
      expectNoErrors(errors);
      await context.close();
    },
  },
  {
    name: "a parked card becomes a task of its own folder at the next start, and a card waiting on it can let go",
    needs: [...CARDS, "GET /api/tasks", "POST /api/cards/0/move", "POST /api/cards/0/depends"],
    settings: BASE,
    async run({ browser, server }) {
      const parked = await mk(server, { prompt: "나중에 할 일", title: "나중에 정리" });
      await server.post(`/api/cards/${parked}/move`, { status: "backlog" });
      const waits = await mk(server, { prompt: "이어서 할 일", title: "기다리는 카드", depends_on: parked });
      await server.restart();

      const tasks = (await server.get("/api/tasks")).json;
      assert(tasks.some((x) => x.title === "나중에 정리"), `the task is in the card's folder: ${JSON.stringify(tasks)}`);
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      await page.locator('button:has-text("일감")').first().click();
      await page.locator(".panel .task-title", { hasText: "나중에 정리" }).waitFor();
      const gone = tile(page, waits).locator(".tile-dep-gone");
      await gone.waitFor();
      assert((await gone.textContent()).includes(`#${parked}`), "the tile names the dependency that is gone");
      await shot(page, "parked-dependency-gone");
      await gone.locator('[data-action="clear-dep"]').click();
      await waitForStatus(page, waits, "done", 20000);
      expectNoErrors(errors);
      await context.close();
    },
  },
  {
    name: "on a phone the timeline opens on today",
    needs: ["GET /api/timeline", "POST /api/tasks"],
    settings: BASE,
    async run({ browser, server }) {
      const task = await server.post("/api/tasks", { title: "화면 다듬기" });
      const taskId = task.json?.id ?? task.json?.task?.id;
      assert(taskId, `task creation answered ${task.text}`);
      await mk(server, { prompt: "오늘 할 일", title: "오늘 카드", task_id: taskId });
      const { page, errors, context } = await openPage(browser, server, { viewport: { width: 390, height: 844 } });
      await page.goto(server.url + "/#/timeline");
      await page.locator(".seg .btn", { hasText: "14" }).click();
      const today = page.locator("thead th.tl-today");
      await today.waitFor();
      await page.locator(".tl-card").first().waitFor();
      await sleep(200);
      const seen = await page.evaluate(() => {
        const box = document.querySelector(".tl-scroll").getBoundingClientRect();
        const th = document.querySelector("thead th.tl-today").getBoundingClientRect();
        return { left: th.left, right: th.right, boxLeft: box.left, boxRight: box.right };
      });
      assert(seen.right <= seen.boxRight + 1 && seen.left >= seen.boxLeft - 1, `today's column is in view: ${JSON.stringify(seen)}`);
      await shot(page, "phone-timeline");
      expectNoErrors(errors);
      await context.close();
    },
  },
  {
    name: "keys move between cards and act in an open card, never while typing; the filter stays in the address",
    needs: [...CARDS, "POST /api/cards/0/answer"],
    settings: BASE,
    async run({ browser, server }) {
      const a = await mk(server, { prompt: "@@FAKE:result:하나@@", title: "하나", model: "haiku" });
      const b = await mk(server, { prompt: "@@FAKE:result:둘@@", title: "둘", model: "opus" });
      const q = await mk(server, { prompt: "@@FAKE:choice@@", title: "고르기" });
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      await waitForStatus(page, q, "review", 15000);
      await waitForStatus(page, a, "done", 15000);
      await waitForStatus(page, b, "done", 15000);

      // Typing j in the search box types it.
      await page.locator(".search input").click();
      await page.keyboard.type("j");
      assert((await page.locator(".search input").inputValue()) === "j", "a key typed in a field is text");
      await page.locator(".search input").fill("");
      await page.locator("body").click({ position: { x: 5, y: 880 } });

      const focused = () => page.evaluate(() => Number(document.activeElement?.getAttribute("data-id") || 0));
      await page.keyboard.press("j");
      const first = await focused();
      assert(first > 0, "j puts the focus on a card");
      await page.keyboard.press("l");
      const right = await focused();
      assert(right > 0 && right !== first, "l moves to a card of the next column");
      await page.keyboard.press("?");
      await page.locator(".keys").waitFor();
      await shot(page, "keys-help");
      await page.keyboard.press("?");
      await page.locator(".keys").waitFor({ state: "detached" });

      // The question card: the choices and a link to type instead; "a" opens the box.
      await tile(page, q).focus();
      await page.keyboard.press("Enter");
      await page.locator('.detail[data-status="review"] .options .opt').first().waitFor();
      assert((await page.locator(".qblock textarea").count()) === 0, "choices show no second way to send");
      assert((await page.locator("text=선택 보내기").count()) === 0, "no send-choices button for a single choice");
      await page.keyboard.press("a");
      const box = page.locator(".qblock textarea");
      await box.waitFor();
      await waitFor(() => box.evaluate((el) => el === document.activeElement), "the answer box takes the focus");
      await page.keyboard.type("d");
      assert((await box.inputValue()) === "d", "d typed in the answer box marks nothing done");
      assert((await server.get(`/api/cards/${q}`)).json.status === "review", "the card is still in review");
      await page.keyboard.press("Escape");

      // A filter by model survives a reload, through the address.
      await page.goto(server.url + "/");
      await page.locator(".filters > summary").click();
      await page.locator('select[name="filter-model"]').selectOption("haiku");
      await tile(page, b).waitFor({ state: "detached" });
      assert(new URL(page.url()).search === "?model=haiku", `the address keeps the filter: ${page.url()}`);
      await page.reload();
      await tile(page, a).waitFor();
      assert((await tile(page, b).count()) === 0 && (await tile(page, q).count()) === 0, "after a reload the filter still applies");
      expectNoErrors(errors);
      await context.close();
    },
  },
  {
    name: "notifications are asked for from Settings only, tell of a card in review and open it",
    needs: CARDS,
    settings: BASE,
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      // A stand-in for the browser's notifications that records what the page does.
      await page.addInitScript(() => {
        const log = (window.__notify = { asked: 0, shown: [] });
        class N {
          static permission = "default";
          static async requestPermission() {
            log.asked++;
            N.permission = "granted";
            return "granted";
          }
          constructor(title, opts) {
            this.title = title;
            this.opts = opts;
            log.shown.push({ title, body: opts?.body });
            (log.objs = log.objs || []).push(this);
          }
          close() {}
        }
        window.Notification = N;
      });
      await page.goto(server.url + "/");
      await page.locator(".board").waitFor();
      await sleep(500);
      assert((await page.evaluate(() => window.__notify.asked)) === 0, "nothing is asked on load");
      await page.click('button[aria-label="설정"]');
      await page.locator('input[name="notify"]').check();
      await waitFor(() => page.evaluate(() => window.__notify.asked === 1), "the permission is asked once, on the click");
      await shot(page, "settings-notifications");
      await page.keyboard.press("Escape");

      const id = await mk(server, { prompt: "@@FAKE:ask:배포할까요?@@", title: "배포" });
      await waitForStatus(page, id, "review", 15000);
      await waitFor(() => page.evaluate(() => window.__notify.shown.length > 0), "a notification");
      const shown = await page.evaluate(() => window.__notify.shown);
      assert(shown.some((n) => n.title === `#${id} 배포`), `the notification names the card: ${JSON.stringify(shown)}`);
      assert((await page.locator('link[rel="icon"]').getAttribute("data-waiting")) === "1", "the icon counts the waiting card");
      await page.evaluate((title) => window.__notify.objs.find((n) => n.title === title).onclick(), `#${id} 배포`);
      await page.locator(`.detail[data-status="review"]`).waitFor();
      assert(page.url().endsWith(`#/card/${id}`), `the click opens the card: ${page.url()}`);
      expectNoErrors(errors);
      await context.close();
    },
  },
];
