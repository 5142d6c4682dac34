import { useEffect, useState } from "preact/hooks";
import { t, getLang } from "../i18n";
import type { TextId } from "../i18n";
import { useStore, toast } from "../store";
import { EFFORTS } from "../types";
import type { CalendarEntry, Schedule, ScheduleCalendar, ScheduleKind, ScheduleUpcoming, UpcomingRun } from "../types";
import { Modal, Field, Select, confirmAction, plainOption } from "./ui";
import { close, goFrom } from "../router";
import { dateTime } from "../format";
import { serverText } from "../server_texts";
import { viewUrl } from "./Artifacts";
import {
  createSchedule,
  kstToday,
  listSchedules,
  monthGrid,
  parseTime,
  parseWeekly,
  scheduleAction,
  scheduleCalendar,
  scheduleUpcoming,
  shiftMonth,
} from "../schedules_api";
import type { ScheduleAction, ScheduleForm } from "../schedules_api";

const WEEKDAYS: TextId[] = ["sched.mon", "sched.tue", "sched.wed", "sched.thu", "sched.fri", "sched.sat", "sched.sun"];

/** What a schedule's kind and value say, in words. */
export function describe(kind: string, value: string): string {
  if (kind === "daily") return t("sched.everyDay", { time: parseTime(value) ?? "09:00" });
  if (kind === "weekly") {
    const w = parseWeekly(value) ?? { days: [0], time: "09:00" };
    return t("sched.everyWeek", { days: w.days.map((d) => t(WEEKDAYS[d])).join(", "), time: w.time });
  }
  const n = Number(value);
  return t("sched.everyMinutes", { n: Number.isInteger(n) ? Math.max(1, n) : 60 });
}

type Draft = { title: string; prompt: string; model: string; effort: string; kind: ScheduleKind; minutes: string; time: string; days: number[]; ready: boolean; start: boolean };

const EMPTY: Draft = { title: "", prompt: "", model: "", effort: "", kind: "daily", minutes: "60", time: "09:00", days: [0], ready: false, start: true };

function draftOf(s: Schedule): Draft {
  const w = s.kind === "weekly" ? parseWeekly(s.value) : null;
  return {
    ...EMPTY,
    title: s.title,
    prompt: s.prompt,
    model: s.model,
    effort: s.effort,
    kind: s.kind,
    minutes: s.kind === "interval" ? s.value : "60",
    time: s.kind === "daily" ? parseTime(s.value) ?? "09:00" : w?.time ?? "09:00",
    days: w?.days ?? [0],
  };
}

function formOf(d: Draft): ScheduleForm {
  const value = d.kind === "interval" ? d.minutes.trim() : d.kind === "daily" ? d.time : `${d.days.join(",")}:${d.time}`;
  return { title: d.title.trim(), prompt: d.prompt.trim(), model: d.model, effort: d.effort, kind: d.kind, value, ready: d.ready };
}

