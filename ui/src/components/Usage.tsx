import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { t, getLang } from "../i18n";
import { Modal, useFetch } from "./ui";
import { sessionPath } from "./Sessions";
import { close, goFrom } from "../router";
import { compact, dollars, num } from "../format";
import type { Heatmap, UsageReport } from "../usage";
import { addDays, fillDays, heatGrid, isDay, kstToday, monthStarts, projectPath, unpricedFamilies } from "../usage";
import { useStore } from "../store";
import { PlanLimits } from "./PlanLimits";

const PRESETS = [1, 7, 30, 90, 365];
const DEFAULT_DAYS = 30;
const CELL = 11;
const GAP = 2;
const LEGEND_COLORS = ["var(--heat0)", "var(--heat1)", "var(--heat2)", "var(--heat3)", "var(--heat4)"];

function RangePicker(props: { from: string; to: string; today: string; onChange: (from: string, to: string) => void }) {
  const span = Math.round((Date.parse(props.to) - Date.parse(props.from)) / 86400000) + 1;
  const set = (from: string, to: string) => {
    if (!isDay(from) || !isDay(to)) return;
    props.onChange(from <= to ? from : to, from <= to ? to : from);
  };
  return (
    <div class="range" role="group" aria-label={t("usage.range")}>
      <div class="row seg">
        {PRESETS.map((d) => {
          const on = props.to === props.today && span === d;
          return (
            <button key={d} class={"btn btn-xs" + (on ? " btn-on" : "")} aria-pressed={on} onClick={() => set(addDays(props.today, 1 - d), props.today)}>
              {d === 1 ? t("usage.today") : t("timeline.days", { n: d })}
            </button>
          );
        })}
      </div>
      <div class="row range-dates">
        <input type="date" name="from" value={props.from} max={props.today} aria-label={t("usage.from")} onChange={(e) => set((e.currentTarget as HTMLInputElement).value, props.to)} />
        <span class="muted">–</span>
        <input type="date" name="to" value={props.to} max={props.today} aria-label={t("usage.to")} onChange={(e) => set(props.from, (e.currentTarget as HTMLInputElement).value)} />
      </div>
    </div>
  );
}

function Stat(props: { label: string; value: string; sub?: string; name: string }) {
  return (
    <div class="stat" data-stat={props.name}>
      <div class="stat-label">{props.label}</div>
      <div class="stat-value">{props.value}</div>
      {props.sub && <div class="stat-sub muted">{props.sub}</div>}
    </div>
  );
}

function Totals(props: { r: UsageReport }) {
  const x = props.r.totals;
  const sideShare = props.r.main_tokens + props.r.side_tokens > 0 ? props.r.side_tokens / (props.r.main_tokens + props.r.side_tokens) : 0;
  return (
    <section>
      <div class="stats">
        <Stat name="tokens" label={t("usage.tokens")} value={num(x.tokens)} sub={t("usage.split", { i: compact(x.input), o: compact(x.output), c: compact(x.cache) })} />
        <Stat name="cost" label={t("usage.cost")} value={dollars(x.cost)} sub={t("usage.costHint")} />
        <Stat name="sessions" label={t("usage.sessions")} value={num(x.sessions)} sub={t("usage.projects", { n: num(x.projects) })} />
        <Stat name="messages" label={t("usage.messages")} value={num(x.messages)} sub={t("usage.tools", { n: num(x.tool_calls) })} />
      </div>
      <div class="share" title={t("usage.sideHint")}>
        <span class="muted">{t("usage.main")}</span>
        <svg class="share-bar" aria-hidden="true">
          <rect width="100%" height="100%" rx="4" fill="var(--accent)" />
          <rect x={`${(1 - sideShare) * 100}%`} width={`${sideShare * 100}%`} height="100%" fill="#c4b5fd" />
        </svg>
        <span class="muted" data-stat="side">
          {t("usage.side", { p: (sideShare * 100).toFixed(sideShare > 0 && sideShare < 0.01 ? 1 : 0) })}
        </span>
      </div>
    </section>
  );
}

/** Horizontal bars: a label, a bar against the largest value, and the value. */
function Bars(props: { rows: { key: string; label: string; title?: string; value: number; note?: string; color?: string }[] }) {
  const max = Math.max(1, ...props.rows.map((r) => r.value));
  return (
    <ul class="bars">
      {props.rows.map((r) => (
        <li key={r.key} title={r.title ?? r.label}>
          <span class="bar-label">{r.label}</span>
          <svg class="bar" aria-hidden="true">
            <rect width={`${Math.max(0.5, (r.value / max) * 100)}%`} height="100%" rx="3" fill={r.color ?? "var(--accent)"} />
          </svg>
          <span class="bar-value">
            {compact(r.value)}
            {r.note && <span class="muted"> · {r.note}</span>}
          </span>
        </li>
      ))}
    </ul>
  );
}

const MODEL_COLORS: Record<string, string> = { opus: "#c678dd", sonnet: "#4a9eff", haiku: "#3fb950", other: "#94a3b8" };

