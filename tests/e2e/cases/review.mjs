import fs from "node:fs";
import path from "node:path";
import { assert, createCardInUi, expectNoErrors, openPage, shot, startKeyring, tile, waitForStatus } from "../lib.mjs";

const BASE = { acct_confirmed: true };

/** A fake CLI directive whose run ends with `text` as its result, in the directive's own
 *  escapes (a backslash before "n" for a line feed and before each "@"); an escaped "@"
 *  must not stand right before the closing "@@". */
function fakeResult(text) {
  const arg = text.replace(/\n/g, "\\n").replace(/@/g, "\\@");
  return `@@FAKE:result:${arg}${arg.endsWith("@") ? "\\n" : ""}@@`;
}

/** The card runs the fake CLI recorded, oldest first. */
function fakeStarts(server) {
  return fs
    .readdirSync(server.fakeLog)
    .filter((f) => f.endsWith(".json"))
    .sort()
    .map((f) => JSON.parse(fs.readFileSync(path.join(server.fakeLog, f), "utf8")))
    .filter((r) => Array.isArray(r.argv) && typeof r.env?.FRW_CARD === "string");
}

async function confirmDialog(page) {
  const dlg = page.locator(".confirm");
  await dlg.waitFor();
  await dlg.locator("button", { hasText: "확인" }).click();
  await dlg.waitFor({ state: "detached" });
}