function ScheduleEditor(props: { initial: Draft; editing: boolean; onSave: (d: Draft) => Promise<boolean>; onCancel?: () => void }) {
  const config = useStore((s) => s.config);
  const [d, setD] = useState<Draft>(props.initial);
  const [err, setErr] = useState("");
  const [busy, setBusy] = useState(false);
  const set = (patch: Partial<Draft>) => setD({ ...d, ...patch });
  const str = (e: Event) => (e.currentTarget as HTMLInputElement).value;
  const models = config?.models ?? [];
  const save = async () => {
    if (!d.prompt.trim()) return setErr(t("sched.promptRequired"));
    if (d.kind === "interval" && !(Number.isInteger(Number(d.minutes)) && Number(d.minutes) >= 1)) return setErr(t("sched.badMinutes"));
    if (d.kind !== "interval" && !parseTime(d.time)) return setErr(t("sched.badTime"));
    if (d.kind === "weekly" && d.days.length === 0) return setErr(t("sched.noDays"));
    setErr("");
    setBusy(true);
    const ok = await props.onSave(d);
    setBusy(false);
    if (ok && !props.editing) setD(EMPTY);
  };
  return (
    <form class="form sched-form" onSubmit={(e) => (e.preventDefault(), void save())}>
      <Field label={t("sched.fTitle")}>
        <input name="sched-title" value={d.title} placeholder={t("sched.fTitlePh")} onInput={(e) => set({ title: str(e) })} />
      </Field>
      <Field label={t("sched.fPrompt")} wide hint={err ? <span class="err">{err}</span> : t("sched.fPromptHint")}>
        <textarea name="sched-prompt" rows={4} value={d.prompt} placeholder={t("sched.fPromptPh")} onInput={(e) => set({ prompt: str(e) })} />
      </Field>
      <Field label={t("sched.fKind")}>
        <Select
          name="sched-kind"
          value={d.kind}
          onChange={(kind) => set({ kind: kind as ScheduleKind })}
          options={(["interval", "daily", "weekly"] as const).map((k) => ({ value: k, label: t(`sched.kind.${k}` as TextId) }))}
        />
      </Field>
      {d.kind === "interval" ? (
        <Field label={t("sched.fMinutes")}>
          <input name="sched-minutes" type="number" min={1} step={1} value={d.minutes} onInput={(e) => set({ minutes: str(e) })} />
        </Field>
      ) : (
        <Field label={t("sched.fTime")}>
          <input name="sched-time" type="time" value={d.time} onInput={(e) => set({ time: str(e) })} />
        </Field>
      )}
      {d.kind === "weekly" && (
        <fieldset class="field field-wide sched-days">
          <legend class="field-label">{t("sched.fDays")}</legend>
          {WEEKDAYS.map((id, i) => (
            <label key={id} class="check">
              <input
                type="checkbox"
                name={`sched-day-${i}`}
                checked={d.days.includes(i)}
                onChange={(e) => set({ days: (e.currentTarget as HTMLInputElement).checked ? [...d.days, i].sort() : d.days.filter((x) => x !== i) })}
              />
              {t(id)}
            </label>
          ))}
        </fieldset>
      )}
      <Field label={t("filter.model")}>
        <Select name="sched-model" value={d.model} onChange={(model) => set({ model })} options={[{ value: "", label: t("sched.default") }, ...models.map(plainOption)]} />
      </Field>
      <Field label={t("sched.fEffort")}>
        <Select name="sched-effort" value={d.effort} onChange={(effort) => set({ effort })} options={[{ value: "", label: t("sched.default") }, ...EFFORTS.map(plainOption)]} />
      </Field>
      <p class="field-wide muted sched-perm">{t("sched.permNote")}</p>
      {!props.editing && (
        <>
          <label class="check field-wide">
            <input type="checkbox" name="sched-ready" checked={d.ready} onChange={(e) => set({ ready: (e.currentTarget as HTMLInputElement).checked })} />
            {t("sched.fReady")}
          </label>
          {!d.ready && (
            <label class="check field-wide">
              <input type="checkbox" name="sched-start" checked={d.start} onChange={(e) => set({ start: (e.currentTarget as HTMLInputElement).checked })} />
              {t("sched.fStart")}
            </label>
          )}
        </>
      )}
      <div class="row field-wide">
        {props.onCancel && (
          <button type="button" class="btn" onClick={props.onCancel}>
            {t("confirm.cancel")}
          </button>
        )}
        <button type="submit" class="btn btn-primary" disabled={busy} data-action={props.editing ? "sched-save" : "sched-create"}>
          {props.editing ? t("sched.save") : t("sched.create")}
        </button>
      </div>
    </form>
  );
}

function CardLink(props: { id: number; status: string; label?: string }) {
  return (
    <button class={"link-card badge-" + props.status} onClick={() => goFrom(`card/${props.id}`)} title={t(`status.${props.status}` as TextId)}>
      #{props.id} {props.label ?? t(`status.${props.status}` as TextId)}
    </button>
  );
}

