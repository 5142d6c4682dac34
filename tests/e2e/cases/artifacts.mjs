import fs from "node:fs";
import path from "node:path";
import { assert, expectNoErrors, openPage, shot, toolStandIns, waitFor, waitForStatus, createCardInUi } from "../lib.mjs";

const HTML = "<!doctype html><meta charset=utf-8><h1>3분기 보고</h1><script>parent.document.title='escaped'</script>";
const MD = "# 요약\n\n- 매출 **12%** 증가\n";
let standIns;

export default [
  {
    name: "artifacts of a card and of its session: a page and a Markdown file viewed through /view, copied, opened and revealed",
    needs: ["GET /api/cards", "GET /api/artifacts", "GET /api/filetext", "GET /view", "POST /api/reveal", "POST /api/openfile", "POST /api/copy", "GET /api/sessions"],
    settings: { acct_confirmed: true },
    prepare: ({ work, root }) => {
      fs.mkdirSync(path.join(work, "reports"), { recursive: true });
      fs.mkdirSync(path.join(work, "notes"), { recursive: true });
      fs.writeFileSync(path.join(work, "reports", "q3.html"), HTML);
      fs.writeFileSync(path.join(work, "notes", "요약.md"), MD);
      // A file the run wrote but never named is no artifact.
      fs.writeFileSync(path.join(work, "notes", "scratch.md"), "임시");
      standIns = toolStandIns(root, ["xdg-open", "dbus-send", "xclip"], { "dbus-send": 1, xclip: 1 });
      return { path: [standIns] };
    },
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
      await page.goto(server.url + "/");
      const id = await createCardInUi(page, {
        title: "보고서 만들기",
        prompt:
          "@@FAKE:tool:Write:reports/q3.html@@ @@FAKE:tool:Write:notes/요약.md@@ @@FAKE:tool:Write:notes/scratch.md@@ " +
          "@@FAKE:result:보고서 `reports/q3.html` 와 [요약](notes/요약.md) 을 만들었습니다.@@",
      });
      await waitForStatus(page, id, "done");
      await page.locator(`.tile[data-id="${id}"]`).click();
      const arts = page.locator(".detail .artifacts .art");
      await arts.first().waitFor();
      const rels = await arts.evaluateAll((els) => els.map((e) => e.getAttribute("data-rel")));
      assert(JSON.stringify(rels) === JSON.stringify(["reports/q3.html", "notes/요약.md"]), `artifacts in first-write order: ${rels}`);

      // The page shows in a frame that may run nothing; Escape closes the viewer, not the card.
      await page.locator('.art[data-rel="reports/q3.html"] [data-act="view"]').click();
      const frame = page.frameLocator(".viewer-frame");
      await frame.locator("h1", { hasText: "3분기 보고" }).waitFor();
      assert((await page.title()) !== "escaped", "the page's script did not run");
      const view = await server.get("/view?path=" + encodeURIComponent(encodeURIComponent("reports/q3.html")));
      assert(/sandbox/.test(view.headers.get("content-security-policy") || ""), "the file view is sandboxed");
      await shot(page, "artifact-html");
      await page.keyboard.press("Escape");
      await page.locator(".viewer").waitFor({ state: "detached" });
      assert(await page.locator(".detail").isVisible(), "the card stays open");

      await page.locator('.art[data-rel="notes/요약.md"] [data-act="view"]').click();
      await page.locator(".viewer-md strong", { hasText: "12%" }).waitFor();
      await page.locator(".viewer-md h1", { hasText: "요약" }).waitFor();
      await shot(page, "artifact-md");
      // Copy: this machine's clipboard tool fails, so the browser's clipboard gets the text.
      await page.locator('.sheet-foot [data-act="copy"]').click();
      await page.locator(".toast", { hasText: "복사했습니다" }).waitFor();
      const clip = await page.evaluate(() => navigator.clipboard.readText());
      assert(clip === MD, `the clipboard holds the file: ${JSON.stringify(clip)}`);
      await page.keyboard.press("Escape");

      const md = fs.realpathSync(path.join(server.work, "notes", "요약.md"));
      await page.locator('.art[data-rel="notes/요약.md"] [data-act="open"]').click();
      const log = () => (fs.existsSync(path.join(standIns, "xdg-open.log")) ? fs.readFileSync(path.join(standIns, "xdg-open.log"), "utf8") : "");
      await waitFor(() => log().split("\n").includes(md), "xdg-open with the file");
      await page.locator('.art[data-rel="notes/요약.md"] [data-act="reveal"]').click();
      await waitFor(() => log().split("\n").includes(path.dirname(md)), "xdg-open with the file's folder");

      // The same files from the card's session, in the transcript reader.
      await page.locator(".detail button", { hasText: "대화 기록" }).click();
      await page.locator(".convo .msg").first().waitFor();
      await page.locator(".sheet .artifacts .art").nth(1).waitFor();
      assert((await page.locator(".sheet .artifacts .art").count()) === 2, "the session lists the same artifacts");
      await shot(page, "session-artifacts");
      // The browser reports the page's blocked script: proof of the sandbox, not a fault of ours.
      const blocked = errors.filter((e) => /Blocked script execution .*\/view\?path=/.test(e));
      assert(blocked.length > 0, "the sandbox blocked the page's script");
      expectNoErrors(errors.filter((e) => !blocked.includes(e)));
      await context.close();

      const phone = await openPage(browser, server, { viewport: { width: 390, height: 844 } });
      await phone.page.goto(`${server.url}/#/card/${id}`);
      await phone.page.locator(".artifacts .art").first().waitFor();
      await phone.page.locator(".artifacts").scrollIntoViewIfNeeded();
      await shot(phone.page, "phone-artifacts");
      expectNoErrors(phone.errors);
      await phone.context.close();
    },
  },
];
