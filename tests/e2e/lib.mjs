// Helpers of the browser tests: a real server on a free port in a temporary HOME with
// the fake CLI first on PATH, and a headless Debian Chromium driven by playwright-core.

import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(here, "../..");
// playwright-core is a development package of the web UI; it is installed with it.
const require = createRequire(path.join(SOURCE_DIR, "ui", "package.json"));
export const { chromium } = require("playwright-core");

export const SCREENSHOTS = process.env.E2E_SCREENSHOTS || path.join(here, "screenshots");

export const CHROMIUM_ARGS = [
  "--headless",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function findOnPath(name) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const p = path.join(dir, name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch {}
  }
  return null;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Servers still running, and the process groups of the fake runs they started: if this
// process is interrupted (a ctest timeout, Ctrl+C), they are ended on the way out.
const live = new Set();
function killRuns(fakeLog) {
  for (const f of fs.existsSync(fakeLog) ? fs.readdirSync(fakeLog) : []) {
    try {
      const rec = JSON.parse(fs.readFileSync(path.join(fakeLog, f), "utf8"));
      for (const pid of [rec.pgid ? -rec.pgid : 0, rec.pid, rec.grandchild_pid, rec.orphan_pid]) {
        if (pid) try { process.kill(pid, "SIGKILL"); } catch {}
      }
    } catch {}
  }
}
function endAll() {
  for (const s of live) {
    killRuns(s.fakeLog);
    try { s.child.kill("SIGKILL"); } catch {}
  }
  live.clear();
}
process.on("exit", endAll);
for (const sig of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(sig, () => { endAll(); process.exit(130); });

/** Starts the server (after `prepare({home, data, work, root})` wrote its files); answers { url, port, home, data, get, post, stop }. */
export async function startServer({ bin, fakeBinDir, settings, prepare }) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "mossdeck-e2e-"));
  const home = path.join(root, "home");
  const data = path.join(root, "data");
  const work = path.join(home, "project");
  const fakeLog = path.join(root, "fake-log");
  for (const d of [home, data, work, fakeLog]) fs.mkdirSync(d, { recursive: true });
  const cfg = { workdir: work, ...(settings || {}) };
  fs.writeFileSync(path.join(data, "console_config.json"), JSON.stringify(cfg, null, 2), { mode: 0o600 });
  // Files the server must find at start (transcripts of the CLI, agent files) go in first.
  // It may answer { path: [dirs] } to put stand-ins of desktop tools first on PATH,
  // { env: {…} } for variables of the server, and { stop } to end what it started.
  const extra = prepare ? await prepare({ home, data, work, root }) : null;
  const port = await freePort();
  const env = {
    ...process.env,
    HOME: home,
    MOSSDECK_DATA: data,
    MOSSDECK_PORT: String(port),
    FAKE_CLAUDE_LOG: fakeLog,
    ...(extra?.env ?? {}),
    PATH: [...(extra?.path ?? []), fakeBinDir, process.env.PATH].join(path.delimiter),
    // { env: {...} } from `prepare` sets the server's variables (a mock service's address).
    ...(extra?.env ?? {}),
  };
  delete env.CLAUDE_HOME;
  delete env.CLAUDE_CONFIG_DIR;
  const out = fs.openSync(path.join(root, "server.log"), "a");
  const launch = () => spawn(bin, [], { cwd: root, env, stdio: ["ignore", out, out] });
  const child = launch();
  const url = `http://127.0.0.1:${port}`;
  const waitUp = async () => {
    for (let i = 0; i < 100; i++) {
      if (server.exited !== undefined) throw new Error(`server exited with ${server.exited}:\n${server.log()}`);
      try {
        const r = await server.get("/api/config");
        if (r.status === 200) return;
      } catch {}
      await sleep(100);
    }
    throw new Error("server did not answer /api/config within 10 s");
  };
  const server = {
    url, port, home, data, work, root, child, fakeLog,
    /** Stops the server as a user would (its runs end with it) and starts it again on the
     *  same data, port and launch folder, as the next start of the day does. */
    async restart() {
      killRuns(fakeLog);
      server.child.kill("SIGTERM");
      for (let i = 0; i < 50 && server.child.exitCode === null; i++) await sleep(100);
      if (server.child.exitCode === null) server.child.kill("SIGKILL");
      await sleep(200);
      server.exited = undefined;
      server.child = launch();
      server.child.on("exit", (code) => (server.exited = code));
      await waitUp();
    },
    log: () => fs.readFileSync(path.join(root, "server.log"), "utf8"),
    async get(p, headers = {}) {
      const r = await fetch(url + p, { headers });
      const text = await r.text();
      let json = null;
      try { json = JSON.parse(text); } catch {}
      return { status: r.status, json, text, headers: r.headers };
    },
    async post(p, body = {}, headers = {}) {
      const r = await fetch(url + p, { method: "POST", headers: { "Content-Type": "application/json", ...headers }, body: JSON.stringify(body) });
      const text = await r.text();
      let json = null;
      try { json = JSON.parse(text); } catch {}
      return { status: r.status, json, text, headers: r.headers };
    },
    async stop() {
      // CLI children run in process groups of their own and outlive the server: end the
      // groups of the fake runs this server started (from their start log), then the server.
      killRuns(fakeLog);
      live.delete(server);
      const child = server.child;
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        for (let i = 0; i < 20 && child.exitCode === null; i++) await sleep(100);
        if (child.exitCode === null) child.kill("SIGKILL");
      }
      extra?.stop?.();
      if (!process.env.E2E_KEEP) fs.rmSync(root, { recursive: true, force: true });
    },
  };
  live.add(server);
  child.on("exit", (code) => (server.exited = code));
  for (let i = 0; i < 100; i++) {
    if (server.exited !== undefined) throw new Error(`server exited with ${server.exited}:\n${server.log()}`);
    try {
      const r = await server.get("/api/config");
      if (r.status === 200) return server;
    } catch {}
    await sleep(100);
  }
  await server.stop();
  throw new Error("server did not answer /api/config within 10 s");
}

