#!/usr/bin/env node
// Runs the browser tests: node tests/e2e/run.mjs <build dir> [name filter]
// Each test gets its own server (temporary HOME and data directory, fake CLI first on
// PATH) and a fresh browser context. A test whose server routes do not exist yet is
// skipped with the reason; it is never faked.

import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Skip, launchBrowser, opened, routeMissing, shot, startServer } from "./lib.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(process.argv[2] || path.join(here, "../../build"));
const only = process.argv[3] ? new RegExp(process.argv[3]) : null;
const bin = process.env.MOSSDECK_BIN || path.join(buildDir, "mossdeck");
const fakeBinDir = process.env.FAKE_CLAUDE_BIN_DIR || path.join(buildDir, "fake_bin");

const cases = [];
for (const f of fs.readdirSync(path.join(here, "cases")).filter((f) => f.endsWith(".mjs")).sort()) {
  const mod = await import(path.join(here, "cases", f));
  for (const c of mod.default) cases.push({ ...c, file: f });
}

const OPTIONAL = ["/api/cards", "/api/events", "/api/tasks", "/api/categories", "/api/timeline", "/api/usage", "/api/sessions"];
let passed = 0, failed = 0, skipped = 0;
const say = (s) => process.stdout.write(s + "\n");

if (!fs.existsSync(bin)) {
  say(`server not built: ${bin}`);
  process.exit(1);
}
if (!fs.existsSync(path.join(fakeBinDir, "claude"))) {
  say(`fake CLI not built: ${fakeBinDir}/claude`);
  process.exit(1);
}

let browser;
try {
  browser = await launchBrowser();
} catch (e) {
  if (e instanceof Skip) {
    say(`SKIP all: ${e.message}`);
    say(`0 passed, 0 failed, ${cases.length} skipped`);
    process.exit(0);
  }
  throw e;
}

for (const c of cases) {
  if (only && !only.test(c.name)) continue;
  const started = Date.now();
  let server;
  opened.length = 0;
  try {
    server = await startServer({ bin, fakeBinDir, settings: c.settings, prepare: c.prepare });
    const missing = [];
    for (const r of c.needs || []) if (await routeMissing(server, r)) missing.push(r);
    if (missing.length) throw new Skip(`the server has no ${missing.join(", ")} yet (404 not found)`);
    // Polls of routes that this server does not have yet fail in the console by design.
    const ignore = [];
    for (const r of OPTIONAL) if (await routeMissing(server, `GET ${r}`)) ignore.push(new RegExp(r.replace(/\//g, "\\/") + "(\\?|$)"));
    await c.run({ browser, server, buildDir, ignore });
    passed++;
    say(`PASS ${c.name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  } catch (e) {
    if (e instanceof Skip) {
      skipped++;
      say(`SKIP ${c.name}: ${e.message}`);
    } else {
      failed++;
      say(`FAIL ${c.name}: ${e && e.stack ? e.stack : e}`);
      const last = opened[opened.length - 1];
      if (last) {
        const file = await shot(last.page, `FAILED-${c.name.replace(/\W+/g, "_").slice(0, 60)}`).catch(() => "");
        say(`  screenshot: ${file}`);
        if (last.errors.length) say("  page errors:\n    " + last.errors.join("\n    "));
      }
      if (server) say("  server log (last lines):\n    " + server.log().split("\n").slice(-15).join("\n    "));
    }
  } finally {
    if (server) await server.stop();
  }
}
await browser.close();
say(`${passed} passed, ${failed} failed, ${skipped} skipped`);
process.exit(failed ? 1 : 0);
