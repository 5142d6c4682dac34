import { useEffect, useState } from "preact/hooks";
import { t } from "../i18n";
import type { TextId } from "../i18n";
import { Modal } from "./ui";
import { close } from "../router";
import { compact, num } from "../format";
import { loadOffice } from "../progression_api";
import type { OfficeData, PaceFigure } from "../progression_api";

/** How each desk shape is drawn; an unknown shape gets the default figure. */
const SHAPE_FACES: Record<string, string> = {
  default: "🧑‍💻",
  slime: "🟢",
  robot: "🤖",
  dog: "🐶",
  cat: "🐱",
  penguin: "🐧",
  rabbit: "🐰",
  lion: "🦁",
  dragon: "🐉",
};

function PaceRow(props: { label: string; f: PaceFigure }) {
  const { f } = props;
  const pct = f.pct === null ? "" : `${f.pct > 0 ? "+" : ""}${f.pct}%`;
  return (
    <div class="pace-row" data-pace={props.label}>
      <b>{props.label}</b>
      <span class="pace-today">{compact(f.today)}</span>
      <span class={f.pct === null ? "muted" : f.pct >= 0 ? "pace-up" : "pace-down"}>
        {f.avg === null ? t("office.paceNone") : t("office.paceVs", { d: f.days, avg: compact(f.avg), pct })}
      </span>
    </div>
  );
}

/** The office: the level all experience reached, the agents ranked by delegations, and
 *  today's pace against the recent days of use. */
export function Office() {
  const [data, setData] = useState<OfficeData | null | "loading">("loading");
  useEffect(() => {
    let gone = false;
    loadOffice()
      .then((d) => !gone && setData(d))
      .catch(() => !gone && setData(null));
    return () => {
      gone = true;
    };
  }, []);

  let body;
  if (data === "loading") body = <p class="muted">{t("office.loading")}</p>;
  else if (!data) body = <p class="err">{t("office.failed")}</p>;
  else {
    const { level, agents, pace } = data;
    const top = level.xp_next_level === level.xp_this_level;
    body = (
      <>
        <section class="office-level" data-level={level.level}>
          <h3>{t("office.level", { n: level.level })}</h3>
          <div class="bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={level.pct}>
            <div class="bar-fill" style={{ width: `${Math.min(100, Math.max(0, level.pct))}%` }} />
          </div>
          <p class="muted">
            {top
              ? t("office.xpMax", { xp: num(level.xp) })
              : t("office.xp", { xp: num(level.xp), left: num(level.xp_next_level - level.xp) })}{" "}
            · {level.pct}%
          </p>
          <p class="muted small">{t("office.xpHint")}</p>
        </section>

        {pace && (
          <section class="office-pace">
            <h3>{t("office.pace")}</h3>
            <PaceRow label={t("office.paceInput")} f={pace.input} />
            <PaceRow label={t("office.paceOutput")} f={pace.output} />
          </section>
        )}

        <section>
          <h3>{t("office.agents")}</h3>
          {agents.length === 0 && <p class="muted">{t("office.noAgents")}</p>}
          <ol class="office-agents">
            {agents.map((a) => (
              <li key={a.key} class="office-agent" data-agent={a.key}>
                <span class="office-rank">{a.rank}</span>
                <span class="office-face" style={{ background: a.color }} title={a.shape} aria-hidden="true">
                  {SHAPE_FACES[a.shape] ?? SHAPE_FACES.default}
                </span>
                <span class="office-name">
                  <b>{a.name}</b>
                  {a.name !== a.key && <span class="muted mono small"> {a.key}</span>}
                </span>
                <span class={`office-origin origin-${a.origin}`}>{t(`office.origin.${a.origin}` as TextId)}</span>
                <span class="office-count">{t("office.count", { n: a.count })}</span>
              </li>
            ))}
          </ol>
        </section>
      </>
    );
  }
  return (
    <Modal title={t("office.title")} onClose={close} label={t("office.title")}>
      <div class="office">{body}</div>
    </Modal>
  );
}
