import fs from "node:fs";
import path from "node:path";
import { assert, expectNoErrors, openPage, packagedServer, shot, startServer, tile, waitFor } from "../lib.mjs";

export default [
  {
    name: "accounts: switched on, a profile is added, shows its sign-in state, and a card runs under it",
    needs: ["GET /api/ma/accounts", "POST /api/ma/accounts", "GET /api/ma/mcp/main"],
    async run({ browser, buildDir }) {
      const pkg = packagedServer(buildDir, { shippedSeeds: true });
      const server = await startServer({ bin: pkg.bin, fakeBinDir: path.join(buildDir, "fake_bin"), settings: { acct_confirmed: true } });
      try {
        const { page, errors, context } = await openPage(browser, server);
        await page.goto(server.url + "/");
        await page.locator(".top").waitFor();
        // Off by default: no account control anywhere.
        await page.waitForTimeout(300);
        assert((await page.locator('[data-action="accounts"]').count()) === 0, "no Accounts button while off");
        await page.click('[data-action="new-card"]');
        await page.locator('textarea[name="prompt"]').waitFor();
        assert((await page.locator('select[name="account"]').count()) === 0, "no account picker while off");
        await page.keyboard.press("Escape");

        const on = await page.evaluate(async () => (await (await fetch("/api/custom/multiaccount/toggle", { method: "POST" })).json()).enabled);
        assert(on === true, "the switch turned on");
        await page.reload();
        await page.click('[data-action="accounts"]');
        const main = page.locator('.account-card[data-account="main"]');
        await main.waitFor();
        // The fake CLI reports every folder as signed in with its e-mail and plan.
        await main.locator('[data-test="signin-state"]', { hasText: "로그인됨" }).waitFor();
        assert((await main.textContent()).includes("fake@example.com"), "the pinned login shows its e-mail");

        await page.fill('.accounts input[placeholder="예: 회사"]', "회사");
        const added = page.waitForResponse((r) => r.url().endsWith("/api/ma/accounts") && r.request().method() === "POST");
        await page.click('[data-action="add-account"]');
        assert((await (await added).json()).id === "a1", "the first profile is a1");
        const a1 = page.locator('.account-card[data-account="a1"]');
        await a1.waitFor();
        await a1.locator('[data-test="signin-state"]').waitFor();
        assert((await a1.locator(".account-alias").inputValue()) === "회사", "the alias shows");
        await a1.locator("summary", { hasText: "MCP 서버" }).click();
        await a1.locator(".mcp-list", { hasText: "MCP 서버가 없습니다" }).waitFor();
        await shot(page, "accounts");
        await page.keyboard.press("Escape");

        // The new card runs under the chosen profile, and its tile says so.
        await page.click('[data-action="new-card"]');
        await page.fill('textarea[name="prompt"]', "계정 확인");
        await page.selectOption('select[name="account"]', "a1");
        const made = page.waitForResponse((r) => r.url().endsWith("/api/cards") && r.request().method() === "POST");
        await page.press('textarea[name="prompt"]', "Control+Enter");
        const id = (await (await made).json()).id;
        await tile(page, id).locator('.account-chip[data-account="a1"]', { hasText: "회사" }).waitFor();
        await waitFor(() => {
          const runs = fs.readdirSync(server.fakeLog).filter((f) => f.endsWith(".json"));
          return runs.some((f) => {
            const j = JSON.parse(fs.readFileSync(path.join(server.fakeLog, f), "utf8"));
            return j.env?.FRW_CARD === String(id) && j.env?.CLAUDE_CONFIG_DIR === path.join(server.data, "accounts", "a1");
          });
        }, "the card's run carries the profile's folder", 20000);
        expectNoErrors(errors);
        await context.close();
      } finally {
        await server.stop();
        pkg.remove();
      }
    },
  },
];
