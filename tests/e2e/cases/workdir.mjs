import fs from "node:fs";
import path from "node:path";
import { assert, expectNoErrors, openPage, shot, tile, waitFor } from "../lib.mjs";

export default [
  {
    name: "folder switcher: browse to a folder, make one, set it up with the CLI's overview and a live log, switch and see the board follow",
    // Only routes that change nothing when probed with an empty body.
    needs: ["GET /api/browse", "POST /api/mkdir", "GET /api/checkclaude"],
    settings: { acct_confirmed: true },
    prepare: ({ home, data, work }) => {
      fs.mkdirSync(path.join(home, "clients", "acme"), { recursive: true });
      fs.mkdirSync(path.join(home, ".hidden"), { recursive: true });
      // The starting folder was used before, so the recent list offers it.
      const file = path.join(data, "console_config.json");
      fs.writeFileSync(file, JSON.stringify({ ...JSON.parse(fs.readFileSync(file, "utf8")), recent_workdirs: [work] }));
    },
    async run({ browser, server }) {
      const old = (await server.post("/api/cards", { title: "old folder card", prompt: "old card" })).json;
      assert(typeof old.id === "number", `card: ${JSON.stringify(old)}`);
      const { page, errors } = await openPage(browser, server);
      await page.goto(server.url + "/");
      await tile(page, old.id).waitFor();
      const folderButton = page.locator('[data-action="folder-menu"]');
      assert((await folderButton.textContent()).includes("project"), "the header names the working folder");

      // Browse: it opens at the working folder; up to the home folder, which lists visible
      // folders only, then into one.
      await folderButton.click();
      await page.click('[data-action="browse"]');
      const list = page.locator('[data-role="folder-list"]');
      await page.locator(".folder-path code", { hasText: "home/project" }).waitFor();
      await page.click('button[aria-label="상위 폴더"]');
      await list.locator("button", { hasText: "project" }).waitFor();
      await list.locator("button", { hasText: "clients" }).waitFor();
      const names = await list.locator("button").allTextContents();
      assert(!names.some((n) => n.includes(".hidden")), `hidden folders stay out: ${names}`);
      await list.locator("button", { hasText: "clients" }).click();
      await list.locator("button", { hasText: "acme" }).waitFor();

      // A new folder, opened at once.
      await page.fill('input[aria-label="새 폴더 이름"]', "shop");
      await page.click('[data-action="mkdir"]');
      await page.locator(".folder-path code", { hasText: "clients/shop" }).waitFor();
      assert(fs.statSync(path.join(server.home, "clients", "shop")).isDirectory(), "the folder exists");

      // Set-up with a purpose: the CLI writes the overview, the log shows the steps.
      await page.fill(".folder-dialog textarea", "재고 관리 @@FAKE:sleep:1@@ @@FAKE:result:## 개요\\n재고를 관리한다@@");
      await page.click('[data-action="setup"]');
      const log = page.locator('[data-role="setup-log"]');
      await log.locator("li", { hasText: "준비 시작" }).waitFor();
      await log.locator("li", { hasText: "완료" }).waitFor({ timeout: 20000 });
      await shot(page, "workdir-setup");
      const shop = path.join(server.home, "clients", "shop");
      const md = fs.readFileSync(path.join(shop, "CLAUDE.md"), "utf8");
      assert(md.startsWith("# shop\n\n## 개요\n재고를 관리한다\n\n---\n"), `CLAUDE.md: ${md.slice(0, 80)}`);
      for (const sub of ["reports", "memory", ".claude/agents", ".claude/hooks"])
        assert(fs.existsSync(path.join(shop, sub)), `${sub} was made`);
      await page.click(".folder-actions button", { hasText: "닫기" });

      // The board follows: the old folder's card is gone, the header names the new folder.
      await tile(page, old.id).waitFor({ state: "detached" });
      await waitFor(async () => (await folderButton.textContent()).includes("shop"), "the header shows the new folder");

      // The lock switch, and back to the old folder from the recent list.
      await folderButton.click();
      await page.click('[data-action="filelock"]');
      await waitFor(async () => (await server.get("/api/config")).json.filelock === false, "locking is off");
      assert(fs.existsSync(path.join(server.data, "locks_off")), "the switch file exists");
      await shot(page, "workdir-menu");
      await page.locator(".folder-recent button", { hasText: "project" }).first().click();
      await tile(page, old.id).waitFor();
      await waitFor(async () => (await folderButton.textContent()).includes("project"), "back in the old folder");
      expectNoErrors(errors);
    },
  },
];
