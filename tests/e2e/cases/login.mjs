import { assert, expectNoErrors, openPage, shot } from "../lib.mjs";

const PASSWORD = "moss-deck-2468";
const REMOTE = { "X-Forwarded-For": "203.0.113.9" };

export default [
  {
    name: "a password set locally lets a remote browser log in and reach the board",
    needs: ["POST /api/access-password", "POST /api/login"],
    settings: { acct_confirmed: true },
    async run({ browser, server }) {
      const local = await openPage(browser, server);
      const page = local.page;
      await page.goto(server.url + "/#/settings");
      const input = page.locator('input[name="access_password"]');
      const save = page.locator('[data-action="save-password"]');
      await input.fill("123456789");
      assert(await save.isDisabled(), "a 9-character password cannot be sent");
      const hint = page.locator(".pw .field-hint .err");
      assert((await hint.textContent()).includes("비밀번호는 10자 이상으로 설정하세요"), "the 10-character rule shows before sending");
      await shot(page, "password-rule");
      await input.fill(PASSWORD);
      assert(!(await save.isDisabled()), "a long enough password can be sent");
      const res = page.waitForResponse((r) => r.url().endsWith("/api/access-password"));
      await save.click();
      assert((await (await res).json()).has_password === true, "the server took the password");
      await page.locator(".pw p.muted", { hasText: "비밀번호가 설정되어 있습니다." }).waitFor();
      expectNoErrors(local.errors);
      await local.context.close();

      // The tunnel's forwarding header makes the same machine a remote client.
      const remote = await openPage(browser, server, { headers: REMOTE, ignore: [/\/api\/access-password/] });
      const r = remote.page;
      await r.goto(server.url + "/");
      await r.locator("text=원격 접속 — 비밀번호를 입력하세요").waitFor();
      await shot(r, "remote-login");
      await r.fill('input[type="password"]', "wrong-password-1");
      await r.keyboard.press("Enter");
      await r.locator("text=비밀번호가 틀렸습니다.").waitFor();
      await r.fill('input[type="password"]', PASSWORD);
      await r.click("button:text-is(\"접속\")");
      await r.locator(".top").waitFor();
      const cookies = await remote.context.cookies();
      assert(cookies.some((c) => c.name === "frw_auth" && c.httpOnly), "the login cookie is set, HttpOnly");
      await shot(r, "remote-board");

      // Setting the password is local only; the remote page says so instead of failing silently.
      await r.goto(server.url + "/#/settings");
      await r.fill('input[name="access_password"]', "another-password-9");
      await r.click('[data-action="save-password"]');
      await r.locator(".pw .err", { hasText: "컴퓨터에서만" }).waitFor();
      expectNoErrors(remote.errors);
      await remote.context.close();
    },
  },
];
