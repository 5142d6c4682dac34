import fs from "node:fs";
import path from "node:path";
import { assert, expectNoErrors, openPage, packagedServer, shot, startServer, waitFor } from "../lib.mjs";

const SEEDS = {
  "a-broken/meta.json": JSON.stringify({ name: "고장 난 기능", desc: "스크립트가 예외를 던집니다" }),
  "a-broken/feature.js": "throw new Error('의도한 오류');",
  "hello/meta.json": JSON.stringify({ name: "인사", desc: "서버 기능에서 인사를 받아 패널에 보여줍니다", enabled: true }),
  "hello/feature.js": `
mossdeck.addPanel({
  id: "hello",
  title: "인사",
  icon: "👋",
  render(el) {
    el.textContent = "…";
    fetch("/api/x/hello/greet?who=" + encodeURIComponent("모스덱"))
      .then((r) => r.json())
      .then((d) => { el.innerHTML = "<p class='hello-text'>" + esc(d.text) + "</p>"; });
  },
});
window.helloRan = typeof CFG === "object" && CFG !== null;`,
  "hello/backend.py": `
def handle(method, subpath, payload, query):
    return 200, {"text": "안녕하세요, " + query.get("who", ["손님"])[0] + " <b>"}
`,
  "quiet/meta.json": JSON.stringify({ name: "조용한 기능", desc: "꺼져 있는 기능", enabled: false }),
  "quiet/feature.js": "window.quietRan = true;",
};

export default [
  {
    name: "features: a module's script adds its panel, and the Features panel switches and deletes modules",
    needs: ["GET /api/custom", "GET /custom/bundle.js"],
    async run({ browser, buildDir }) {
      const pkg = packagedServer(buildDir, { seeds: SEEDS });
      const server = await startServer({ bin: pkg.bin, fakeBinDir: path.join(buildDir, "fake_bin"), settings: { acct_confirmed: true } });
      try {
        // The failing script's own report is the one console error expected.
        const { page, errors, context } = await openPage(browser, server, { ignore: [/커스텀 기능 오류\] a-broken/] });
        await page.goto(server.url + "/");
        // The broken script ran first and did not stop the next one.
        const helloButton = page.locator('button[data-panel="hello"]');
        await helloButton.waitFor();
        assert(await page.evaluate(() => window.helloRan === true), "the script ran after the page had its settings");
        assert(await page.evaluate(() => window.quietRan === undefined), "a disabled module's script is not in the bundle");
        await helloButton.click();
        await page.locator(".hello-text", { hasText: "안녕하세요, 모스덱 <b>" }).waitFor();
        await shot(page, "feature-panel");
        await page.keyboard.press("Escape");

        await page.click('button[aria-label="기능"]');
        const rows = page.locator(".features .feature");
        await rows.first().waitFor();
        assert((await rows.count()) === 3, `three modules are listed, got ${await rows.count()}`);
        const hello = page.locator('.feature[data-id="hello"]');
        assert((await hello.textContent()).includes("서버 기능에서 인사를 받아 패널에 보여줍니다"), "the description shows");
        assert(await hello.locator('input[type="checkbox"]').isChecked(), "an enabled module shows switched on");
        assert(!(await page.locator('.feature[data-id="quiet"] input[type="checkbox"]').isChecked()), "a disabled one shows off");
        await shot(page, "features");

        const toggled = page.waitForResponse((r) => r.url().endsWith("/api/custom/hello/toggle"));
        await hello.locator('input[type="checkbox"]').click();
        assert((await (await toggled).json()).enabled === false, "the switch turned the module off");
        await waitFor(async () => !(await hello.locator('input[type="checkbox"]').isChecked()), "the row shows it off");
        const meta = JSON.parse(fs.readFileSync(path.join(server.data, "custom_features", "hello", "meta.json"), "utf8"));
        assert(meta.enabled === false && meta.name === "인사", `the descriptor was written: ${JSON.stringify(meta)}`);

        // Delete asks first; cancelling keeps the module.
        const quiet = page.locator('.feature[data-id="quiet"]');
        await quiet.locator("button", { hasText: "삭제" }).click();
        await page.locator(".confirm").waitFor();
        assert((await page.textContent(".confirm")).includes("조용한 기능"), "the confirmation names the module");
        await page.click('.confirm button:has-text("취소")');
        assert(fs.existsSync(path.join(server.data, "custom_features", "quiet")), "cancelled: the folder stays");
        await quiet.locator("button", { hasText: "삭제" }).click();
        const deleted = page.waitForResponse((r) => r.url().endsWith("/api/custom/quiet/delete"));
        await page.click('.confirm button:has-text("확인")');
        await deleted;
        await quiet.waitFor({ state: "detached" });
        assert(!fs.existsSync(path.join(server.data, "custom_features", "quiet")), "the folder is gone");

        // Reloaded, the switched-off module's panel is gone.
        const bundle = page.waitForResponse((r) => r.url().endsWith("/custom/bundle.js"));
        await page.reload();
        await page.locator(".top").waitFor();
        assert(!(await (await bundle).text()).includes("mossdeck.addPanel"), "the bundle left the disabled module out");
        await page.waitForTimeout(300);
        assert((await page.locator('button[data-panel="hello"]').count()) === 0, "a disabled module adds no panel");
        expectNoErrors(errors);
        await context.close();
      } finally {
        await server.stop();
        pkg.remove();
      }
    },
  },
];
