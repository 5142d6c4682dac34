import { afterEach, describe, expect, it } from "vitest";
import { setLang, t } from "../src/i18n";
import { serverText, serverTextIn } from "../src/server_texts";
import { errorText } from "../src/actions";
import { faviconHref, noticesBetween } from "../src/notify";
import { projectPath, unpricedFamilies } from "../src/usage";
import { card } from "./helpers";

afterEach(() => setLang("ko"));

describe("server texts on the English page", () => {
  it.each([
    ["an exact text", "[사용자가 정지했습니다. 이어서 지시하거나 그냥 닫으세요.]", "[Stopped by you. Tell it how to go on, or just close the card.]"],
    ["a pattern with its number", "[시간 초과] 30분 안에 끝나지 않았습니다. Settings에서 시간 제한을 늘리거나(무제한 가능), 카드를 열어 '이어서 시키기'로 계속하세요.", "[Time-out] Not finished within 30 minutes. Raise the time limit in Settings (it can be unlimited), or open the card and use “Continue”."],
    ["a prefix with its detail kept", "[오류] spawn failed: ENOENT", "[Error] spawn failed: ENOENT"],
    ["a cycle error", "의존 관계가 순환합니다 (#3 → #4 → #3). 서로를 기다리는 카드는 어느 쪽도 시작되지 않으니 다른 카드를 고르세요.", "The dependencies form a cycle (#3 → #4 → #3). Cards that wait on each other never start; pick another card."],
    ["the main desk's default label", "공용 (모델 직접)", "Shared (the model itself)"],
    ["an unknown text, as it is", "알 수 없는 문구", "알 수 없는 문구"],
  ])("%s", (_n, ko, en) => {
    setLang("en");
    expect(serverText(ko)).toBe(en);
    setLang("ko");
    expect(serverText(ko)).toBe(ko);
  });

  it("translates a known line inside a longer result and a server error in a toast", () => {
    setLang("en");
    const limit = "🪫 토큰(사용량) 한도 소진으로 멈췄습니다. Usage 탭에서 리셋 시각을 확인하고, 한도가 차오르면 카드를 열어 '이어서 시키기'로 계속하세요.";
    expect(serverTextIn(`작업 일부\n\n${limit}`)).toBe("작업 일부\n\n🪫 Stopped: the usage limit is used up. See when it resets under Usage; once it refills, open the card and use “Continue”.");
    expect(errorText("에이전트 이름이 올바르지 않습니다: ../x")).toBe("Not a valid agent name: ../x");
  });
});

describe("counts of one", () => {
  it.each([
    ["detail.toolCount", 1, "1 tool call"],
    ["detail.toolCount", 2, "2 tool calls"],
    ["tasks.cards", "1", "1 card"],
    ["usage.nSessions", 0, "0 sessions"],
  ] as const)("%s with %j", (id, n, want) => {
    setLang("en");
    expect(t(id, { n })).toBe(want);
  });
  it("leaves Korean as it is", () => {
    expect(t("tasks.cards", { n: 1 })).toBe("카드 1");
  });
});

describe("notifications", () => {
  const c = (id: number, status: any) => card({ id, status, title: `T${id}` });
  it("tell of cards that came to review or error and of the last run's end, never of the first snapshot", () => {
    expect(noticesBetween(null, [c(1, "review")])).toEqual([]);
    const ns = noticesBetween([c(1, "running"), c(2, "running"), c(3, "review")], [c(1, "review"), c(2, "error"), c(3, "review"), c(4, "review")]);
    expect(ns.map((n) => n.cardId)).toEqual([1, 2, 4, 0]);
    expect(ns[0].title).toBe("#1 T1");
    // One run still going: no "all finished" yet.
    expect(noticesBetween([c(1, "running"), c(2, "running")], [c(1, "done"), c(2, "running")])).toEqual([]);
  });
  it("leave cards to a desktop shell that announces them, but still tell of the last run's end", () => {
    const before = [c(1, "running"), c(2, "running")];
    const after = [c(1, "review"), c(2, "error")];
    expect(noticesBetween(before, after, false).map((n) => n.cardId)).toEqual([1, 2, 0]);
    expect(noticesBetween(before, after, true).map((n) => n.cardId)).toEqual([0]);
  });
  it("put the waiting count on the icon", () => {
    expect(faviconHref(0)).not.toContain("<text");
    expect(decodeURIComponent(faviconHref(3))).toContain(">3</text>");
  });
});

describe("usage names", () => {
  it.each([
    ["-home-user-work-proj3", [], "/home/user/work/proj3"],
    ["-home-user-my-app", ["/home/user/my-app"], "/home/user/my-app"],
    ["-home-user-my-app", ["/home/user/my_app"], "/home/user/my_app"],
    ["subagents", [], "subagents"],
  ])("project %j", (id, known, want) => {
    expect(projectPath(id, known)).toBe(want);
  });
  it("names the offered families the price table does not know", () => {
    expect(unpricedFamilies(["opus", "claude-sonnet-4", "haiku", "fable", "fable"])).toEqual(["fable"]);
  });
});
