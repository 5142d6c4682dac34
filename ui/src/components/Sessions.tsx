import { useEffect, useMemo, useState } from "preact/hooks";
import { t } from "../i18n";
import { get, post, failure } from "../api";
import { toast } from "../store";
import { Modal, Markdown, confirmAction, useFetch } from "./ui";
import { ArtifactList } from "./Artifacts";
import { back, close, go, goFrom } from "../router";
import { ago, dateTime } from "../format";
import { errorText } from "../actions";
import type { SessionEntry, TranscriptMessage } from "../sessions";
import { continueSession } from "../conversation_api";
import { LIST_LIMIT, MANY_LINES, agentsOf, cleanTitle, notificationBody, rangeQuery, sizeText, speakerOf, splitRules } from "../sessions";

// What the list was filtered by survives opening a transcript and coming back.
const filters = { q: "", from: "", to: "", hidden: false };
export function clearSessionFilters(): void {
  Object.assign(filters, { q: "", from: "", to: "", hidden: false });
}
const SEARCH_DELAY_MS = 300;
const LONG_TEXT = 1500;

export const sessionPath = (s: { project: string; id: string }) => `session/${encodeURIComponent(s.project)}/${encodeURIComponent(s.id)}`;

async function hideSession(id: string): Promise<boolean> {
  if (!(await confirmAction(t("sessions.hideConfirm"), false))) return false;
  try {
    const a = await post("/api/sessions/hide", { id });
    const f = failure(a);
    if (f) {
      toast(errorText(f), "error");
      return false;
    }
    toast(t("sessions.hidden"));
    return true;
  } catch {
    toast(t("err.network"), "error");
    return false;
  }
}

/** Takes sessions off the hidden list; answers whether the server did. */
export async function unhideSessions(ids: string[]): Promise<boolean> {
  try {
    const a = await post("/api/sessions/unhide", { ids });
    const f = failure(a);
    if (f) {
      toast(errorText(f), "error");
      return false;
    }
    toast(t("sessions.shown"));
    return true;
  } catch {
    toast(t("err.network"), "error");
    return false;
  }
}

/** "Continue as a card": the text the new card resumes the session with. */
export function ContinueBox(props: { project: string; sid: string; onDone?: () => void }) {
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const send = async () => {
    if (!text.trim() || busy) return;
    setBusy(true);
    const r = await continueSession(props.project, props.sid, { text: text.trim() });
    setBusy(false);
    if ("error" in r) {
      toast(errorText(r.error), "error");
      return;
    }
    toast(t("sessions.continued", { title: r.title }));
    setText("");
    props.onDone?.();
    go(`card/${r.card_id}`);
  };
  return (
    <div class="continue-box" data-section="continue-session">
      <textarea
        rows={2}
        value={text}
        placeholder={t("sessions.continuePh")}
        aria-label={t("sessions.continue")}
        onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey) && !e.isComposing) {
            e.preventDefault();
            void send();
          }
        }}
      />
      <button class="btn btn-primary btn-xs" data-action="continue-session" disabled={!text.trim() || busy} onClick={send}>
        {t("sessions.continue")}
      </button>
    </div>
  );
}

function SessionRow(props: { s: SessionEntry; hidden: boolean; now: number; onHide: () => void; onShow: () => void }) {
  const s = props.s;
  const [continuing, setContinuing] = useState(false);
  return (
    <li class={"srow" + (props.hidden ? " srow-hidden" : "")} data-sid={s.id}>
      <button class="srow-main linkish" onClick={() => goFrom(sessionPath(s))}>
        <span class="srow-title">{s.preview || t("sessions.untitled")}</span>
        <span class="srow-meta">
          <span class="age" title={dateTime(s.mtime)}>
            {ago(s.mtime, props.now)}
          </span>
          {s.model && <span class="chip">{s.model}</span>}
          {s.side && <span class="chip chip-agent">{t("sessions.subagents")}</span>}
          {props.hidden && <span class="chip">{t("sessions.hiddenMark")}</span>}
          <span class="muted">
            {s.messages >= MANY_LINES ? t("sessions.manyLines", { n: MANY_LINES - 1 }) : t("sessions.lines", { n: s.messages })} · {sizeText(s.size)}
          </span>
        </span>
      </button>
      <div class="srow-side">
        {s.card_id ? (
          <button class="chip chip-card" onClick={() => go(`card/${s.card_id}`)} title={s.card_title || `#${s.card_id}`}>
            #{s.card_id} {s.card_title}
          </button>
        ) : null}
        <button class={"btn btn-ghost btn-xs" + (continuing ? " btn-on" : "")} data-action="continue-open" onClick={() => setContinuing(!continuing)} aria-expanded={continuing}>
          {t("sessions.continue")}
        </button>
        {props.hidden ? (
          <button class="btn btn-ghost btn-xs" data-action="unhide" onClick={props.onShow}>
            {t("sessions.unhide")}
          </button>
        ) : (
          <button class="btn btn-ghost btn-xs" onClick={props.onHide} title={t("sessions.hide")} aria-label={t("sessions.hide")}>
            {t("sessions.hide")}
          </button>
        )}
      </div>
      {continuing && <ContinueBox project={s.project} sid={s.id} />}
    </li>
  );
}

