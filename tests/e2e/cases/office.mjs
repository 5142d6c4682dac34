import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { assert, expectNoErrors, openPage, shot } from "../lib.mjs";

// A tree of today and yesterday (KST): 3,000,000 + 750,000 tokens today and 1,000 the day
// before make 3,751,000 experience, level 1 at 50.0 % of the way to 6,000,000. The
// reviewer (an agent of the working folder) was delegated to twice, a built-in one once;
// the idle agent never.
function kstDay(daysAgo) {
  return new Date(Date.now() + 9 * 3600e3 - daysAgo * 86400e3).toISOString().slice(0, 10);
}

function turn(ts, input, output, agent) {
  const content = [{ type: "text", text: "ok" }];
  if (agent) content.push({ type: "tool_use", id: "t1", name: "Agent", input: { prompt: "go", subagent_type: agent } });
  return JSON.stringify({
    type: "assistant",
    timestamp: ts,
    message: { model: "claude-sonnet-4-5", content, usage: { input_tokens: input, output_tokens: output } },
  });
}

let received = [];

export default [
  {
    name: "office: level, pace and agents ranked by delegations; feedback sent to the endpoint",
    needs: ["GET /api/office/level", "GET /api/agent/stats", "POST /api/feedback"],
    settings: { acct_confirmed: true },
    async prepare({ home, data, work }) {
      const today = kstDay(0) + "T03:00:00.000Z", yesterday = kstDay(1) + "T03:00:00.000Z";
      const project = path.join(home, ".claude", "projects", "-office");
      fs.mkdirSync(project, { recursive: true });
      fs.writeFileSync(
        path.join(project, "s1.jsonl"),
        [turn(today, 3000000, 750000, "reviewer"), turn(today, 0, 0, "reviewer"), turn(yesterday, 1000, 0, "general-purpose")].join("\n") + "\n",
      );
      const agents = path.join(work, ".claude", "agents");
      fs.mkdirSync(agents, { recursive: true });
      fs.writeFileSync(path.join(agents, "reviewer.md"), "---\nname: reviewer\nlabel: 리뷰어\ncolor: #3fb950\nshape: cat\n---\nreview\n");
      fs.writeFileSync(path.join(agents, "idle.md"), "---\nname: idle\n---\nnothing\n");
      // The feedback endpoint: a loopback mock that keeps what it got.
      received = [];
      const mock = http.createServer((req, res) => {
        let body = "";
        req.on("data", (c) => (body += c));
        req.on("end", () => {
          received.push({ ua: req.headers["user-agent"], body: JSON.parse(body) });
          res.writeHead(200, { "Content-Type": "application/json" });
          res.end('{"result":"success"}');
        });
      });
      await new Promise((ok) => mock.listen(0, "127.0.0.1", ok));
      const cfgFile = path.join(data, "console_config.json");
      const cfg = JSON.parse(fs.readFileSync(cfgFile, "utf8"));
      cfg.feedback_url = `http://127.0.0.1:${mock.address().port}/collect`;
      fs.writeFileSync(cfgFile, JSON.stringify(cfg, null, 2), { mode: 0o600 });
      return { stop: () => mock.close() };
    },
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/");
      await page.click('button[aria-label="오피스"]');
      await page.locator('.office-level[data-level="1"]').waitFor();
      const levelText = await page.locator(".office-level").textContent();
      assert(levelText.includes("레벨 1") && levelText.includes("3,751,000") && levelText.includes("50%"), `level: ${levelText}`);
      const keys = await page.locator(".office-agent").evaluateAll((els) => els.map((e) => e.getAttribute("data-agent")));
      assert(JSON.stringify(keys) === JSON.stringify(["reviewer", "general-purpose", "idle"]), `ranking: ${keys}`);
      const first = await page.locator('.office-agent[data-agent="reviewer"]').textContent();
      assert(first.includes("리뷰어") && first.includes("2회") && first.includes("관리 중"), `reviewer row: ${first}`);
      const builtin = await page.locator('.office-agent[data-agent="general-purpose"]').textContent();
      assert(builtin.includes("기본 제공") && builtin.includes("1회"), `built-in row: ${builtin}`);
      const input = await page.locator('[data-pace="입력"]').textContent();
      assert(input.includes("최근 1일 평균"), `pace: ${input}`);
      await shot(page, "office");

      await page.goto(server.url + "/#/settings");
      await page.fill('textarea[name="feedback_content"]', "보드가 멈춥니다");
      await page.setInputFiles('input[name="feedback_files"]', {
        name: "shot.png",
        mimeType: "image/png",
        buffer: Buffer.from("89504e470d0a1a0a", "hex"),
      });
      await page.locator(".feedback .muted", { hasText: "첨부 1개" }).waitFor();
      await page.click('[data-action="send-feedback"]');
      await page.locator('[data-feedback-result="sent"]').waitFor();
      assert(received.length === 1, `the endpoint got ${received.length} reports`);
      const r = received[0].body;
      assert(r.content === "보드가 멈춥니다" && r.category === "버그", `record: ${JSON.stringify(r).slice(0, 200)}`);
      assert(r.attachments.length === 1 && r.attachments[0].name === "shot.png", "the screenshot travels with it");
      assert(r.attachments[0].data === Buffer.from("89504e470d0a1a0a", "hex").toString("base64"), "the screenshot's bytes");
      assert(received[0].ua.startsWith("Mossdeck/"), `user agent: ${received[0].ua}`);
      assert((await page.inputValue('input[name="feedback_files"]')) === "", "the picker is empty after sending");
      await page.locator(".feedback").scrollIntoViewIfNeeded();
      await shot(page, "settings-feedback");
      expectNoErrors(errors);
      await context.close();
    },
  },
  {
    name: "feedback without a channel: the page says so and keeps the text",
    needs: ["POST /api/feedback"],
    settings: { acct_confirmed: true },
    async run({ browser, server }) {
      const { page, errors, context } = await openPage(browser, server);
      await page.goto(server.url + "/#/settings");
      await page.fill('textarea[name="feedback_content"]', "안녕하세요");
      await page.click('[data-action="send-feedback"]');
      const failed = page.locator('[data-feedback-result="failed"]');
      await failed.waitFor();
      const text = await failed.textContent();
      assert(text.includes("제보 채널이 아직 설정되지 않았습니다. 관리자에게 문의하세요."), `answer: ${text}`);
      assert((await page.inputValue('textarea[name="feedback_content"]')) === "안녕하세요", "the text stays for another try");
      expectNoErrors(errors);
      await context.close();
    },
  },
];
