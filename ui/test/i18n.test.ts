import { describe, expect, it } from "vitest";
import { allTexts, setLang, t, LANG_NAMES, getLang } from "../src/i18n";

const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe("text table", () => {
  it("has every text in every language, with the same placeholders", () => {
    const missing: string[] = [];
    for (const [id, entry] of Object.entries(allTexts())) {
      for (const lang of Object.keys(LANG_NAMES)) {
        const s = (entry as Record<string, string>)[lang];
        if (!s) missing.push(`${id}:${lang}`);
        else if (placeholders(s).join() !== placeholders(entry.ko).join()) missing.push(`${id}:${lang} placeholders`);
      }
    }
    expect(missing).toEqual([]);
  });

  it("uses Korean by default and the server's wording for the password rule", () => {
    setLang("");
    expect(getLang()).toBe("ko");
    expect(t("settings.passwordRule", { n: 10 })).toBe("비밀번호는 10자 이상으로 설정하세요 (원격 접속용이라 길수록 안전).");
  });

  it("switches language and falls back to English for a code without texts", () => {
    setLang("en");
    expect(t("status.review")).toBe("Review");
    setLang("ja");
    expect(getLang()).toBe("en");
    setLang("ko");
    expect(t("status.review")).toBe("검토");
  });

  it("fills every occurrence of a parameter", () => {
    setLang("ko");
    expect(t("detail.purgeConfirm", { id: 7 })).toContain("#7");
  });
});