export function Sessions() {
  const [q, setQ] = useState(filters.q);
  const [typed, setTyped] = useState(filters.q);
  const [from, setFrom] = useState(filters.from);
  const [to, setTo] = useState(filters.to);
  const [showHidden, setShowHidden] = useState(filters.hidden);
  const [gone, setGone] = useState<string[]>([]);
  Object.assign(filters, { q, from, to, hidden: showHidden });
  useEffect(() => {
    const timer = setTimeout(() => setQ(typed.trim()), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [typed]);
  const query = [q && `q=${encodeURIComponent(q)}`, rangeQuery(from, to)].filter(Boolean).join("&");
  const listed = (d: any) => Array.isArray(d);
  // The hidden list is the difference of the full list and the board's (kanban) list.
  const [visible, reload] = useFetch<SessionEntry[]>(`/api/sessions?kanban=1${query ? "&" + query : ""}`, query, listed);
  const [all, reloadAll] = useFetch<SessionEntry[]>(showHidden ? `/api/sessions${query ? "?" + query : ""}` : "", showHidden ? query : null, (d) => !showHidden || listed(d));
  const shown = useMemo(() => new Set(visible.state === "ok" ? visible.data.map((s) => s.id) : []), [visible]);
  const rows = showHidden && all.state === "ok" ? all.data : visible.state === "ok" ? visible.data : [];
  const now = Date.now();
  const list = rows.filter((s) => !gone.includes(s.id) || showHidden);
  // What was hidden here stays out: the server never lists it again, and the list on
  // screen until the new one arrives still holds it.
  const refresh = () => {
    reload();
    if (showHidden) reloadAll();
  };
  return (
    <Modal title={t("sessions.title")} onClose={close} wide tall label={t("sessions.title")}>
      <div class="sess-tools">
        <input
          type="search"
          value={typed}
          placeholder={t("sessions.search")}
          aria-label={t("sessions.search")}
          onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)}
        />
        <div class="row range-dates">
          <input type="date" name="since" value={from} aria-label={t("usage.from")} onChange={(e) => setFrom((e.currentTarget as HTMLInputElement).value)} />
          <span class="muted">–</span>
          <input type="date" name="until" value={to} aria-label={t("usage.to")} onChange={(e) => setTo((e.currentTarget as HTMLInputElement).value)} />
          {(from || to) && (
            <button class="btn btn-ghost btn-xs" onClick={() => (setFrom(""), setTo(""))}>
              {t("sessions.anyDate")}
            </button>
          )}
        </div>
        <div class="row">
          <label class="switch small">
            <input type="checkbox" checked={showHidden} onChange={(e) => setShowHidden((e.currentTarget as HTMLInputElement).checked)} />
            <span>{t("sessions.showHidden")}</span>
          </label>
          <span class="grow" />
          <button class="btn btn-ghost btn-xs" onClick={refresh}>
            ↻ {t("usage.refresh")}
          </button>
        </div>
      </div>
      {visible.state === "missing" && <p class="err">{t("err.notFound")}</p>}
      {visible.state === "failed" && <p class="err">{t("sessions.failed")}</p>}
      {visible.state === "loading" && <p class="muted">{t("board.loading")}</p>}
      {visible.state === "ok" && list.length === 0 && <p class="muted">{q || from || to ? t("sessions.noMatch") : t("sessions.empty")}</p>}
      <ul class="slist">
        {list.map((s) => (
          <SessionRow
            key={s.id}
            s={s}
            now={now}
            hidden={(showHidden && visible.state === "ok" && !shown.has(s.id)) || gone.includes(s.id)}
            onHide={async () => {
              if (await hideSession(s.id)) setGone([...gone, s.id]);
            }}
            onShow={async () => {
              if (!(await unhideSessions([s.id]))) return;
              setGone(gone.filter((x) => x !== s.id));
              refresh();
            }}
          />
        ))}
      </ul>
      {rows.length >= LIST_LIMIT && <p class="muted small">{t("sessions.limit", { n: LIST_LIMIT })}</p>}
    </Modal>
  );
}

