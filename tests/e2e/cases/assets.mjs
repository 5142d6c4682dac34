import fs from "node:fs";
import path from "node:path";
import { assert, expectNoErrors, openPage, shot, waitFor } from "../lib.mjs";

const write = (file, text) => {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
};

/** Drops a file made in the page on `selector`, as a file manager's drag would. */
async function dropFile(page, selector, name, text, type) {
  await page.evaluate(
    ([sel, n, body, mime]) => {
      const dt = new DataTransfer();
      dt.items.add(new File([body], n, { type: mime }));
      const el = document.querySelector(sel);
      el.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
      el.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
    },
    [selector, name, text, type],
  );
}

export default [
  {
    name: "assets: @ and # pickers by keyboard in the card form, a dropped file is uploaded and referenced, the Assets panel reads the catalogue",
    needs: ["GET /api/files", "GET /api/card-search", "GET /api/commands", "POST /api/upload", "GET /api/assets", "GET /api/asset"],
    settings: { acct_confirmed: true },
    prepare: ({ work }) => {
      write(path.join(work, "CLAUDE.md"), "# 프로젝트 지침\n");
      write(path.join(work, "docs", "guide.md"), "# Guide\n");
      write(path.join(work, "src", "main.py"), "print(1)\n");
      write(path.join(work, "knowledge", "pricing.md"), "---\ndescription: 가격 정책 요약\n---\n# 가격\n본문 내용\n");
    },
    async run({ browser, server }) {
      const made = await server.post("/api/cards", { prompt: "분기 보고서 작성", title: "분기 보고서" });
      const cardId = made.json?.id;
      assert(typeof cardId === "number", `card creation answered ${made.text}`);

      const { page, errors } = await openPage(browser, server);
      await page.goto(server.url + "/");
      await page.click('[data-action="new-card"]');
      const box = page.locator('textarea[name="prompt"]');
      await box.waitFor();

      // `@` opens the file picker; typing narrows it; Enter takes the highlighted entry.
      await box.type("이 문서를 읽어 @gui");
      const files = page.locator('.picker[data-picker="files"]');
      await files.locator(".pick-on", { hasText: "docs/guide.md" }).waitFor();
      await shot(page, "new-card-picker");
      await page.keyboard.press("Enter");
      await files.waitFor({ state: "detached" });
      assert((await box.inputValue()) === "이 문서를 읽어 @docs/guide.md ", `after the pick: ${await box.inputValue()}`);

      // Escape closes only the picker, never the form.
      await box.type("@");
      await files.waitFor();
      await page.keyboard.press("Escape");
      await files.waitFor({ state: "detached" });
      assert(await box.isVisible(), "the form stays open when Escape closes the picker");
      await page.keyboard.press("Backspace");

      // `#` opens the card picker; arrow keys move, Tab chooses.
      await box.type("그리고 #");
      const cards = page.locator('.picker[data-picker="cards"]');
      await cards.locator(".pick", { hasText: "분기 보고서" }).waitFor();
      await box.type(String(cardId));
      await cards.locator(".pick-on", { hasText: `#${cardId} 분기 보고서` }).waitFor();
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowUp");
      await page.keyboard.press("Tab");
      await cards.waitFor({ state: "detached" });
      assert((await box.inputValue()).endsWith(`그리고 #${cardId} `), `after the card pick: ${await box.inputValue()}`);

      // `/` at the start offers the built-in commands too.
      await box.press("Control+Home");
      await box.evaluate((el) => el.setSelectionRange(0, 0));
      await box.type("/comp");
      const commands = page.locator('.picker[data-picker="commands"]');
      await commands.locator(".pick-on", { hasText: "/compact" }).waitFor();
      await page.keyboard.press("Escape");
      await commands.waitFor({ state: "detached" });

      // A dropped file is uploaded and referenced by its stored path.
      await dropFile(page, ".prompt-box", "회의 메모.txt", "메모 본문", "text/plain");
      const chip = page.locator(".attached li");
      await chip.waitFor();
      const stored = await chip.getAttribute("title");
      assert(/\/uploads\/회의_메모_[0-9a-f]{6}\.txt$/.test(stored), `stored as ${stored}`);
      assert(fs.readFileSync(stored, "utf8") === "메모 본문", "the upload holds the dropped bytes");
      await waitFor(async () => (await box.inputValue()).includes("@" + stored + " "), "the prompt refers to the upload");

      // A pasted image is uploaded the same way and shown as a thumbnail.
      await page.evaluate(() => {
        const png = Uint8Array.from(atob("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="), (c) => c.charCodeAt(0));
        const dt = new DataTransfer();
        dt.items.add(new File([png], "image.png", { type: "image/png" }));
        document.querySelector('textarea[name="prompt"]').dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
      });
      const pasted = page.locator(".attached li", { has: page.locator("img") });
      await pasted.waitFor();
      const image = await pasted.getAttribute("title");
      assert(/\/uploads\/image_[0-9a-f]{6}\.png$/.test(image), `pasted image stored as ${image}`);
      await waitFor(async () => (await box.inputValue()).includes("@" + image + " "), "the prompt refers to the pasted image");

      // The Assets panel: categories of the working folder, a reader, this page's uploads.
      await page.keyboard.press("Escape");
      await box.waitFor({ state: "detached" });
      await page.click('[data-action="assets"]');
      const knowledge = page.locator('.asset-cat[data-cat="지식"]');
      await knowledge.locator("button", { hasText: "pricing.md" }).waitFor();
      assert((await knowledge.innerText()).includes("가격 정책 요약"), "an item shows its short description");
      await page.locator('.asset-cat[data-cat="uploads"]').locator("a", { hasText: path.basename(stored) }).waitFor();
      await shot(page, "assets");
      await knowledge.locator("button", { hasText: "pricing.md" }).click();
      await page.locator(".sheet .md", { hasText: "본문 내용" }).waitFor();
      await shot(page, "asset-preview");
      expectNoErrors(errors);
    },
  },
];