function DayChart(props: { r: UsageReport; onPick: (day: string) => void }) {
  const days = fillDays(props.r);
  const max = Math.max(1, ...days.map((d) => d.tokens));
  const H = 120;
  const w = 100 / Math.max(1, days.length);
  const fmt = new Intl.DateTimeFormat(getLang(), { month: "numeric", day: "numeric", timeZone: "UTC" });
  const label = (d: string) => fmt.format(new Date(d + "T00:00:00Z"));
  return (
    <div class="daychart">
      <div class="row daychart-head">
        <span class="muted">{t("usage.max", { n: compact(max) })}</span>
      </div>
      <svg class="days" height={H} role="img" aria-label={t("usage.byDay")}>
        <line x1="0" x2="100%" y1={H - 0.5} y2={H - 0.5} stroke="var(--line)" />
        {days.map((d, i) => {
          const h = d.tokens > 0 ? Math.max(2, (d.tokens / max) * (H - 4)) : 0;
          return (
            <g key={d.date} class="day" data-date={d.date} onClick={() => d.tokens > 0 && props.onPick(d.date)}>
              <rect x={`${i * w}%`} width={`${w}%`} y="0" height={H} fill="transparent" />
              {h > 0 && <rect x={`${i * w + w * 0.12}%`} width={`${w * 0.76}%`} y={H - h} height={h} rx="2" fill="var(--accent)" />}
              <title>{`${d.date} · ${num(d.tokens)}`}</title>
            </g>
          );
        })}
      </svg>
      <div class="row daychart-axis muted">
        <span>{label(days[0]?.date ?? props.r.range.from)}</span>
        {days.length > 2 && <span>{label(days[Math.floor(days.length / 2)].date)}</span>}
        {days.length > 1 && <span>{label(days[days.length - 1].date)}</span>}
      </div>
    </div>
  );
}

function HeatMap(props: { h: Heatmap; from: string; to: string; onPick: (day: string) => void }) {
  const { cells, weeks, th } = heatGrid(props.h);
  const box = useRef<HTMLDivElement>(null);
  // The latest weeks matter most: a narrow screen starts scrolled to the right end.
  useLayoutEffect(() => {
    if (box.current) box.current.scrollLeft = box.current.scrollWidth;
  }, [weeks]);
  const left = 26;
  const top = 14;
  const step = CELL + GAP;
  // The weekday labels stand still beside the weeks, which scroll under a narrow screen.
  const width = weeks * step;
  const height = top + 7 * step;
  const months = new Intl.DateTimeFormat(getLang(), { month: "short", timeZone: "UTC" });
  const wd = new Intl.DateTimeFormat(getLang(), { weekday: "short", timeZone: "UTC" });
  const total = cells.reduce((s, c) => s + c.tokens, 0);
  const active = cells.filter((c) => c.tokens > 0).length;
  return (
    <div>
      <div class="heat-wrap">
      <svg class="heat heat-days" width={left} height={height} aria-hidden="true">
        {[1, 3, 5].map((r) => (
          <text key={r} x={0} y={top + r * step + CELL - 2} class="heat-text">
            {wd.format(new Date(Date.UTC(2001, 0, 7 + r)))}
          </text>
        ))}
      </svg>
      <div class="heat-scroll" ref={box}>
        <svg class="heat" width={width} height={height} role="img" aria-label={t("usage.heatmap")}>
          {monthStarts(cells).map((m) => (
            <text key={m.col} x={m.col * step} y={10} class="heat-text">
              {months.format(new Date(Date.UTC(2001, m.month - 1, 1)))}
            </text>
          ))}
          {cells.map((c) => {
            const inRange = c.date >= props.from && c.date <= props.to;
            return (
              <rect
                key={c.date}
                class={"heat-cell" + (inRange ? " heat-in" : "")}
                data-date={c.date}
                data-level={c.level}
                x={c.col * step}
                y={top + c.row * step}
                width={CELL}
                height={CELL}
                rx="2"
                fill={LEGEND_COLORS[c.level]}
                onClick={() => props.onPick(c.date)}
              >
                <title>{`${c.date} · ${num(c.tokens)}`}</title>
              </rect>
            );
          })}
        </svg>
      </div>
      </div>
      <div class="row heat-foot">
        <span class="muted">{t("usage.heatSummary", { d: num(active), n: compact(total) })}</span>
        <span class="grow" />
        <span class="muted">{t("usage.less")}</span>
        <svg class="legend" width={5 * step} height={CELL} role="img" aria-label={t("usage.legend")}>
          {LEGEND_COLORS.slice(0, th.length ? 5 : 1).map((c, i) => (
            <rect key={i} x={i * step} width={CELL} height={CELL} rx="2" fill={c}>
              <title>{i === 0 ? "0" : i < 4 ? `≤ ${num(th[i - 1])}` : `> ${num(th[2])}`}</title>
            </rect>
          ))}
        </svg>
        <span class="muted">{t("usage.more")}</span>
      </div>
    </div>
  );
}