function ScheduleRow(props: { s: Schedule; reload: () => void }) {
  const s = props.s;
  const [editing, setEditing] = useState(false);
  const act = async (a: ScheduleAction) => {
    if (a === "delete" && !(await confirmAction(t("sched.confirmDelete", { title: s.title })))) return;
    if (a === "resetup" && !(await confirmAction(t("sched.confirmResetup"), false))) return;
    const ok = await scheduleAction(s.id, a);
    toast(ok ? t(`sched.did.${a}` as TextId) : t("sched.failed"), ok ? "info" : "error");
    props.reload();
  };
  const last = s.last_card;
  return (
    <li class={"sched" + (s.enabled ? "" : " sched-off")} data-schedule={s.id}>
      <div class="sched-head">
        <strong class="sched-title">{s.title}</strong>
        <span class={"badge " + (s.ready ? "badge-done" : "badge-review")}>{s.ready ? t("sched.ready") : t("sched.setup")}</span>
        {!s.enabled && <span class="badge badge-backlog">{t("sched.paused")}</span>}
        <span class="muted">{describe(s.kind, s.value)}</span>
      </div>
      <dl class="sched-facts">
        <dt>{t("sched.next")}</dt>
        <dd>{s.enabled ? dateTime(s.next_run) : "–"}</dd>
        <dt>{t("sched.lastRun")}</dt>
        <dd>{dateTime(s.last_run)}</dd>
        <dt>{s.ready ? t("sched.lastCard") : t("sched.setupCard")}</dt>
        <dd>
          {last ? (
            <>
              <CardLink id={last.id} status={last.status} />
              {last.snippet && <span class="muted sched-snippet"> {snippetText(last.snippet)}</span>}
            </>
          ) : s.ready ? (
            "–"
          ) : (
            <span class="muted">{t("sched.setupHint")}</span>
          )}
        </dd>
      </dl>
      <div class="row sched-actions">
        {!s.ready && last && WAITING.includes(last.status) ? (
          // The set-up dialogue is under way: its card is where the user answers.
          <button class="btn btn-xs btn-primary" onClick={() => goFrom(`card/${last.id}`)} data-action="sched-open-setup">
            {t("sched.openSetup")}
          </button>
        ) : (
          <button class="btn btn-xs" onClick={() => act("run")} data-action="sched-run">
            {s.ready ? t("sched.runNow") : t("sched.startSetup")}
          </button>
        )}
        <button class="btn btn-xs" onClick={() => act("toggle")} data-action="sched-toggle">
          {s.enabled ? t("sched.pause") : t("sched.resume")}
        </button>
        <button class="btn btn-xs" onClick={() => setEditing(!editing)} aria-expanded={editing} data-action="sched-edit">
          {t("sched.edit")}
        </button>
        {s.ready ? (
          <button class="btn btn-xs" onClick={() => act("resetup")} data-action="sched-resetup">
            {t("sched.resetup")}
          </button>
        ) : null}
        <button class="btn btn-xs btn-danger" onClick={() => act("delete")} data-action="sched-delete">
          {t("sched.delete")}
        </button>
      </div>
      {editing && (
        <ScheduleEditor
          initial={draftOf(s)}
          editing
          onCancel={() => setEditing(false)}
          onSave={async (d) => {
            const ok = await scheduleAction(s.id, "edit", formOf(d));
            toast(ok ? t("sched.saved") : t("sched.failed"), ok ? "info" : "error");
            if (ok) {
              setEditing(false);
              props.reload();
            }
            return ok;
          }}
        />
      )}
    </li>
  );
}

/** The time of a run in UTC+9, the zone whose days the calendar shows. */
function timeOf(ts: number): string {
  return new Intl.DateTimeFormat(getLang(), { hour: "2-digit", minute: "2-digit", timeZone: "Asia/Seoul" }).format(new Date(ts * 1000));
}

/** A result's start as the list shows it: a question's marker as a mark, not as protocol. */
function snippetText(s: string): string {
  return serverText(s).split("@@ASK@@").join("❓");
}

const WAITING = ["todo", "running", "review"];

function PastRun(props: { e: CalendarEntry }) {
  const e = props.e;
  return (
    <div class={"cal-run badge-" + e.status}>
      <button class="cal-card" onClick={() => goFrom(`card/${e.card_id}`)} title={`#${e.card_id} ${e.name} · ${t(`status.${e.status}` as TextId)}`}>
        #{e.card_id} {e.name}
      </button>
      {e.link && (
        <a class="cal-art" href={viewUrl(e.link.path)} target="_blank" rel="noopener" title={e.link.name}>
          📄 {e.link.name}
        </a>
      )}
    </div>
  );
}

function FutureRun(props: { r: UpcomingRun }) {
  const r = props.r;
  return (
    <div class="cal-future" title={t("sched.upcoming")}>
      ⏰ {timeOf(r.at)} {r.title}
      {r.runs > 1 && <span class="muted"> ×{r.runs}</span>}
    </div>
  );
}