function Bubble(props: { m: TranscriptMessage; opens: boolean }) {
  const m = props.m;
  const sp = speakerOf(m);
  const [open, setOpen] = useState(false);
  const [rulesOpen, setRulesOpen] = useState(false);
  // A card prompt carries the board's operating rules ahead of the user's words; they are
  // the same every time, so they stay folded away.
  const split = sp.kind === "me" ? splitRules(m.text) : { rules: "", own: m.text };
  const raw = sp.kind === "report" ? notificationBody(m.text) : split.own;
  const long = raw.length > LONG_TEXT;
  const text = long && !open ? raw.slice(0, LONG_TEXT) + "…" : raw;
  const agent = "agent" in sp ? sp.agent || t("sessions.subagent") : "";
  const who =
    sp.kind === "me" ? t("sessions.me") : sp.kind === "claude" ? "Claude" : sp.kind === "handoff" ? `Claude → ${agent}` : sp.kind === "report" ? t("sessions.report", { agent }) : agent;
  return (
    <li class={`msg msg-${sp.kind}` + (m.side ? " msg-side" : "")} data-speaker={sp.kind}>
      {props.opens && <div class="msg-delegation">{t("sessions.delegated", { agent })}</div>}
      <div class="msg-who">
        {(sp.kind === "agent" || sp.kind === "report" || sp.kind === "handoff") && <span class="dot dot-agent" />}
        {who}
      </div>
      {split.rules && (
        <button class="linkish msg-rules" onClick={() => setRulesOpen(!rulesOpen)} aria-expanded={rulesOpen}>
          {rulesOpen ? t("sessions.rulesHide") : t("sessions.rulesShow")}
        </button>
      )}
      {split.rules && rulesOpen && <div class="msg-plain msg-rules-text">{split.rules}</div>}
      <div class="msg-body">{sp.kind === "me" || sp.kind === "handoff" ? <div class="msg-plain">{text}</div> : <Markdown text={text} />}</div>
      {long && (
        <button class="linkish msg-more" onClick={() => setOpen(!open)}>
          {open ? t("sessions.less") : t("sessions.more")}
        </button>
      )}
    </li>
  );
}

export function SessionReader(props: { project: string; sid: string }) {
  const url = `/api/session/${encodeURIComponent(props.project)}/${encodeURIComponent(props.sid)}`;
  const [load] = useFetch<TranscriptMessage[]>(url, url, (d) => Array.isArray(d));
  const [sides, setSides] = useState(true);
  const ms = load.state === "ok" ? load.data : [];
  const agents = agentsOf(ms);
  const first = ms.find((m) => speakerOf(m).kind === "me");
  const title = (first && cleanTitle(first.text).slice(0, 80)) || props.sid.slice(0, 8);
  const visible = sides ? ms : ms.filter((m) => !m.side);
  const [hidden, setHidden] = useState(false);
  return (
    <Modal
      title={
        <span class="reader-title">
          <button class="btn btn-ghost btn-xs" onClick={back} aria-label={t("sessions.back")} title={t("sessions.back")}>
            ←
          </button>
          <span class="title-text" title={title}>
            {title}
          </span>
        </span>
      }
      onClose={back}
      side
      label={t("sessions.reader")}
      footer={
        <>
          <span class="mono muted reader-id" title={props.project}>
            {props.sid}
          </span>
          <span class="grow" />
          {!hidden && (
            <button class="btn btn-xs" onClick={async () => setHidden(await hideSession(props.sid))}>
              {t("sessions.hide")}
            </button>
          )}
        </>
      }
    >
      {load.state === "missing" && <p class="err">{t("err.notFound")}</p>}
      {load.state === "failed" && <p class="err">{t("sessions.failed")}</p>}
      {load.state === "loading" && <p class="muted">{t("board.loading")}</p>}
      {load.state === "ok" && ms.length === 0 && <p class="muted">{t("sessions.noTranscript")}</p>}
      {ms.length > 0 && (
        <div class="row reader-head">
          <span class="muted">{t("sessions.count", { n: ms.length })}</span>
          {agents.map((a) => (
            <span key={a} class="chip chip-agent">
              {a}
            </span>
          ))}
          <span class="grow" />
          {ms.some((m) => m.side) && (
            <label class="switch small">
              <input type="checkbox" checked={sides} onChange={(e) => setSides((e.currentTarget as HTMLInputElement).checked)} />
              <span>{t("sessions.showSide")}</span>
            </label>
          )}
        </div>
      )}
      {load.state === "ok" && ms.length > 0 && <ArtifactList session={props.sid} />}
      <ol class="convo">
        {visible.map((m, i) => (
          // A hand-off opens a new stretch of side conversation unless the same agent spoke just before.
          <Bubble key={i} m={m} opens={m.side && m.role === "user" && (i === 0 || !visible[i - 1].side || visible[i - 1].sub !== m.sub)} />
        ))}
      </ol>
      {load.state === "ok" && ms.length > 0 && (
        <section class="block">
          <h3>{t("sessions.continueTitle")}</h3>
          <ContinueBox project={props.project} sid={props.sid} />
        </section>
      )}
    </Modal>
  );
}

/** A session's list entry by its id (the list answers the newest sessions of the folder). */
export async function findSession(id: string): Promise<SessionEntry | null> {
  const a = await get<SessionEntry[]>("/api/sessions").catch(() => null);
  return a && Array.isArray(a.data) ? (a.data.find((s) => s.id === id) ?? null) : null;
}