function TopSessions(props: { r: UsageReport; folder: (id: string) => string; modelName: (key: string) => string }) {
  if (props.r.top_sessions.length === 0) return null;
  return (
    <div class="tl-scroll">
      <table class="tbl">
        <thead>
          <tr>
            <th>{t("usage.project")}</th>
            <th>{t("usage.session")}</th>
            <th>{t("usage.model")}</th>
            <th class="num">{t("usage.messages")}</th>
            <th class="num">{t("usage.tokens")}</th>
          </tr>
        </thead>
        <tbody>
          {props.r.top_sessions.map((s) => (
            <tr key={s.project + "/" + s.id}>
              <td class="ellip" title={s.project}>
                {props.folder(s.project)}
              </td>
              <td>
                {/* Sub-agent transcripts lie below their session's folder and open with it. */}
                {s.project === "subagents" ? (
                  <span class="mono" title={s.id}>
                    {s.id.slice(0, 14)}
                  </span>
                ) : (
                  <button class="linkish mono" title={s.id} onClick={() => goFrom(sessionPath(s))}>
                    {s.id.slice(0, 8)}
                  </button>
                )}
              </td>
              <td>
                <span class="dot" style={{ background: MODEL_COLORS[s.model] ?? MODEL_COLORS.other }} /> {props.modelName(s.model)}
              </td>
              <td class="num">{num(s.msgs)}</td>
              <td class="num">{num(s.tokens)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function Usage() {
  const today = kstToday();
  const [range, setRange] = useState({ from: addDays(today, 1 - DEFAULT_DAYS), to: today });
  const q = `from=${range.from}&to=${range.to}`;
  const [rep, reload] = useFetch<UsageReport>(`/api/usage?${q}`, q, (d) => d && d.totals && Array.isArray(d.by_day));
  const [heat, reloadHeat] = useFetch<Heatmap>("/api/usage/heatmap", 0, (d) => d && Array.isArray(d.days));
  const pick = (day: string) => setRange({ from: day, to: day });
  const r = rep.state === "ok" ? rep.data : null;
  const config = useStore((s) => s.config);
  const known = [config?.workdir ?? "", ...(config?.recent_workdirs ?? []), config?.home ?? ""];
  const folder = (id: string) => (id === "subagents" ? id : projectPath(id, known));
  // A family the price table does not know is counted under "other": the row names it.
  const unpriced = unpricedFamilies(config?.models ?? []);
  const modelName = (key: string) => (key === "other" && unpriced.length ? t("usage.otherWith", { names: unpriced.join(", ") }) : key);
  return (
    <Modal title={t("usage.title")} onClose={close} wide label={t("usage.title")}>
      <div class="usage">
        <div class="row usage-head">
          <RangePicker from={range.from} to={range.to} today={today} onChange={(from, to) => setRange({ from, to })} />
          <span class="grow" />
          <button
            class="btn btn-ghost btn-xs"
            onClick={() => {
              reload();
              reloadHeat();
            }}
          >
            ↻ {t("usage.refresh")}
          </button>
        </div>
        <PlanLimits />
        {rep.state === "missing" && <p class="err">{t("err.notFound")}</p>}
        {rep.state === "failed" && <p class="err">{t("usage.failed")}</p>}
        {rep.state === "loading" && <p class="muted">{t("board.loading")}</p>}
        {r && (
          <>
            <Totals r={r} />
            {r.totals.tokens === 0 && <p class="notice">{t("usage.empty")}</p>}
          </>
        )}
        <section>
          <h3>{t("usage.heatmap")}</h3>
          {heat.state === "ok" ? <HeatMap h={heat.data} from={range.from} to={range.to} onPick={pick} /> : heat.state !== "loading" && <p class="muted">{t("err.notFound")}</p>}
        </section>
        {r && r.totals.tokens > 0 && (
          <>
            <section>
              <h3>{t("usage.byDay")}</h3>
              <DayChart r={r} onPick={pick} />
            </section>
            <div class="grid2 usage-cols">
              <section>
                <h3>{t("usage.byModel")}</h3>
                <Bars
                  rows={r.by_model.map((m) => ({
                    key: m.model,
                    label: modelName(m.model),
                    title: m.model === "other" ? t("usage.otherHint") : undefined,
                    value: m.tokens,
                    note: dollars(m.cost),
                    color: MODEL_COLORS[m.model],
                  }))}
                />
              </section>
              <section>
                <h3>{t("usage.byProject")}</h3>
                <Bars rows={r.by_project.map((p) => ({ key: p.name, label: folder(p.name), title: p.name, value: p.tokens, note: t("usage.nSessions", { n: p.sessions }) }))} />
              </section>
            </div>
            <section>
              <h3>{t("usage.top")}</h3>
              <TopSessions r={r} folder={folder} modelName={modelName} />
            </section>
          </>
        )}
      </div>
    </Modal>
  );
}
