import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { assert, expectNoErrors, openPage, shot, waitFor, waitForStatus, createCardInUi } from "../lib.mjs";

const MD = "# 요약\n\n매출이 늘었다.\n\n다음 분기도 본다.\n";
const NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

/** A ZIP of stored (uncompressed) entries: enough for a tiny workbook, without a zip library. */
function zipStored(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of entries) {
    const nameBuf = Buffer.from(name, "utf8");
    const data = Buffer.from(text, "utf8");
    const crc = zlib.crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6); // names in UTF-8
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBuf.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBuf.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBuf, data);
    centrals.push(central, nameBuf);
    offset += 30 + nameBuf.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}

const WORKBOOK = zipStored([
  ["xl/sharedStrings.xml", `<?xml version="1.0"?><sst xmlns="${NS}"><si><t>품목</t></si><si><t>수량</t></si><si><t>사과</t></si></sst>`],
  [
    "xl/worksheets/sheet1.xml",
    `<?xml version="1.0"?><worksheet xmlns="${NS}"><sheetData>` +
      `<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>` +
      `<row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2"><v>12</v></c><c r="D2" t="inlineStr"><is><t>비고</t></is></c></row>` +
      `</sheetData></worksheet>`,
  ],
]);

export default [
  {
    name: "artifact viewer: a marked region rewritten by the CLI and undone in one click; a workbook as a grid",
    needs: ["GET /api/artifacts", "POST /api/artifacts/edit", "POST /api/artifacts/undo", "GET /api/xlsx"],
    settings: { acct_confirmed: true },
    prepare: ({ work }) => {
      fs.mkdirSync(path.join(work, "notes"), { recursive: true });
      fs.mkdirSync(path.join(work, "data"), { recursive: true });
      fs.writeFileSync(path.join(work, "notes", "요약.md"), MD);
      fs.writeFileSync(path.join(work, "data", "재고.xlsx"), WORKBOOK);
    },
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      const id = await createCardInUi(page, {
        title: "요약과 재고표",
        prompt:
          "@@FAKE:tool:Write:notes/요약.md@@ @@FAKE:tool:Write:data/재고.xlsx@@ " +
          "@@FAKE:result:[요약](notes/요약.md) 과 `data/재고.xlsx` 를 만들었습니다.@@",
      });
      await waitForStatus(page, id, "done");
      await page.locator(`.tile[data-id="${id}"]`).click();
      await page.locator('.art[data-rel="notes/요약.md"] [data-act="view"]').click();
      const para = page.locator(".viewer-md p", { hasText: "매출이 늘었다." });
      await para.waitFor();

      // Edit mode: mark the sentence, say how to change it, run.
      await page.locator('.viewer-tools [data-act="edit"]').click();
      const run = page.locator('.art-edit [data-act="run-edit"]');
      assert(await run.isDisabled(), "nothing to run before a region is marked");
      await para.click({ clickCount: 3 });
      await page.locator('.art-edit [data-part="marked"] q', { hasText: "매출이 늘었다." }).waitFor();
      await page.locator(".art-edit-instruction").fill("더 격식 있게 @@FAKE:edit:늘었다=>증가했습니다@@ @@FAKE:result:'늘었다'를 '증가했습니다'로 바꿨습니다@@");
      await run.click();
      await page.locator('.art-edit [data-part="result"]', { hasText: "'증가했습니다'로 바꿨습니다" }).waitFor();
      await page.locator(".viewer-md p", { hasText: "매출이 증가했습니다." }).waitFor();
      const file = path.join(server.work, "notes", "요약.md");
      assert(fs.readFileSync(file, "utf8") === MD.replace("늘었다", "증가했습니다"), "the CLI changed just the region");
      assert(fs.readFileSync(file + ".frwbak", "utf8") === MD, "the file before the edit is kept as its backup");
      await shot(page, "artifact-edit");

      // One click puts the file back.
      await page.locator('.art-edit [data-act="undo-edit"]').click();
      await page.locator(".toast", { hasText: "되돌렸습니다" }).waitFor();
      await page.locator(".viewer-md p", { hasText: "매출이 늘었다." }).waitFor();
      assert(fs.readFileSync(file, "utf8") === MD, "undo restored the file");
      await waitFor(() => !fs.existsSync(file + ".frwbak"), "the backup is used up");
      assert(await page.locator('.art-edit [data-act="undo-edit"]').isDisabled(), "no second undo is offered");
      await page.keyboard.press("Escape");
      await page.locator(".viewer").waitFor({ state: "detached" });

      // The workbook: shared and inline strings, a gap column, letters above and the bounds.
      await page.locator('.art[data-rel="data/재고.xlsx"] [data-act="view"]').click();
      const grid = page.locator(".sheet-table");
      await grid.waitFor();
      const cells = await grid.locator("tbody tr").evaluateAll((rows) => rows.map((r) => [...r.querySelectorAll("td")].map((c) => c.textContent)));
      assert(JSON.stringify(cells) === JSON.stringify([["품목", "수량", "", ""], ["사과", "12", "", "비고"]]), `the grid: ${JSON.stringify(cells)}`);
      const heads = await grid.locator("thead th").evaluateAll((ths) => ths.map((t) => t.textContent));
      assert(JSON.stringify(heads) === JSON.stringify(["", "A", "B", "C", "D"]), `column letters: ${heads}`);
      await page.locator(".sheet-bounds", { hasText: "2행 × 4열" }).waitFor();
      await shot(page, "artifact-xlsx");
      expectNoErrors(errors);
      await context.close();
    },
  },
];
