import crypto from "node:crypto";
import http from "node:http";
import { assert, expectNoErrors, openPage, shot } from "../lib.mjs";

const NEW_NOTES = ["Faster board", "새 기능"];

/** A loopback stand-in for the maker's release host: the version document and one archive. */
async function releaseHost() {
  const archive = Buffer.from("a release archive of this test");
  const sha256 = crypto.createHash("sha256").update(archive).digest("hex");
  let base = "";
  const server = http.createServer((rq, res) => {
    if (rq.url === "/version.json") {
      res.setHeader("Content-Type", "application/json");
      res.end(JSON.stringify({ version: "2.12.0", date: "2026-12-01", notes: NEW_NOTES, linux: { url: base + "/rel.tar.gz", sha256 } }));
    } else if (rq.url === "/rel.tar.gz") {
      res.setHeader("Content-Length", String(archive.length));
      res.end(archive);
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  base = `http://127.0.0.1:${server.address().port}`;
  return { base, stop: () => server.close() };
}

export default [
  {
    name: "update: a check shows the new version's notes; a build-tree install keeps the verified archive",
    needs: ["GET /api/app-update/status", "GET /api/app-update/progress", "GET /api/release-notes", "POST /api/app-update/install"],
    settings: { acct_confirmed: true },
    prepare: async () => {
      const host = await releaseHost();
      return { env: { MOSSDECK_UPDATE_URL: host.base }, stop: host.stop };
    },
    async run({ browser, server }) {
      const { page, errors } = await openPage(browser, server);
      await page.goto(server.url + "/#/settings");
      const section = page.locator('[data-section="update"]');
      await section.waitFor();
      await section.locator("[data-current-version]", { hasText: "2.11.0" }).waitFor();  // the installed version
      await section.locator('[data-action="update-check"]').click();
      const fresh = section.locator("[data-update-available]");
      await fresh.waitFor();
      const text = await fresh.textContent();
      assert(text.includes("2.12.0"), "the new version is named");
      for (const n of NEW_NOTES) assert(text.includes(n), `its note is shown: ${n}`);
      await shot(page, "settings-update");

      await section.locator('[data-action="update-install"]').click();
      await section.locator('[data-update-state="fallback"]').waitFor({ timeout: 20000 });
      const shown = (await section.locator("[data-update-path]").textContent()).trim();
      assert(shown.endsWith("/update_2.12.0.tar.gz"), `the verified archive is shown: ${shown}`);
      assert((await section.textContent()).includes("빌드 폴더에서 실행 중인 사본은 스스로 업데이트하지 않습니다"), "the reason is said");
      await shot(page, "settings-update-fallback");
      const progress = (await server.get("/api/app-update/progress")).json;
      assert(progress.status === "fallback" && progress.path === shown, "the page shows what the server says");

      // The badge on Settings appears once the page knows of the update.
      await page.goto(server.url + "/");
      await page.locator("[data-update-badge]").waitFor();
      expectNoErrors(errors);
    },
  },
];