export default [
  {
    name: "a failed card is retried; a done card is compacted back to review, then removed",
    needs: ["GET /api/cards", "GET /api/events", "POST /api/cards/0/answer", "POST /api/cards/0/compact", "POST /api/cards/0/remove"],
    settings: BASE,
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      const id = await createCardInUi(page, { prompt: "@@FAKE:crash@@", title: "넘어지는 일" });
      await waitForStatus(page, id, "error", 15000);
      assert((await tile(page, id).locator(".tile-result").textContent()).includes("[중단]"), "the error tile shows the reason");
      await tile(page, id).click();
      await page.locator(".detail .md-error", { hasText: "[중단] 작업이 비정상 종료됐습니다." }).waitFor();
      await shot(page, "card-detail-error");
      await page.click('[data-action="retry"]');
      await page.locator('.detail[data-status="done"]').waitFor({ timeout: 20000 });

      await page.click('button:has-text("대화 압축")');
      await confirmDialog(page);
      await page.locator('.detail[data-status="review"]').waitFor({ timeout: 20000 });
      await page.locator(".detail .md", { hasText: "대화를 압축했습니다" }).waitFor();
      await page.locator(".qblock", { hasText: "압축이 끝났습니다." }).waitFor();

      // Answering the compaction's question finishes the card; then it leaves the board.
      await page.fill(".qblock textarea", "고마워, 여기까지");
      await page.click('[data-action="send-answer"]');
      await page.locator('.detail[data-status="done"]').waitFor({ timeout: 20000 });
      await page.click('button:has-text("보드에서 지우기")');
      await confirmDialog(page);
      await page.locator(".sheet").waitFor({ state: "detached" });
      await tile(page, id).waitFor({ state: "detached" });
      expectNoErrors(errors);
      await context.close();
    },
  },
  {
    name: "the done column is cleared after a confirmation; purge deletes any card",
    needs: ["GET /api/cards", "POST /api/cards/clear-done", "POST /api/cards/0/purge"],
    settings: BASE,
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      const a = (await server.post("/api/cards", { prompt: "하나" })).json.id;
      const b = (await server.post("/api/cards", { prompt: "@@FAKE:hang@@", title: "계속 도는 일" })).json.id;
      await waitForStatus(page, a, "done", 15000);
      await waitForStatus(page, b, "running", 15000);
      await page.locator(".col-done .col-head button").click();
      await page.locator(".confirm", { hasText: "완료된 카드를 모두 보드에서 지웁니다" }).waitFor();
      await page.locator(".confirm button", { hasText: "취소" }).click();
      assert((await tile(page, a).count()) === 1, "cancelling keeps the done column");
      await page.locator(".col-done .col-head button").click();
      await confirmDialog(page);
      await tile(page, a).waitFor({ state: "detached" });

      await tile(page, b).click();
      await page.click('button:has-text("완전히 삭제")');
      await page.locator(".confirm", { hasText: "되돌릴 수 없습니다" }).waitFor();
      await confirmDialog(page);
      await tile(page, b).waitFor({ state: "detached" });
      assert((await server.get("/api/cards")).json.length === 0, "the server holds no card");
      expectNoErrors(errors);
      await context.close();
    },
  },
  {
    name: "a protected-file operation is listed for approval, carried out on [적용], and the card then finishes",
    needs: ["GET /api/cards", "POST /api/cards/0/apply-fs"],
    settings: BASE,
    async prepare({ home, work }) {
      fs.mkdirSync(path.join(work, ".frw_stage"), { recursive: true });
      fs.writeFileSync(path.join(work, ".frw_stage", "reviewer.md"), "---\nname: reviewer\n---\n검토 담당\n");
      fs.mkdirSync(path.join(home, ".claude", "agents"), { recursive: true });
      fs.writeFileSync(path.join(home, ".claude", "agents", "old.md"), "old\n");
    },
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      const block = [
        "에이전트를 정리하겠습니다.",
        "@@FRW_APPLY@@",
        "cp .frw_stage/reviewer.md ~/.claude/agents/reviewer.md   # 새 에이전트",
        "rm ~/.claude/agents/old.md",
        "@@END_APPLY@@",
      ].join("\n");
      const id = await createCardInUi(page, { prompt: fakeResult(block), title: "에이전트 파일 정리" });
      await waitForStatus(page, id, "review", 15000);
      await tile(page, id).click();

      // The operations read as a list; the block itself is nowhere on the page.
      const rows = page.locator('.qblock [data-approval="fs"] tbody tr');
      await rows.first().waitFor();
      const cells = await rows.evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll("td")].map((td) => td.textContent)));
      assert(
        JSON.stringify(cells) === JSON.stringify([["복사", ".frw_stage/reviewer.md", "~/.claude/agents/reviewer.md"], ["삭제", "–", "~/.claude/agents/old.md"]]),
        `the list shows operation, source and target: ${JSON.stringify(cells)}`,
      );
      // (The card's own prompt holds the fake CLI's directive, so only what the run said counts.)
      const said = (await page.locator(".detail .md, .qblock").allTextContents()).join("\n");
      assert(!said.includes("@@") && !said.includes("새 에이전트"), `no raw block in the card: ${said}`);
      await page.locator(".detail .md", { hasText: "에이전트를 정리하겠습니다." }).waitFor();
      await shot(page, "card-approval");

      const apply = page.locator(".qblock button", { hasText: "적용" });
      const res = page.waitForResponse((r) => r.url().endsWith(`/api/cards/${id}/apply-fs`));
      await apply.click();
      const body = await (await res).json();
      const agents = path.join(fs.realpathSync(server.home), ".claude", "agents");
      const want = [`복사 ✓ reviewer.md → ${path.join(agents, "reviewer.md")}`, `삭제 ✓ ${path.join(agents, "old.md")}`];
      assert(JSON.stringify(body) === JSON.stringify({ ok: true, results: want }), `apply answers its results: ${JSON.stringify(body)}`);
      await page.locator(".results li", { hasText: "복사 ✓ reviewer.md" }).waitFor();
      assert(fs.readFileSync(path.join(agents, "reviewer.md"), "utf8").includes("검토 담당"), "the agent file was copied");
      assert(!fs.existsSync(path.join(agents, "old.md")), "the old agent file was deleted");

      // The same session finishes the work, told what was done.
      await page.locator('.detail[data-status="done"]').waitFor({ timeout: 20000 });
      const resumed = fakeStarts(server).filter((s) => s.argv.includes("--resume"));
      assert(resumed.length === 1, `one resumed run: ${resumed.length}`);
      assert(resumed[0].prompt.includes("방금 막혔던 민감 파일 작업을 콘솔이 직접 처리했습니다 (결과: " + want.join("; ")), `the resume says what was done: ${resumed[0].prompt}`);
      expectNoErrors(errors);
      await context.close();
    },
  },
  {
    name: "reported keys are listed masked for approval and saved through the vault",
    needs: ["GET /api/cards", "POST /api/cards/0/apply-vault"],
    settings: BASE,
    prepare: ({ root }) => {
      const keyring = startKeyring(root);
      return { env: { DBUS_SESSION_BUS_ADDRESS: keyring.address }, stop: keyring.stop };
    },
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      const secret = "AIzaSyE2eSecretValue77";
      const id = await createCardInUi(page, {
        prompt: fakeResult(`키를 받았습니다.\n@@FRW_VAULT@@\nGEMINI_API_KEY | google | ${secret}\n@@END_VAULT@@`),
        title: "키 저장",
      });
      await waitForStatus(page, id, "review", 15000);
      await tile(page, id).click();
      const rows = page.locator('.qblock [data-approval="vault"] tbody tr');
      await rows.first().waitFor();
      const cells = await rows.evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll("td")].map((td) => td.textContent)));
      assert(JSON.stringify(cells) === JSON.stringify([["GEMINI_API_KEY", "google", "AIza••••77"]]), `the key reads masked: ${JSON.stringify(cells)}`);
      // What the run said, and the approval (the card's own prompt carries the fake CLI's directive).
      const said = async () => (await page.locator(".detail .md, .qblock, .results, .tile").evaluateAll((els) => els.map((e) => e.innerHTML))).join("\n");
      assert(!(await said()).includes(secret), "the key value is nowhere in what the card shows of the run");
      const res = page.waitForResponse((r) => r.url().endsWith(`/api/cards/${id}/apply-vault`));
      await page.locator('[data-approve="vault"]').click();
      const body = await (await res).json();
      assert(body.ok === true && Array.isArray(body.results), `the vault approval stores the key: ${JSON.stringify(body)}`);
      await page.locator(".results li").first().waitFor();
      // The run goes on in its own session, told the key was saved.
      await waitForStatus(page, id, "done", 15000);
      const resumed = fakeStarts(server).at(-1);
      assert(resumed.argv.includes("--resume"), `the approval resumes the session: ${JSON.stringify(resumed.argv)}`);
      assert(!(await said()).includes(secret), "the key value is still nowhere in what the card shows");
      expectNoErrors(errors);
      await context.close();
    },
  },
];
