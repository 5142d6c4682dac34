#!/usr/bin/env node
// Figures of the web UI, printed for the record (not a pass/fail test):
//   node tests/e2e/figures.mjs <build dir>
// - gzipped size of the built page (index.html, app.js, app.css)
// - time to render a board of 500 cards (synthetic list answered in place of /api/cards)
// - requests per minute the page makes while idle and while 5 cards run (real server)

import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { fileURLToPath } from "node:url";
import { launchBrowser, openPage, shot, sleep, startServer, SOURCE_DIR } from "./lib.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(process.argv[2] || path.join(here, "../../build"));
const bin = process.env.MOSSDECK_BIN || path.join(buildDir, "mossdeck");
const fakeBinDir = process.env.FAKE_CLAUDE_BIN_DIR || path.join(buildDir, "fake_bin");
const WINDOW_S = Number(process.env.FIGURES_WINDOW_S || 30);
const ONLY = process.env.FIGURES_ONLY || "";

// 1. bundle size
const files = ["index.html", "assets/app.js", "assets/app.css"].map((f) => path.join(SOURCE_DIR, "static", f));
let raw = 0, gz = 0;
for (const f of files) {
  const b = fs.readFileSync(f);
  raw += b.length;
  gz += zlib.gzipSync(b, { level: 9 }).length;
}
console.log(`bundle: ${(raw / 1024).toFixed(1)} KB raw, ${(gz / 1024).toFixed(1)} KB gzipped (index.html + app.js + app.css)`);

const browser = await launchBrowser();

// 2. 500 cards
{
  const server = await startServer({ bin, fakeBinDir, settings: { acct_confirmed: true } });
  const statuses = ["done", "done", "done", "error", "review", "todo", "backlog", "running"];
  const now = Date.now() / 1000;
  const cards = Array.from({ length: 500 }, (_, i) => {
    const status = statuses[i % statuses.length];
    return {
      id: 500 - i, title: `카드 ${500 - i}: 보고서 초안을 정리하고 표를 다듬기`, prompt: "…", model: ["sonnet", "opus", "haiku"][i % 3],
      status, result: status === "done" ? "## 완료\n결과 요약입니다." : status === "error" ? "[중단] 작업이 비정상 종료됐습니다." : null,
      cost: (i % 7) * 0.031, session_id: "s" + i, created_at: now - i * 60, started_at: now - i * 50, finished_at: status === "running" ? null : now - i * 40,
      agent: i % 5 === 0 ? "researcher" : "", question: status === "review" ? '[{"q":"어느 쪽?","options":["A","B"]}]' : "",
      permmode: "", depends_on: 0, effort: "", pending_input: "", task_id: 0, goal: "",
    };
  });
  const body = JSON.stringify(cards);
  // Columns render their first 40 tiles and the rest as they scroll; the board is painted
  // when every column shows its first page.
  const PAGE = 40;
  const perStatus = {};
  for (const c of cards) perStatus[c.status] = (perStatus[c.status] || 0) + 1;
  const expected = Object.values(perStatus).reduce((a, n) => a + Math.min(n, PAGE), 0);
  const times = [];
  for (let run = 0; run < 5; run++) {
    const { page, context } = await openPage(browser, server);
    await page.route("**/api/cards", (r) => r.fulfill({ status: 200, contentType: "application/json; charset=utf-8", body }));
    await page.addInitScript((expected) => {
      const orig = window.fetch;
      window.fetch = async (...a) => {
        const res = await orig(...a);
        if (String(a[0]).endsWith("/api/cards") && window.__t0 === undefined) {
          const text = res.text.bind(res);
          res.text = async () => {
            const t = await text();
            window.__t0 = performance.now();
            return t;
          };
        }
        return res;
      };
      new MutationObserver(() => {
        if (window.__t1 === undefined && document.querySelectorAll(".tile").length === expected) {
          window.__t1 = -1;
          requestAnimationFrame(() => requestAnimationFrame(() => (window.__t1 = performance.now())));
        }
      }).observe(document, { subtree: true, childList: true });
    }, expected);
    await page.goto(server.url + "/");
    await page.waitForFunction(() => window.__t1 > 0, null, { timeout: 20000 });
    times.push(await page.evaluate(() => window.__t1 - window.__t0));
    if (run === 0) await shot(page, "board-500");
    await context.close();
  }
  times.sort((a, b) => a - b);
  console.log(`500 cards (${expected} tiles in the first paint, the rest on scrolling): ${times.map((t) => t.toFixed(0)).join(", ")} ms (median ${times[2].toFixed(0)} ms) from the answer's arrival to the painted board, 1440×900`);
  await server.stop();
}

// 3. requests per minute
if (ONLY === "render") {
  await browser.close();
  process.exit(0);
}
async function countRequests(server, seconds) {
  const { page, context } = await openPage(browser, server);
  await page.goto(server.url + "/");
  await page.locator(".board").waitFor();
  await sleep(3000);
  const seen = [];
  page.on("request", (r) => seen.push(new URL(r.url()).pathname));
  await sleep(seconds * 1000);
  await context.close();
  const by = {};
  for (const p of seen) by[p] = (by[p] || 0) + 1;
  const perMin = (n) => ((n * 60) / seconds).toFixed(0);
  return `${perMin(seen.length)}/min (${Object.entries(by).map(([p, n]) => `${p} ${perMin(n)}`).join(", ")})`;
}
{
  const server = await startServer({ bin, fakeBinDir, settings: { acct_confirmed: true } });
  for (let i = 0; i < 3; i++) await server.post("/api/cards", { prompt: "done card " + i });
  for (let i = 0; i < 50 && (await server.get("/api/cards")).json.some((c) => c.status !== "done"); i++) await sleep(200);
  console.log(`requests while idle: ${await countRequests(server, WINDOW_S)}, measured over ${WINDOW_S} s`);
  for (let i = 0; i < 5; i++) await server.post("/api/cards", { prompt: `@@FAKE:tool:Bash:make -j8@@ @@FAKE:sleep:${WINDOW_S + 30}@@` });
  for (let i = 0; i < 50 && (await server.get("/api/cards")).json.filter((c) => c.status === "running").length < 5; i++) await sleep(200);
  console.log(`requests while 5 cards run: ${await countRequests(server, WINDOW_S)}, measured over ${WINDOW_S} s`);
  await server.stop();
}
await browser.close();
