import { useState } from "preact/hooks";
import { t, getLang } from "../i18n";
import type { Config } from "../types";
import { act, setSetting } from "../actions";
import { loadConfig } from "../live";
import { Select, languageOptions } from "./ui";
import { CliStatus } from "./CliStatus";

/** Shown until the user has confirmed which CLI and account the console drives. */
export function AccountScreen(props: { config: Config }) {
  const c = props.config;
  const [busy, setBusy] = useState(false);
  const confirm = async () => {
    setBusy(true);
    await act("/api/account/confirm", {});
    await loadConfig().catch(() => undefined);
    setBusy(false);
  };
  return (
    <div class="welcome">
      <div class="welcome-box" role="dialog" aria-label={t("acct.title")}>
        <div class="brand brand-big">
          <span class="logo" aria-hidden="true" />
          Mossdeck
        </div>
        <h1>{t("acct.title")}</h1>
        <p class="muted">{t("acct.lead")}</p>
        <dl class="facts">
          <dt>{t("acct.cli")}</dt>
          <dd class="mono">{c.claude_bin || t("acct.notFound")}</dd>
          <dt>{t("acct.cliVersion")}</dt>
          <dd class="mono">{c.cli_version || t("acct.notFound")}</dd>
          <dt>{t("acct.workdir")}</dt>
          <dd class="mono">{c.workdir}</dd>
        </dl>
        <CliStatus />
        <div class="welcome-row">
          <Select
            label={t("settings.language")}
            value={getLang()}
            onChange={(lang) => void setSetting("/api/language", { lang })}
            options={languageOptions()}
          />
          <button class="btn btn-primary btn-big" disabled={busy} onClick={confirm} data-action="confirm-account">
            {t("acct.confirm")}
          </button>
        </div>
      </div>
    </div>
  );
}
