#!/usr/bin/env node
// Runs the browser tests: node tests/e2e/run.mjs <build dir> [name filter]
// Each test gets its own server (temporary HOME and data directory, fake CLI first on
// PATH) and a fresh browser context. A route a test needs that answers 404 fails the test:
// it is a regression, never a reason to skip. Only a test that marks routes as `unbuilt`
// (a feature the server does not have yet) is reported as pending while they are missing,
// and fails once they exist, so that the mark goes and the test runs.
// Without Chromium the run is skipped (exit 77), unless $CI is set: then it fails.

import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { SOURCE_DIR, Skip, launchBrowser, opened, routeMissing, shot, startServer } from "./lib.mjs";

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

// ctest reports a run that ends with this code as skipped (SKIP_RETURN_CODE).
const SKIP_EXIT = 77;
const inCi = !["", "0", "false"].includes((process.env.CI || "").toLowerCase());
let passed = 0, failed = 0, pending = 0;
const say = (s) => process.stdout.write(s + "\n");

if (!fs.existsSync(bin)) {
  say(`server not built: ${bin}`);
  process.exit(1);
}
if (!fs.existsSync(path.join(fakeBinDir, "claude"))) {
  say(`fake CLI not built: ${fakeBinDir}/claude`);
  process.exit(1);
}
// The page is build output of ui/, not kept in git: a checkout that was never built has none.
for (const f of ["index.html", "assets/app.js"]) {
  if (!fs.existsSync(path.join(SOURCE_DIR, "static", f))) {
    say(`web UI not built: static/${f} is missing (make build, or npm --prefix ui run build)`);
    process.exit(1);
  }
}

let browser;
try {
  browser = await launchBrowser();
} catch (e) {
  if (!(e instanceof Skip)) throw e;
  if (inCi) {
    say(`FAIL all: ${e.message}; CI runs the browser tests, so the browser must be there`);
    process.exit(1);
  }
  say(`SKIP all: ${e.message}; the ${cases.length} browser tests did not run`);
  process.exit(SKIP_EXIT);
}

for (const c of cases) {
  if (only && !only.test(c.name)) continue;
  const started = Date.now();
  let server;
  opened.length = 0;
  try {
    server = await startServer({ bin, fakeBinDir, settings: c.settings, prepare: c.prepare });
    const unbuilt = c.unbuilt || [];
    const missing = [], built = [], waiting = [];
    for (const r of c.needs || []) if (!unbuilt.includes(r) && (await routeMissing(server, r))) missing.push(r);
    for (const r of unbuilt) ((await routeMissing(server, r)) ? waiting : built).push(r);
    if (missing.length) throw new Error(`the server has no ${missing.join(", ")} (404 not found)`);
    if (built.length) throw new Error(`the server now has ${built.join(", ")}: drop them from this test's \`unbuilt\` so that it runs`);
    if (waiting.length) {
      pending++;
      say(`PENDING ${c.name}: the server has no ${waiting.join(", ")} yet`);
      continue;
    }
    await c.run({ browser, server, buildDir });
    passed++;
    say(`PASS ${c.name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  } catch (e) {
    failed++;
    say(`FAIL ${c.name}: ${e && e.stack ? e.stack : e}`);
    const last = opened[opened.length - 1];
    if (last) {
      const file = await shot(last.page, `FAILED-${c.name.replace(/\W+/g, "_").slice(0, 60)}`).catch(() => "");
      say(`  screenshot: ${file}`);
      if (last.errors.length) say("  page errors:\n    " + last.errors.join("\n    "));
    }
    if (server) say("  server log (last lines):\n    " + server.log().split("\n").slice(-15).join("\n    "));
  } finally {
    if (server) await server.stop();
  }
}
await browser.close();
say(`${passed} passed, ${failed} failed, ${pending} pending`);
process.exit(failed ? 1 : 0);
