import fs from "node:fs";
import path from "node:path";
import { assert, expectNoErrors, openPage, shot, startKeyring, waitFor } from "../lib.mjs";

const write = (file, text) => {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
};
const TYPED = "sk-typed-in-value-8842";
const FROM_ENV = "e2e-env-secret-value-31";

export default [
  {
    name: "vault panel: a key typed in shows masked, an import previews then adds, delete asks first; connectors get a token and are removed",
    // Only routes that change nothing when probed with an empty body.
    needs: ["GET /api/connected", "POST /api/connected/key", "GET /api/connected/import", "POST /api/connected/mcp/auth"],
    settings: { acct_confirmed: true },
    prepare: ({ home, work, root }) => {
      write(path.join(home, ".claude.json"), JSON.stringify({ numStartups: 1, mcpServers: { figma: { url: "https://mcp.figma.example/mcp" } } }, null, 2));
      write(path.join(work, ".mcp.json"), JSON.stringify({ mcpServers: { notion: { command: "npx", args: ["notion-mcp"] } } }, null, 2));
      write(path.join(work, ".secrets", "gcp-service.json"), "{}");
      const keyring = startKeyring(root);
      return { env: { DBUS_SESSION_BUS_ADDRESS: keyring.address, E2E_DEMO_API_KEY: FROM_ENV }, stop: keyring.stop };
    },
    async run({ browser, server }) {
      const { page, errors } = await openPage(browser, server);
      await page.goto(server.url + "/");
      await page.click('button[aria-label="금고"]');
      await page.locator(".vault-row[data-mcp=figma]").waitFor();

      // A key typed in: saved, listed with its mask, never shown whole.
      await page.fill('input[name="vault-name"]', "OPENAI_API_KEY");
      await page.fill('input[name="vault-provider"]', "OpenAI");
      await page.fill('input[name="vault-value"]', TYPED);
      await page.click('.vault-add button[type="submit"]');
      const typed = page.locator('.vault-row[data-key="OPENAI_API_KEY"]');
      await typed.waitFor();
      assert((await typed.locator(".vault-mask").textContent()) === "sk-t••••42", "the key shows masked");
      assert((await page.inputValue('input[name="vault-value"]')) === "", "the form empties after saving");
      assert(!(await page.locator(".sheet").innerText()).includes(TYPED), "the value is not on the page");
      assert(!fs.readFileSync(path.join(server.data, "vault.json"), "utf8").includes(TYPED), "vault.json holds no value");

      // Import: first what would be added, then adding it.
      await page.click('[data-action="import-preview"]');
      const preview = page.locator(".vault-preview");
      await preview.waitFor();
      const names = await preview.locator("li b").allTextContents();
      assert(names.includes("E2E_DEMO_API_KEY") && names.includes("gcp-service.json"), `preview: ${names}`);
      assert(!names.includes("OPENAI_API_KEY"), "a key already in the vault is not offered");
      await shot(page, "vault-import-preview");
      await page.click('[data-action="import-run"]');
      await page.locator('.vault-row[data-key="E2E_DEMO_API_KEY"]').waitFor();
      await page.locator('.vault-row[data-key="gcp-service.json"]').waitFor();
      assert((await preview.count()) === 0, "the preview closes after the import");
      const listed = (await server.get("/api/connected")).json;
      assert(listed.keys.find((k) => k.name === "E2E_DEMO_API_KEY")?.value === FROM_ENV, "the imported key reads back from the store");
      assert(!fs.readFileSync(path.join(server.data, "vault.json"), "utf8").includes(FROM_ENV), "vault.json holds no imported value");

      // Delete asks first; cancelling keeps the key.
      await typed.locator("button", { hasText: "삭제" }).click();
      await page.locator(".confirm", { hasText: "OPENAI_API_KEY" }).waitFor();
      await page.locator(".confirm button", { hasText: "취소" }).click();
      assert((await typed.count()) === 1, "cancelled: the key stays");
      await typed.locator("button", { hasText: "삭제" }).click();
      await page.locator(".confirm button", { hasText: "확인" }).click();
      await typed.waitFor({ state: "detached" });

      // A connector gets a token; the mask shows it is there.
      const figma = page.locator(".vault-row[data-mcp=figma]");
      assert((await figma.locator(".vault-mask").textContent()) === "토큰 없음", "no token yet");
      await figma.locator("button", { hasText: "토큰 넣기" }).click();
      await figma.locator('input[name="mcp-token"]').fill("figd_token_1234567");
      await figma.locator('button[type="submit"]').click();
      await waitFor(async () => (await figma.locator(".vault-mask").textContent()) === "Bear••••67", "the token's mask");
      const cfg = JSON.parse(fs.readFileSync(path.join(server.home, ".claude.json"), "utf8"));
      assert(cfg.mcpServers.figma.headers.Authorization === "Bearer figd_token_1234567", "the token is in the CLI's file");
      assert(Object.keys(cfg)[0] === "numStartups", "the file's other members stay in order");
      await shot(page, "vault");

      // Removal goes through the CLI after a confirmation.
      const notion = page.locator(".vault-row[data-mcp=notion]");
      await notion.locator("button", { hasText: "삭제" }).click();
      await page.locator(".confirm button", { hasText: "확인" }).click();
      await notion.waitFor({ state: "detached" });
      assert(!JSON.parse(fs.readFileSync(path.join(server.work, ".mcp.json"), "utf8")).mcpServers.notion, "the CLI removed it from .mcp.json");
      await page.setViewportSize({ width: 390, height: 844 });
      await shot(page, "phone-vault");
      expectNoErrors(errors);
    },
  },
];
