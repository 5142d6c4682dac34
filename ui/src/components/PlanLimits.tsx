import { useEffect, useState } from "preact/hooks";
import { t } from "../i18n";
import { serverText } from "../server_texts";
import { fetchLimits, minutesUntil, type Limit, type LimitsAnswer } from "../cli_api";

/** How often the limits are asked for while the panel is visible (the server caches a minute). */
const LIMITS_REFRESH_MS = 60 * 1000;

function untilText(minutes: number | null): string {
  if (minutes === null) return "";
  if (minutes <= 0) return t("limits.resetSoon");
  const d = Math.floor(minutes / 1440);
  const h = Math.floor((minutes % 1440) / 60);
  const m = minutes % 60;
  const time = d > 0 ? t("limits.days", { d, h }) : h > 0 ? t("limits.hours", { h, m }) : t("limits.minutes", { m });
  return t("limits.resetsIn", { time });
}

/** The text for a limits answer's error code. */
export function limitsErrorLine(code: string): string {
  if (code === "no_credentials") return t("limits.noCredentials");
  if (code === "token_expired") return t("limits.expired");
  return t("limits.vendor", { code });
}

/** Five-hour and weekly plan limits as bars with the time to reset, refreshed each minute
 *  while the page is visible. */
export function PlanLimits() {
  const [ans, setAns] = useState<LimitsAnswer | null>(null);
  const [, setNow] = useState(Date.now());
  useEffect(() => {
    let alive = true;
    const load = async () => {
      if (document.visibilityState !== "visible") return;
      try {
        const a = await fetchLimits();
        if (alive) setAns(a);
      } catch {
        if (alive) setAns({ error: "fetch_failed" });
      }
      if (alive) setNow(Date.now());
    };
    void load();
    const timer = window.setInterval(() => void load(), LIMITS_REFRESH_MS);
    const onVisible = () => document.visibilityState === "visible" && void load();
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      alive = false;
      window.clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, []);
  return (
    <section class="limits" data-test="plan-limits">
      <h3>{t("limits.title")}</h3>
      {ans === null && <p class="muted">{t("board.loading")}</p>}
      {ans && "error" in ans && <p class="notice">{limitsErrorLine(ans.error)}</p>}
      {ans && "limits" in ans && ans.limits.length === 0 && <p class="muted">{t("limits.none")}</p>}
      {ans && "limits" in ans && <LimitBars limits={ans.limits} />}
    </section>
  );
}

/** The bars of a limits answer: how much of each window is used and when it resets. */
export function LimitBars(props: { limits: Limit[] }) {
  return (
    <ul class="limit-bars">
      {props.limits.map((l) => {
        const used = typeof l.utilization === "number" ? Math.max(0, Math.min(100, l.utilization)) : 0;
        const high = used >= 80;
        return (
          <li key={l.key} data-limit={l.key}>
            <span class="bar-label">{serverText(l.label)}</span>
            <svg class="bar" role="img" aria-label={t("limits.used", { n: Math.round(used) })}>
              <rect width="100%" height="100%" rx="3" fill="var(--line, #24304a)" />
              <rect width={`${Math.max(0.5, used)}%`} height="100%" rx="3" fill={high ? "var(--err)" : "var(--accent)"} />
            </svg>
            <span class="bar-value">
              {t("limits.used", { n: Math.round(used) })}
              {l.resets_at && <span class="muted"> · {untilText(minutesUntil(l.resets_at))}</span>}
            </span>
          </li>
        );
      })}
    </ul>
  );
}
