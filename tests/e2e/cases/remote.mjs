import fs from "node:fs";
import path from "node:path";
import { SOURCE_DIR, assert, expectNoErrors, openPage, shot, waitFor } from "../lib.mjs";

const PASSWORD = "moss-deck-2468";
// What the tunnel service adds to every request it forwards.
const THROUGH_TUNNEL = {
  "Cf-Connecting-Ip": "203.0.113.9",
  "X-Forwarded-For": "203.0.113.9",
  "X-Forwarded-Proto": "https",
  "Cf-Visitor": '{"scheme":"https"}',
};
const QUICK = /^https:\/\/fake-\d+-\d+\.trycloudflare\.com$/;

export default [
  {
    name: "remote access: a password first, then the tunnel with its address and QR code, seen from a phone",
    needs: ["GET /api/tunnel", "POST /api/tunnel", "POST /api/access-password", "POST /api/login"],
    settings: { acct_confirmed: true },
    prepare: ({ root }) => {
      // The fake tunnel client first on PATH; the broker cannot be reached, so the tunnel is a quick one.
      const bin = path.join(root, "tunnel-bin");
      fs.mkdirSync(bin, { recursive: true });
      fs.symlinkSync(path.join(SOURCE_DIR, "tests/fake_tunnel/cloudflared"), path.join(bin, "cloudflared"));
      return { path: [bin], env: { MOSSDECK_BROKER_URL: "http://127.0.0.1:1", MOSSDECK_TUNNEL_WATCHDOG_SECONDS: "0.5" } };
    },
    async run({ browser, server }) {
      const local = await openPage(browser, server);
      const page = local.page;
      await page.goto(server.url + "/#/settings");
      const sw = page.locator('input[name="tunnel"]');
      await page.locator(".remote-nopw", { hasText: "먼저 위에서 접속 비밀번호를 설정하세요" }).waitFor();
      assert(await sw.isDisabled(), "without a password the switch cannot be turned on");
      await page.click('[data-action="set-password-first"]');
      assert(await page.locator('input[name="access_password"]').evaluate((el) => el === document.activeElement), "the lead goes to the password field");
      await page.fill('input[name="access_password"]', PASSWORD);
      await page.click('[data-action="save-password"]');
      await page.locator(".remote-nopw").waitFor({ state: "detached" });
      assert(!(await sw.isDisabled()), "with a password the switch can be turned on");

      await sw.check();
      await page.locator('.remote[data-state="on"]').waitFor({ timeout: 20000 });
      const url = (await page.locator(".remote-url a").textContent()).trim();
      assert(QUICK.test(url), `the quick address is shown: ${url}`);
      assert((await page.locator(".remote-state").textContent()).includes("켤 때마다 바뀝니다"), "a quick address is said to change");
      const qr = page.locator("svg.qr");
      await qr.waitFor();
      const box = await qr.boundingBox();
      assert(box && box.width >= 120, "the QR code is drawn large enough to scan");
      await shot(page, "settings-remote");
      expectNoErrors(local.errors);

      // A phone through the tunnel: the login, then the board, then Settings, where the
      // switch is refused because it is not the computer that runs the board.
      const phone = await openPage(browser, server, {
        viewport: { width: 390, height: 844 },
        headers: THROUGH_TUNNEL,
        ignore: [/\/api\/tunnel/, /403/],
      });
      const p = phone.page;
      await p.goto(server.url + "/");
      await p.fill('input[type="password"]', PASSWORD);
      await p.keyboard.press("Enter");
      await p.locator(".top").waitFor();
      const cookies = await phone.context.cookies();
      assert(cookies.some((c) => c.name === "frw_auth" && c.secure), "the login cookie is for https only through the tunnel");
      await p.goto(server.url + "/#/settings");
      await p.locator('.remote[data-state="on"]').waitFor();
      const fits = await p.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
      assert(fits, "the settings fit the phone's width");
      await p.locator(".remote-url a").scrollIntoViewIfNeeded();
      await shot(p, "phone-settings-remote");
      await p.locator('input[name="tunnel"]').click();
      await p.locator(".remote .err", { hasText: "컴퓨터에서만" }).waitFor();
      const still = (await server.get("/api/tunnel")).json;
      assert(still.running === true && still.url === url, "the phone could not switch the tunnel off");
      expectNoErrors(phone.errors);
      await phone.context.close();

      // Off again from the computer.
      await sw.uncheck();
      await page.locator('.remote[data-state="off"]').waitFor();
      await waitFor(async () => (await server.get("/api/tunnel")).json.running === false, "the tunnel to stop");
      expectNoErrors(local.errors);
      await local.context.close();
    },
  },
];
