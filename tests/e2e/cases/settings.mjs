import { assert, expectNoErrors, openPage, shot } from "../lib.mjs";

async function waitPost(page, route, action) {
  const res = page.waitForResponse((r) => r.url().endsWith(route) && r.request().method() === "POST");
  await action();
  const r = await res;
  assert(r.status() === 200, `${route} answered ${r.status()}`);
  return r.json();
}

export default [
  {
    name: "first run shows the account screen until it is confirmed",
    // Probing the confirm route would confirm the account, so only the page shows whether it works.
    needs: ["GET /api/config"],
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      await page.locator(".welcome-box").waitFor();
      assert((await page.textContent(".welcome-box")).includes("2.1.353"), "the CLI version shows on the account screen");
      await shot(page, "first-run");
      await waitPost(page, "/api/account/confirm", () => page.click('[data-action="confirm-account"]'));
      await page.locator(".top").waitFor();
      await page.reload();
      await page.locator(".top").waitFor();
      assert((await page.locator(".welcome-box").count()) === 0, "the account screen stays away after a reload");
      expectNoErrors(errors);
      await context.close();
    },
  },
  {
    name: "settings changed in the page stay after a reload",
    needs: ["POST /api/model", "POST /api/effort", "POST /api/permmode", "POST /api/timeout", "POST /api/concurrency", "POST /api/selfdev", "POST /api/language"],
    settings: { acct_confirmed: true },
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/#/settings");
      const form = page.locator(".settings");
      await form.waitFor();
      await waitPost(page, "/api/model", () => form.locator('select[name="model"]').selectOption("opus"));
      await waitPost(page, "/api/effort", () => form.locator('select[name="effort"]').selectOption("max"));
      await waitPost(page, "/api/permmode", () => form.locator('select[name="permmode"]').selectOption("full"));
      const t = await waitPost(page, "/api/timeout", async () => {
        await form.locator('input[name="timeout"]').fill("10");
        await form.locator('input[name="timeout"]').press("Enter");
      });
      assert(t.timeout === 600, `10 minutes are sent as 600 seconds, got ${JSON.stringify(t)}`);
      await waitPost(page, "/api/concurrency", async () => {
        await form.locator('input[name="concurrency"]').fill("3");
        await form.locator('input[name="concurrency"]').press("Enter");
      });
      await waitPost(page, "/api/selfdev", () => form.locator('input[name="selfdev"]').check());
      await waitPost(page, "/api/language", () => form.locator('select[name="language"]').selectOption("en"));
      await page.locator(".sheet-title", { hasText: "Settings" }).waitFor();
      await shot(page, "settings");

      await page.reload();
      await form.waitFor();
      const val = (sel) => form.locator(sel).inputValue();
      assert((await val('select[name="model"]')) === "opus", "model stayed");
      assert((await val('select[name="effort"]')) === "max", "effort stayed");
      assert((await val('select[name="permmode"]')) === "full", "permission mode stayed");
      assert((await val('input[name="timeout"]')) === "10", "time limit stayed");
      assert((await val('input[name="concurrency"]')) === "3", "concurrency stayed");
      assert(await form.locator('input[name="selfdev"]').isChecked(), "self-development mode stayed");
      assert((await page.textContent(".sheet-title")).includes("Settings"), "the page speaks English after the reload");
      assert((await page.getAttribute("html", "lang")) === "en", "the document language follows");
      const cfg = (await server.get("/api/config")).json;
      assert(cfg.model === "opus" && cfg.concurrency === 3 && cfg.timeout === 600 && cfg.selfdev === true && cfg.language === "en", `server holds the settings: ${JSON.stringify(cfg)}`);
      expectNoErrors(errors);
      await context.close();
    },
  },
];
