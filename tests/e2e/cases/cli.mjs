// The CLI from the page: a new user who is not logged in signs in from the first-start
// screen (the link, then the code the CLI asks for), a card that failed on the login
// offers the login button in place, and the Usage panel shows the plan limits.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { assert, expectNoErrors, openPage, shot, waitFor } from "../lib.mjs";

const LOGIN_URL = "https://claude.ai/oauth/authorize?code=true&state=e2e";
const NOT_LOGGED_IN = JSON.stringify({ loggedIn: false });

/** A mock of the vendor's usage endpoint on loopback; it ends with the test process. */
function usageMock(answer) {
  const seen = [];
  const srv = http.createServer((req, res) => {
    seen.push({ path: req.url, auth: req.headers.authorization });
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify(answer));
  });
  srv.listen(0, "127.0.0.1");
  srv.unref();
  return { srv, seen, base: () => `http://127.0.0.1:${srv.address().port}` };
}

function loginStarts(server) {
  return fs
    .readdirSync(server.fakeLog)
    .filter((f) => f.endsWith(".json"))
    .map((f) => JSON.parse(fs.readFileSync(path.join(server.fakeLog, f), "utf8")))
    .filter((s) => s.argv?.[0] === "auth" && s.argv?.[1] === "login");
}

let mock;

export default [
  {
    name: "first start without a login: the login button, its link, the code field, then logged in",
    needs: ["GET /api/preflight", "POST /api/claude-login", "GET /api/login-url", "POST /api/claude-login-code"],
    settings: {},
    prepare: () => ({ env: { FAKE_CLAUDE_AUTH_STATUS: NOT_LOGGED_IN, FAKE_CLAUDE_LOGIN_URL: LOGIN_URL } }),
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      const status = page.locator('.welcome-box [data-test="cli-status"]');
      await status.waitFor();
      const text = await status.textContent();
      assert(text.includes("claude CLI 설치됨") && text.includes("2.1.353"), `the CLI line: ${text}`);
      assert(text.includes("claude에 로그인되어 있지 않습니다."), `the login line: ${text}`);
      await page.click('.welcome-box [data-action="cli-login"]');
      const link = page.locator('[data-action="cli-login-link"]');
      await link.waitFor();
      assert((await link.getAttribute("href")) === LOGIN_URL, `the link opens the address alone: ${await link.getAttribute("href")}`);
      const code = page.locator('input[name="login_code"]');
      await code.waitFor();
      await shot(page, "cli-login-code");
      await code.fill("e2e-code-7");
      await page.click('[data-action="cli-login-code"]');
      // (The runner's probe of the needed routes starts a login of its own before the page.)
      await waitFor(() => loginStarts(server).some((s) => s.login_code === "e2e-code-7"), "the code reached the CLI's input");
      await status.locator("text=로그인됨").waitFor({ timeout: 15000 });
      assert((await status.locator('[data-action="cli-login"]').count()) === 0, "the login button is gone once logged in");
      await shot(page, "cli-logged-in");
      expectNoErrors(errors);
      await context.close();
    },
  },
  {
    name: "a card that failed on the login offers the login button in place",
    needs: ["POST /api/cards", "POST /api/claude-login", "GET /api/login-url"],
    settings: { acct_confirmed: true },
    prepare: () => ({ env: { FAKE_CLAUDE_LOGIN_URL: LOGIN_URL } }),
    async run({ browser, server }) {
      const r = await server.post("/api/cards", { prompt: "@@FAKE:auth@@ 고쳐줘" });
      const id = r.json.id;
      await waitFor(async () => (await server.get(`/api/cards/${id}`)).json?.status === "error", "the card failed", 20000);
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + `/#/card/${id}`);
      await page.locator('.detail[data-status="error"]').waitFor();
      const button = page.locator('.detail [data-action="cli-login"]');
      await button.waitFor();
      assert((await button.textContent()).includes("🔓 다시 로그인"), `the button the text names: ${await button.textContent()}`);
      await button.click();
      await page.locator('.detail input[name="login_code"]').waitFor();
      await shot(page, "card-relogin");
      expectNoErrors(errors);
      await context.close();
    },
  },
  {
    name: "usage panel: the plan limits as bars with the time to reset",
    needs: ["GET /api/limits", "GET /api/usage"],
    settings: { acct_confirmed: true },
    prepare: ({ home }) => {
      const soon = new Date(Date.now() + (2 * 60 + 30) * 60000).toISOString();
      const week = new Date(Date.now() + 3 * 86400000 + 3600000 + 30000).toISOString();
      mock = usageMock({ five_hour: { utilization: 42, resets_at: soon }, seven_day: { utilization: 87.5, resets_at: week } });
      fs.mkdirSync(path.join(home, ".claude"), { recursive: true });
      fs.writeFileSync(path.join(home, ".claude/.credentials.json"), JSON.stringify({ claudeAiOauth: { accessToken: "e2e-token", expiresAt: 0 } }));
      return new Promise((resolve) => mock.srv.once("listening", () => resolve({ env: { MOSSDECK_VENDOR_API: mock.base() } })));
    },
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      await page.click('button[aria-label="사용량"]');
      const rows = page.locator('[data-test="plan-limits"] li');
      await rows.first().waitFor();
      const texts = await rows.allTextContents();
      assert(texts.length === 2, `two limits: ${texts}`);
      assert(texts[0].includes("5시간 세션") && texts[0].includes("42% 사용") && texts[0].includes("2시간 30분 후 초기화"), `five hours: ${texts[0]}`);
      assert(texts[1].includes("7일 주간") && texts[1].includes("88% 사용") && texts[1].includes("3일 1시간 후 초기화"), `the week: ${texts[1]}`);
      assert(mock.seen.length === 1 && mock.seen[0].auth === "Bearer e2e-token", `asked once with the token: ${JSON.stringify(mock.seen)}`);
      await shot(page, "usage-limits");
      expectNoErrors(errors);
      await context.close();
    },
  },
  {
    name: "usage panel: a clear line when the limits cannot be read",
    needs: ["GET /api/limits"],
    settings: { acct_confirmed: true },
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      await page.click('button[aria-label="사용량"]');
      await page.locator('[data-test="plan-limits"] .notice', { hasText: "로그인되어 있지 않아 한도를 읽을 수 없습니다" }).waitFor();
      expectNoErrors(errors);
      await context.close();
    },
  },
];