function Calendar(props: { version: number }) {
  const today = kstToday();
  const [month, setMonth] = useState(today.slice(0, 7));
  const [past, setPast] = useState<ScheduleCalendar | null>(null);
  const [future, setFuture] = useState<ScheduleUpcoming | null>(null);
  const days = monthGrid(month);
  const from = days[0];
  const to = days[days.length - 1];
  useEffect(() => {
    let gone = false;
    void scheduleCalendar(from, to).then((c) => !gone && setPast(c));
    const start = today > from ? today : from;
    if (start <= to) void scheduleUpcoming(start, to).then((u) => !gone && setFuture(u));
    else setFuture(null);
    return () => {
      gone = true;
    };
  }, [month, props.version]);
  const fmt = new Intl.DateTimeFormat(getLang(), { year: "numeric", month: "long", timeZone: "UTC" });
  const dayFmt = new Intl.DateTimeFormat(getLang(), { month: "numeric", day: "numeric", weekday: "short", timeZone: "UTC" });
  const at = (d: string) => new Date(`${d}T12:00:00Z`);
  const pastOf = (d: string) => past?.days[d] ?? [];
  const futureOf = (d: string) => (d >= today ? future?.days[d] ?? [] : []);
  const busy = days.filter((d) => d.slice(0, 7) === month && (pastOf(d).length || futureOf(d).length));
  return (
    <section class="sched-cal" aria-label={t("sched.calendar")}>
      <div class="row cal-nav">
        <button class="btn btn-xs" onClick={() => setMonth(shiftMonth(month, -1))} aria-label={t("sched.prevMonth")}>
          ‹
        </button>
        <strong class="cal-month">{fmt.format(at(`${month}-01`))}</strong>
        <button class="btn btn-xs" onClick={() => setMonth(shiftMonth(month, 1))} aria-label={t("sched.nextMonth")}>
          ›
        </button>
        {month !== today.slice(0, 7) && (
          <button class="btn btn-xs btn-ghost" onClick={() => setMonth(today.slice(0, 7))}>
            {t("sched.thisMonth")}
          </button>
        )}
        <span class="muted cal-zone">{t("sched.zone")}</span>
      </div>
      <div class="cal-grid" role="grid">
        {WEEKDAYS.map((id) => (
          <div key={id} class="cal-wd" role="columnheader">
            {t(id)}
          </div>
        ))}
        {days.map((d) => (
          <div
            key={d}
            role="gridcell"
            class={"cal-day" + (d.slice(0, 7) === month ? "" : " cal-out") + (d === today ? " cal-today" : "")}
            aria-current={d === today ? "date" : undefined}
            data-day={d}
          >
            <span class="cal-num">{Number(d.slice(8))}</span>
            {pastOf(d).map((e) => (
              <PastRun key={e.card_id} e={e} />
            ))}
            {futureOf(d).map((r) => (
              <FutureRun key={`${r.id}-${d}`} r={r} />
            ))}
          </div>
        ))}
      </div>
      <ol class="cal-list">
        {busy.length === 0 && <li class="muted">{t("sched.noRuns")}</li>}
        {busy.map((d) => (
          <li key={d} class={d === today ? "cal-today" : undefined} data-day={d}>
            <div class="cal-list-day">{dayFmt.format(at(d))}</div>
            {pastOf(d).map((e) => (
              <PastRun key={e.card_id} e={e} />
            ))}
            {futureOf(d).map((r) => (
              <FutureRun key={`${r.id}-${d}`} r={r} />
            ))}
          </li>
        ))}
      </ol>
    </section>
  );
}

export function Schedules() {
  const [list, setList] = useState<Schedule[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [tab, setTab] = useState<"list" | "calendar">("list");
  const [version, setVersion] = useState(0);
  const reload = () => {
    setVersion((v) => v + 1);
    listSchedules()
      .then((l) => {
        setFailed(l === null);
        if (l) setList(l);
      })
      .catch(() => setFailed(true));
  };
  useEffect(() => {
    reload();
    // Runs and set-up dialogues move on by themselves; the list follows them.
    const timer = setInterval(reload, 5000);
    return () => clearInterval(timer);
  }, []);
  const create = async (d: Draft) => {
    const r = await createSchedule(formOf(d));
    if ("error" in r) {
      toast(serverText(r.error), "error");
      return false;
    }
    if (!d.ready && d.start) await scheduleAction(r.id, "run");
    toast(d.ready || !d.start ? t("sched.created") : t("sched.createdSetup"));
    reload();
    return true;
  };
  return (
    <Modal title={t("sched.title")} onClose={close} wide label={t("sched.title")}>
      <div class="row seg" role="group">
        {(["list", "calendar"] as const).map((k) => (
          <button key={k} class={"btn btn-xs" + (tab === k ? " btn-on" : "")} aria-pressed={tab === k} onClick={() => setTab(k)} data-tab={k}>
            {t(k === "list" ? "sched.list" : "sched.calendar")}
          </button>
        ))}
      </div>
      {tab === "list" ? (
        <>
          <details class="sched-new" open={list !== null && list.length === 0}>
            <summary class="btn btn-ghost">+ {t("sched.new")}</summary>
            <p class="muted">{t("sched.intro")}</p>
            <ScheduleEditor initial={EMPTY} editing={false} onSave={create} />
          </details>
          {failed && <p class="err">{t("err.notFound")}</p>}
          {list && list.length === 0 && <p class="muted">{t("sched.empty")}</p>}
          {list && list.length > 0 && (
            <ul class="sched-list">
              {list.map((s) => (
                <ScheduleRow key={s.id} s={s} reload={reload} />
              ))}
            </ul>
          )}
        </>
      ) : (
        <Calendar version={version} />
      )}
    </Modal>
  );
}