/** A route is missing when the server answers 404 {"error": "not found"} (no route matched). */
export async function routeMissing(server, spec) {
  const [method, p] = spec.split(" ");
  const r = method === "GET" ? await server.get(p) : await server.post(p, {});
  return r.status === 404 && r.json && r.json.error === "not found";
}

export class Skip extends Error {}

export async function launchBrowser() {
  const exe = findOnPath("chromium") || findOnPath("chromium-browser");
  if (!exe) throw new Skip("chromium is not installed (Debian package chromium)");
  return chromium.launch({ executablePath: exe, headless: true, args: CHROMIUM_ARGS });
}

/** A page that records uncaught errors and console errors, for the test to assert on. */
/** Pages opened by the running test, so that a failure can be photographed and explained. */
export const opened = [];

export async function openPage(browser, server, { viewport = { width: 1440, height: 900 }, headers, ignore = [] } = {}) {
  const context = await browser.newContext({ viewport, extraHTTPHeaders: headers, locale: "ko-KR" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(`uncaught: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    const where = m.location()?.url || "";
    if (ignore.some((re) => re.test(where) || re.test(m.text()))) return;
    errors.push(`console: ${m.text()} (${where})`);
  });
  page.setDefaultTimeout(15000);
  opened.push({ page, errors });
  return { context, page, errors };
}

export function assert(cond, msg) {
  if (!cond) throw new Error(msg);
}

export function expectNoErrors(errors) {
  assert(errors.length === 0, `errors in the page:\n  ${errors.join("\n  ")}`);
}

export async function shot(page, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const file = path.join(SCREENSHOTS, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

/** Creates a card through the form, as a user would; answers its id. */
export async function createCardInUi(page, { prompt, title }) {
  await page.click('[data-action="new-card"]');
  await page.fill('textarea[name="prompt"]', prompt);
  if (title) await page.fill('input[name="title"]', title);
  const answer = page.waitForResponse((r) => r.url().endsWith("/api/cards") && r.request().method() === "POST");
  await page.press('textarea[name="prompt"]', "Control+Enter");
  const res = await answer;
  const body = await res.json();
  assert(typeof body.id === "number", `card creation answered ${JSON.stringify(body)}`);
  return body.id;
}

export function tile(page, id) {
  return page.locator(`.tile[data-id="${id}"]`);
}

/** On a phone only one column shows, so there the tile is only required to be in the page. */
export async function waitForStatus(page, id, status, timeout = 20000, state = "visible") {
  await page.locator(`.col-${status} .tile[data-id="${id}"]`).waitFor({ timeout, state });
}

/** Writes a transcript of the CLI: one compact JSON record per line, as the CLI writes it. */
export function writeTranscript(file, records) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, records.map((r) => JSON.stringify(r)).join("\n") + "\n");
}

/** Stand-ins for desktop tools (xdg-open, dbus-send…): each logs its arguments, one line
 *  per call, to <dir>/<name>.log and exits with `code`. Answers the folder to put on PATH. */
export function toolStandIns(root, names, code = 0) {
  const dir = path.join(root, "stand-ins");
  fs.mkdirSync(dir, { recursive: true });
  for (const name of names) {
    const log = path.join(dir, `${name}.log`);
    fs.writeFileSync(path.join(dir, name), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${log}'\nexit ${typeof code === "object" ? code[name] ?? 0 : code}\n`, { mode: 0o755 });
  }
  return dir;
}

export async function waitFor(cond, what, timeout = 10000) {
  for (const end = Date.now() + timeout; Date.now() < end; await sleep(100)) if (await cond()) return;
  throw new Error(`timed out waiting for ${what}`);
}

/** A private session bus with an unlocked keyring, for a server's credential store. */
export function startKeyring(root) {
  const script = path.join(SOURCE_DIR, "tests", "support", "keyring.sh");
  const dir = path.join(root, "keyring");
  const out = execFileSync(script, ["start", dir], { encoding: "utf8" });
  const address = /^DBUS_SESSION_BUS_ADDRESS=(.*)$/m.exec(out)?.[1];
  if (!address) throw new Error(`keyring.sh printed no bus address: ${out}`);
  return { address, stop: () => execFileSync(script, ["stop", dir]) };
}

/** An installed copy of the server (bin/ beside share/mossdeck/{static,custom_features}), so
 *  that its features live in the test's data directory and the checkout's stay untouched.
 *  The seed features are the shipped ones (`shippedSeeds`) and/or the files of `seeds`
 *  (a path under custom_features → its text). */
export function packagedServer(buildDir, { seeds = {}, shippedSeeds = false } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "mossdeck-e2e-pkg-"));
  const share = path.join(root, "share", "mossdeck");
  fs.mkdirSync(path.join(root, "bin"), { recursive: true });
  fs.mkdirSync(share, { recursive: true });
  const bin = path.join(root, "bin", "mossdeck");
  try {
    fs.linkSync(path.join(buildDir, "mossdeck"), bin);
  } catch {
    fs.copyFileSync(path.join(buildDir, "mossdeck"), bin);
    fs.chmodSync(bin, 0o755);
  }
  fs.symlinkSync(path.join(SOURCE_DIR, "static"), path.join(share, "static"));
  if (shippedSeeds)
    fs.cpSync(path.join(SOURCE_DIR, "custom_features"), path.join(share, "custom_features"), { recursive: true });
  for (const [rel, text] of Object.entries(seeds)) {
    const file = path.join(share, "custom_features", rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text);
  }
  return { bin, remove: () => fs.rmSync(root, { recursive: true, force: true }) };
}
