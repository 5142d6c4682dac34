import fs from "node:fs";
import path from "node:path";
import { assert, expectNoErrors, openPage, shot, waitFor, waitForStatus } from "../lib.mjs";

const write = (file, text) => {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
};

export default [
  {
    name: "agents panel: tiers, loading an outside agent, hiding and showing again, the main agent's look, and the card form's agent",
    needs: ["GET /api/cards", "GET /api/agents", "GET /api/agents/global", "GET /api/agents/hidden", "POST /api/agents/share", "POST /api/agents/hide", "POST /api/main-agent"],
    settings: { acct_confirmed: true },
    prepare: ({ home, work }) => {
      write(path.join(home, ".claude", "agents", "researcher.md"), '---\nname: researcher\nlabel: "리서처"\ndescription: 자료를 조사한다\ndeskcolor: "#3fb950"\nshape: cat\n---\n자료를 찾아 정리한다.\n');
      write(path.join(work, ".claude", "agents", "reviewer.md"), "---\nname: reviewer\nlabel: 검토자\ndescription: 코드를 검토한다\nmodel: opus\ncolor: #5b8def\nshape: robot\n---\n변경을 검토한다.\n");
      write(path.join(work, ".claude", "agents", "scribe.md"), "회의록을 쓴다.\n");
    },
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      await page.click('button[aria-label="에이전트"]');
      const inGroup = (tier, slug) => page.locator(`.group-${tier} .agent[data-slug="${slug}"]`);
      await inGroup("folder", "reviewer").waitFor();
      await inGroup("folder", "scribe").waitFor();
      await inGroup("outside", "researcher").waitFor();
      assert((await inGroup("folder", "reviewer").locator("b").textContent()) === "검토자", "the label names the agent");
      await shot(page, "agents");

      await inGroup("outside", "researcher").locator("button", { hasText: "불러오기" }).click();
      await inGroup("loaded", "researcher").waitFor();
      const listed = async () => (await server.get("/api/agents")).json.map((a) => a.file);
      assert(JSON.stringify(await listed()) === JSON.stringify(["researcher", "reviewer", "scribe"]), `visible: ${await listed()}`);

      await inGroup("folder", "scribe").locator("button", { hasText: "숨기기" }).click();
      await inGroup("hidden", "scribe").waitFor();
      assert(!(await listed()).includes("scribe"), "a hidden agent leaves the folder's list");
      await inGroup("hidden", "scribe").locator("button", { hasText: "다시 보이기" }).click();
      await inGroup("folder", "scribe").waitFor();
      await inGroup("folder", "scribe").locator("button", { hasText: "숨기기" }).click();
      await inGroup("hidden", "scribe").waitFor();

      // The main desk: label, colour and shape.
      await page.fill('input[name="main_label"]', "총괄");
      await page.click('.main-desk .swatch[aria-label="#5b8def"]');
      await page.click('.main-desk .shape[data-shape="penguin"]');
      await page.click('.main-desk button:has-text("저장")');
      await waitFor(async () => JSON.stringify((await server.get("/api/config")).json.main_agent) === JSON.stringify({ label: "총괄", color: "#5b8def", shape: "penguin" }), "the main agent saved");
      await page.keyboard.press("Escape");

      // The card form offers the visible agents (not the hidden one) and runs the card with the chosen one.
      await page.click('[data-action="new-card"]');
      // The field joins the form once the folder's agents have arrived.
      await page.locator('select[name="agent"]').waitFor();
      const options = await page.locator('select[name="agent"] option').allTextContents();
      assert(options[0] === "없음 — 총괄", `the main agent first: ${options}`);
      assert(options.some((o) => o.startsWith("리서처")) && options.some((o) => o.startsWith("검토자")), `visible agents offered: ${options}`);
      assert(!options.some((o) => o.startsWith("scribe")), "the hidden agent is not offered");
      await page.fill('textarea[name="prompt"]', "변경을 검토해줘");
      await page.selectOption('select[name="agent"]', "reviewer");
      const created = page.waitForResponse((r) => r.url().endsWith("/api/cards") && r.request().method() === "POST");
      await page.press('textarea[name="prompt"]', "Control+Enter");
      const id = (await (await created).json()).id;
      await waitForStatus(page, id, "done");
      assert((await server.get(`/api/cards/${id}`)).json.agent === "reviewer", "the card carries its agent");
      const starts = fs.readdirSync(server.fakeLog).map((f) => JSON.parse(fs.readFileSync(path.join(server.fakeLog, f), "utf8")));
      const argv = starts.find((s) => (s.prompt || "").includes("변경을 검토해줘"))?.argv || [];
      assert(argv[argv.indexOf("--agent") + 1] === "reviewer", `the run starts as the agent: ${argv.join(" ")}`);
      expectNoErrors(errors);
      await context.close();

      const phone = await openPage(browser, server, { viewport: { width: 390, height: 844 } });
      await phone.page.goto(server.url + "/#/agents");
      await phone.page.locator('.agent[data-slug="reviewer"]').waitFor();
      await shot(phone.page, "phone-agents");
      expectNoErrors(phone.errors);
      await phone.context.close();
    },
  },
  {
    name: "agent authoring: a new agent made on a card with its progress shown, a plain-words change previewed before it is saved, delete after a confirmation",
    needs: ["GET /api/agents", "POST /api/cards/agent_create", "GET /api/cards/1"],
    settings: { acct_confirmed: true },
    prepare: ({ home, work }) => {
      write(path.join(work, ".claude", "agents", "reviewer.md"), '---\nname: reviewer\nlabel: "검토자"\ndescription: 코드를 검토한다\n---\n변경을 꼼꼼히 검토한다.\n');
      // What the fake CLI answers: a new persona (with chatter and a made-up name), and a shorter reviewer.
      write(path.join(home, "answers", "new.md"), "여기 있습니다.\n---\nname: hijack\ndescription: 글을 다듬을 때\n---\n# 작가\n글을 쓴다.\n");
      write(path.join(home, "answers", "short.md"), '---\nname: reviewer\nlabel: "검토자"\ndescription: 짧게 검토한다\n---\n짧은 검토자.\n');
    },
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      const own = path.join(server.work, ".claude", "agents");
      const answer = (name) => `@@FAKE:result_file:${path.join(server.home, "answers", name)}@@`;
      await page.goto(server.url + "/#/agents");
      const row = (tier, slug) => page.locator(`.group-${tier} .agent[data-slug="${slug}"]`);
      await row("folder", "reviewer").waitFor();

      // New agent: the form follows its card until the file is written.
      await page.click('[data-action="new-agent"]');
      await page.fill('input[name="agent_name"]', "작가");
      await page.fill('textarea[name="agent_role"]', `글을 쓴다 @@FAKE:sleep:1.5@@ ${answer("new.md")}`);
      await page.click('.agent-form .shape[data-shape="cat"]');
      await page.click('[data-action="create-agent"]');
      await page.locator(".agent-progress").waitFor();
      await shot(page, "agent-new");
      await row("folder", "agent").waitFor({ timeout: 20000 });
      const made = fs.readFileSync(path.join(own, "agent.md"), "utf8");
      assert(made.includes("\nname: agent\n") && !made.includes("hijack") && made.includes('label: "작가"') && made.includes("shape: cat"), `the written file keeps our identity:\n${made}`);
      assert((await row("folder", "agent").locator("b").textContent()) === "작가", "the new agent is listed by its label");

      // Change in plain words: a proposal first, the file only on saving it.
      await row("folder", "reviewer").locator('[data-action="edit-agent"]').click();
      await page.fill('textarea[name="refine_instruction"]', `더 짧게 ${answer("short.md")}`);
      await page.click('[data-action="refine-agent"]');
      await page.locator(".agent-preview").waitFor({ timeout: 20000 });
      assert((await page.locator(".agent-preview").textContent()).includes("짧은 검토자."), "the proposal is shown");
      assert(fs.readFileSync(path.join(own, "reviewer.md"), "utf8").includes("꼼꼼히"), "a proposal changes nothing on disk");
      await shot(page, "agent-editor");
      await page.click('[data-action="save-preview"]');
      await waitFor(async () => fs.readFileSync(path.join(own, "reviewer.md"), "utf8").includes("짧은 검토자."), "the proposal saved");
      assert(fs.readFileSync(path.join(own, "reviewer.md.bak"), "utf8").includes("꼼꼼히"), "the old text is kept as .bak");
      await page.locator('.agent-editor textarea[name="agent_raw"]').waitFor();
      assert((await page.inputValue('textarea[name="agent_raw"]')).includes("짧은 검토자."), "the editor shows the saved text");
      await page.keyboard.press("Escape");

      // Delete, after a confirmation.
      await row("folder", "agent").locator('[data-action="edit-agent"]').click();
      await page.click('[data-action="delete-agent"]');
      await page.locator(".confirm .btn-danger").click();
      await row("folder", "agent").waitFor({ state: "detached" });
      assert(fs.existsSync(path.join(own, "agent.md.deleted")) && !fs.existsSync(path.join(own, "agent.md")), "the file is set aside as .deleted");
      expectNoErrors(errors);
      await context.close();
    },
  },
];
