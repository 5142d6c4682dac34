import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Card, Config, Events, Task } from "../types";
import { EFFORTS, PERM_MODES } from "../types";
import { t, getLang } from "../i18n";
import type { TextId } from "../i18n";
import { useStore, toast } from "../store";
import { Modal, confirmAction, Field, Markdown, Select, cardOption, permOption, plainOption } from "./ui";
import { Clock } from "./Age";
import { approvals, composeAnswer, maskVault, parseQuestion, resultBody, withoutMarkers } from "../ask";
import type { Choice } from "../ask";
import { renderMarkdown } from "../markdown";
import { cost, dateTime, duration } from "../format";
import { answerCard, cardOp, moveCard } from "../actions";
import type { AnswerOptions } from "../actions";
import { AccountPicker } from "./AccountPicker";
import { get } from "../api";
import { quietLabel } from "./Board";
import { close, go, goFrom } from "../router";
import { ArtifactList } from "./Artifacts";
import { findSession, sessionPath } from "./Sessions";
import { parseApplyOps, parseVaultKeys, withoutBlocks } from "../approvals";
import { applyFs, applyVault } from "../approvals_api";
import type { ApprovalAnswer } from "../approvals_api";
import { ApprovalResults, FileApproval, VaultApproval } from "./Approvals";
import { serverText, serverTextIn } from "../server_texts";
import { LoginButton, RELOGIN_MARK } from "./CliStatus";
import { Conversation } from "./Conversation";

// Drafts survive polls, closing and reopening a card, and a reload of the tab (a phone
// may drop a background tab): typing is never lost.
const DRAFT_KEY = "mossdeck.draft.";
export const drafts = {
  get(key: string): string | undefined {
    try {
      return sessionStorage.getItem(DRAFT_KEY + key) ?? undefined;
    } catch {
      return undefined;
    }
  },
  set(key: string, v: string): void {
    try {
      if (v) sessionStorage.setItem(DRAFT_KEY + key, v);
      else sessionStorage.removeItem(DRAFT_KEY + key);
    } catch {
      // storage full or disabled: the draft lives on in the component only
    }
  },
  delete(key: string): void {
    this.set(key, "");
  },
};

/** A card has one unsent draft, whichever box holds it: the message for the running card,
 *  the answer, or the next instruction. Text typed in one box is there in the next one
 *  when the card moves on. */
export const draftKey = (id: number) => `${id}:draft`;

// Cards this tab itself answered, continued or moved on; any other change of a card in
// review came from elsewhere (another tab, a phone).
const movedHere = new Set<number>();
export const markMovedHere = (id: number) => movedHere.add(id);

/** The card's session in the transcript reader; the session list knows its project. */
async function openTranscript(sid: string): Promise<void> {
  const s = await findSession(sid);
  if (s) goFrom(sessionPath(s));
  else toast(t("sessions.noTranscript"), "error");
}


function AnswerBox(props: {
  card: Card;
  config: Config | null;
  kind: "answer" | "continue";
  allowEmpty?: boolean;
  inputRef?: { current: HTMLTextAreaElement | null };
}) {
  const key = draftKey(props.card.id);
  const [text, setText] = useState(drafts.get(key) ?? "");
  const [opts, setOpts] = useState<AnswerOptions>({});
  const [busy, setBusy] = useState(false);
  const own = useRef<HTMLTextAreaElement>(null);
  const ref = props.inputRef ?? own;
  const models = props.config?.models ?? [];
  const c = props.card;
  const send = async () => {
    if (busy || (!text.trim() && !props.allowEmpty)) return;
    setBusy(true);
    markMovedHere(c.id);
    const ok = await answerCard(c.id, text.trim(), opts);
    setBusy(false);
    if (ok) {
      drafts.delete(key);
      setText("");
    }
  };
  return (
    <div class="answer">
      <textarea
        ref={ref}
        rows={3}
        value={text}
        placeholder={props.kind === "answer" ? t("detail.answerPh") : t("detail.continuePh")}
        aria-label={props.kind === "answer" ? t("detail.answer") : t("detail.continue")}
        onInput={(e) => {
          const v = (e.currentTarget as HTMLTextAreaElement).value;
          setText(v);
          drafts.set(key, v);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            void send();
          }
        }}
      />
      <div class="answer-row">
        <details class="answer-opts">
          <summary>{t("detail.options")}</summary>
          <div class="opts-grid">
            <Field label={t("detail.model")}>
              {/* A card with an agent runs with the agent's own model: there is no model to pick. */}
              <Select
                value={c.agent ? "" : (opts.model ?? "")}
                disabled={!!c.agent}
                onChange={(model) => setOpts({ ...opts, model })}
                options={[
                  { value: "", label: c.agent ? t("new.agentModel", { agent: c.agent }) : t("detail.keep", { v: c.model || "–" }) },
                  ...models.map(plainOption),
                ]}
              />
            </Field>
            <Field label={t("detail.effort")}>
              <Select
                value={opts.effort ?? ""}
                onChange={(effort) => setOpts({ ...opts, effort })}
                options={[{ value: "", label: t("detail.keep", { v: c.effort || t("detail.default") }) }, ...EFFORTS.map(plainOption)]}
              />
            </Field>
            <Field label={t("detail.perm")}>
              <Select
                value={opts.perm ?? ""}
                onChange={(perm) => setOpts({ ...opts, perm })}
                options={[{ value: "", label: t("detail.keep", { v: c.permmode || t("detail.default") }) }, ...PERM_MODES.map(permOption)]}
              />
            </Field>
            <AccountPicker value={opts.account ?? ""} onChange={(account) => setOpts({ ...opts, account })} current={c.account ?? ""} />
          </div>
        </details>
        <button
          class="btn btn-primary"
          disabled={busy || (!text.trim() && !props.allowEmpty)}
          onClick={send}
          data-action={props.kind === "answer" ? "send-answer" : "continue"}
        >
          {props.kind === "answer" ? t("detail.send") : t("detail.continue")}
        </button>
      </div>
    </div>
  );
}

/** The choice questions one after another; a single single-choice question answers in one click. */
export function Choices(props: { items: Choice[]; onAnswer: (text: string) => void; onFree: () => void; busy: boolean }) {
  const { items } = props;
  const [step, setStep] = useState(0);
  const [picks, setPicks] = useState<string[][]>(() => items.map(() => []));
  const cur = items[Math.min(step, items.length - 1)];
  const mine = picks[step] ?? [];
  const finish = (all: string[][]) => props.onAnswer(composeAnswer(items, all));
  const choose = (opt: string) => {
    const all = picks.map((p, i) => (i === step ? (cur.multi ? (p.includes(opt) ? p.filter((x) => x !== opt) : [...p, opt]) : [opt]) : p));
    setPicks(all);
    if (!cur.multi) {
      if (step + 1 < items.length) setStep(step + 1);
      else finish(all);
    }
  };
  return (
    <div class="choices">
      {items.length > 1 && <div class="step">{t("detail.step", { i: step + 1, n: items.length })}</div>}
      <div class="md q-md" dangerouslySetInnerHTML={{ __html: renderMarkdown(cur.q) }} />
      <div class="options" role="group" aria-label={cur.q}>
        {cur.options.map((o) => (
          <button
            key={o}
            class={"opt" + (mine.includes(o) ? " opt-on" : "")}
            aria-pressed={mine.includes(o)}
            disabled={props.busy}
            onClick={() => choose(o)}
          >
            {cur.multi && <span class="box">{mine.includes(o) ? "☑" : "☐"}</span>}
            {o}
          </button>
        ))}
      </div>
      <button class="linkish opt-free" data-action="type-instead" onClick={props.onFree} disabled={props.busy}>
        ✎ {t("detail.typeInstead")}
      </button>
      <div class="choices-nav">
        {step > 0 && (
          <button class="btn btn-ghost" onClick={() => setStep(step - 1)}>
            {t("detail.back")}
          </button>
        )}
        <span class="grow" />
        {cur.multi && step + 1 < items.length && (
          <button class="btn" disabled={!mine.length} onClick={() => setStep(step + 1)}>
            {t("detail.next")}
          </button>
        )}
        {cur.multi && step + 1 === items.length && (
          <button class="btn btn-primary" disabled={!mine.length || props.busy} onClick={() => finish(picks)}>
            {t("detail.sendChoices")}
          </button>
        )}
      </div>
    </div>
  );
}

function LiveBox(props: { id: number; events: Events; eventsAt: number; session: boolean }) {
  const k = String(props.id);
  const ev = props.events;
  const live = ev.live[k];
  const idle = ev.idle[k];
  const quiet = (now: number) => quietLabel(idle, props.eventsAt, now);
  const delegated = ev.delegated[k] ?? [];
  const goal = ev.goal[k];
  const bg = ev.bg[k];
  return (
    <div class="livebox" aria-live="polite">
      <div class="livebox-head">
        <span class="pulse" />
        <b>{t("detail.live")}</b>
        {k in ev.alive && <span class="muted">· {ev.alive[k] ? t("detail.alive") : t("detail.exited")}</span>}
        <span class="grow" />
        <Clock class="muted" render={quiet} />
      </div>
      {ev.waiting[k] ? (
        <div class="live-now live-wait">{t("tile.waitLock", { file: ev.waiting[k] })}</div>
      ) : live ? (
        <div class="live-now">
          <b>{live.tool}</b> <span class="live-target">{live.target}</span> <span class="muted">· {t("detail.toolCount", { n: live.n })}</span>
        </div>
      ) : (
        <div class="live-now muted">{props.session ? t("tile.working") : t("tile.starting")}</div>
      )}
      {delegated.length > 0 && (
        <div class="live-row">
          <span class="muted">{t("detail.delegations")}:</span>
          {delegated.map((a, i) => (
            <span key={i} class={"chip chip-agent" + (a === ev.delegate[k] && i === delegated.length - 1 ? " chip-on" : "")}>
              {a}
            </span>
          ))}
          {bg && <span class="chip">{t("detail.background", { agent: bg.agent })}</span>}
        </div>
      )}
      {goal && (
        <div class="goalbox">
          <div>
            🎯 <b>{goal.cond}</b>
          </div>
          <div class="muted">{t("detail.goalWidget", { n: goal.turns })}</div>
          {goal.reason && <div class="goal-reason">{t("detail.goalReason", { r: goal.reason })}</div>}
        </div>
      )}
    </div>
  );
}

function CardLog(props: { id: number; events: Events }) {
  const mine = props.events.log.filter((e) => String(e.card_id) === String(props.id));
  if (!mine.length) return <p class="muted">{t("detail.noLog")}</p>;
  return (
    <ol class="log">
      {mine
        .slice()
        .reverse()
        .map((e, i) => (
          <li key={`${e.ts}-${i}`}>
            <span class="log-time">{new Date(e.ts * 1000).toLocaleTimeString(getLang())}</span>
            {e.agent && <span class="chip chip-agent">{e.agent}</span>}
            <b>{e.tool}</b> <span class="live-target">{e.target}</span>
          </li>
        ))}
    </ol>
  );
}

function Title(props: { card: Card }) {
  const c = props.card;
  const [edit, setEdit] = useState(false);
  const [v, setV] = useState(c.title);
  const save = async () => {
    setEdit(false);
    const title = v.trim();
    if (title && title !== c.title) await cardOp(c.id, "rename", { title });
  };
  if (edit)
    return (
      <input
        class="title-edit"
        value={v}
        maxLength={120}
        autoFocus
        aria-label={t("detail.rename")}
        onInput={(e) => setV((e.currentTarget as HTMLInputElement).value)}
        onBlur={save}
        onKeyDown={(e) => {
          if (e.key === "Enter") void save();
          if (e.key === "Escape") {
            e.stopPropagation();
            setEdit(false);
            setV(c.title);
          }
        }}
      />
    );
  return (
    <span class="detail-title">
      <span class="cid">#{c.id}</span> <span class="title-text">{c.title}</span>
      <button
        class="btn btn-ghost btn-xs"
        title={t("detail.rename")}
        aria-label={t("detail.rename")}
        onClick={() => {
          setV(c.title);
          setEdit(true);
        }}
      >
        ✎
      </button>
    </span>
  );
}

function Links(props: { card: Card; tasks: Task[]; cards: Card[] }) {
  const c = props.card;
  const others = props.cards.filter((x) => x.id !== c.id);
  return (
    <div class="links">
      <Field label={t("detail.depends")}>
        <Select
          value={String(c.depends_on ?? 0)}
          onChange={(v) => void cardOp(c.id, "depends", { depends_on: Number(v) })}
          options={[
            { value: "0", label: t("new.none") },
            // A card it depends on that is gone from the board still shows, by its number.
            ...(c.depends_on && !others.some((x) => x.id === c.depends_on) ? [{ value: String(c.depends_on), label: `#${c.depends_on}` }] : []),
            ...others.map(cardOption),
          ]}
        />
      </Field>
      <Field label={t("detail.task")}>
        <Select
          value={String(c.task_id ?? 0)}
          onChange={(v) => void cardOp(c.id, "task", { task_id: Number(v) })}
          options={[
            { value: "0", label: t("new.none") },
            ...(c.task_id && !props.tasks.some((x) => x.id === c.task_id) ? [{ value: String(c.task_id), label: `#${c.task_id}` }] : []),
            ...props.tasks.map((x) => ({ value: String(x.id), label: x.title })),
          ]}
        />
      </Field>
    </div>
  );
}

export function CardDetail(props: { id: number }) {
  const listed = useStore((s) => s.cards.find((c) => c.id === props.id));
  const cards = useStore((s) => s.cards);
  const cardsState = useStore((s) => s.cardsState);
  const events = useStore((s) => s.events);
  const eventsAt = useStore((s) => s.eventsAt);
  const config = useStore((s) => s.config);
  const tasks = useStore((s) => s.tasks);
  const [fetched, setFetched] = useState<Card | null | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  // What an operation reported, for as long as the card stays where the operation left it.
  const [applied, setApplied] = useState<{ lines: string[]; at: string } | null>(null);
  // What an approval did, until the run it let continue ends (a new finishing time).
  const [approval, setApproval] = useState<{ answer: ApprovalAnswer; finished: number | null } | null>(null);
  const [typing, setTyping] = useState(false);
  const [convoOpen, setConvoOpen] = useState(false);
  const [elsewhere, setElsewhere] = useState(false);
  const answerRef = useRef<HTMLTextAreaElement | null>(null);
  const continueRef = useRef<HTMLTextAreaElement | null>(null);
  const seen = useRef<string | null>(null);

  // A card that is not on the board (archived) is asked for on its own.
  useEffect(() => {
    if (listed || cardsState !== "ok") return;
    let gone = false;
    get<Card>(`/api/cards/${props.id}`)
      .then((a) => !gone && setFetched(a.data && (a.data as Card).id ? (a.data as Card) : null))
      .catch(() => !gone && setFetched(null));
    return () => {
      gone = true;
    };
  }, [listed, cardsState, props.id]);

  const card = listed ?? fetched ?? null;
  const status = card?.status ?? null;
  // A card that leaves review without this tab answering it was answered elsewhere: the
  // text typed here stays, in the box the card shows now, and the user is told.
  useEffect(() => {
    const before = seen.current;
    seen.current = status;
    if (!status || before === status) return;
    if (before === "review" && !movedHere.has(props.id) && drafts.get(draftKey(props.id))) setElsewhere(true);
    if (status === "review") setElsewhere(false);
    movedHere.delete(props.id);
    setTyping(false);
  }, [status, props.id]);
  const stamp = card ? `${card.status}:${card.finished_at ?? ""}` : "";
  useCardKeys(card, {
    answer: () => (setTyping(true), setTimeout(() => (answerRef.current ?? continueRef.current)?.focus(), 0)),
    continue: () => continueRef.current?.focus(),
  });
  if (!card) {
    return (
      <Modal title={`#${props.id}`} onClose={close} side label={`#${props.id}`}>
        <p class="muted">{cardsState === "loading" || fetched === undefined ? t("board.loading") : t("detail.notFound")}</p>
      </Modal>
    );
  }
  const c = card;
  const q = c.status === "review" ? parseQuestion(c.question) : null;
  const body = serverTextIn(withoutMarkers(maskVault(withoutBlocks(resultBody(c.result, c.status)))));
  const ap = c.status === "review" ? approvals(c.question ?? "", c.result ?? "") : null;
  const fsOps = ap?.applyFs ? parseApplyOps(c.result) : [];
  const vaultKeys = ap?.applyVault ? parseVaultKeys(c.result) : [];
  const canCompact = ["review", "error", "done"].includes(c.status) && !!c.session_id;

  const answer = async (text: string, opts: AnswerOptions = {}) => {
    setBusy(true);
    markMovedHere(c.id);
    await answerCard(c.id, text, opts);
    setBusy(false);
  };
  const apply = async (op: "apply-fs" | "apply-vault") => {
    setBusy(true);
    markMovedHere(c.id);
    const finished = c.finished_at ?? null;
    const r = await (op === "apply-fs" ? applyFs(c.id) : applyVault(c.id));
    setBusy(false);
    if (r) setApproval({ answer: r, finished });
  };
  const danger = async (op: "remove" | "purge") => {
    const text = op === "remove" ? t("detail.removeConfirm", { id: c.id }) : t("detail.purgeConfirm", { id: c.id });
    if (!(await confirmAction(text))) return;
    const r = await cardOp(c.id, op);
    if (r) go("");
  };
  const compact = async () => {
    if (!(await confirmAction(t("detail.compactConfirm"), false))) return;
    const r = await cardOp(c.id, "compact");
    markMovedHere(c.id);
    if (r) setApplied({ lines: [t("detail.compactSaved", { path: r.saved || "–" })], at: stamp });
  };

  return (
    <Modal title={<Title card={c} />} onClose={close} side label={`#${c.id} ${c.title}`}>
      <div class={"detail detail-" + c.status} data-status={c.status}>
        <div class="meta">
          <span class={"badge badge-" + c.status}>{t(`status.${c.status}` as TextId)}</span>
          {c.agent ? <span class="chip chip-agent">{c.agent}</span> : c.model && <span class="chip">{c.model}</span>}
          {c.effort && <span class="chip">{c.effort}</span>}
          {c.permmode && <span class="chip">{c.permmode}</span>}
          {cost(c.cost) && <span class="cost">{cost(c.cost)}</span>}
          {c.status === "running" && c.started_at && <Clock class="age age-run" render={(now) => duration(now / 1000 - c.started_at!)} />}
        </div>

        {elsewhere && (
          <p class="notice notice-warn" role="status" data-notice="answered-elsewhere">
            {t("detail.answeredElsewhere")}
            <button class="btn btn-ghost btn-xs" onClick={() => setElsewhere(false)} aria-label={t("detail.close")}>
              ×
            </button>
          </p>
        )}

        {c.status === "running" && (
          <section class="block">
            <p class="notice">{t("detail.running")}</p>
            <LiveBox id={c.id} events={events} eventsAt={eventsAt} session={!!c.session_id} />
            <QueueMessage card={c} />
            <div class="actions">
              <button class="btn btn-warn" data-action="stop" aria-keyshortcuts="s" onClick={() => void cardOp(c.id, "stop")}>
                ■ {t("detail.stop")} <kbd>s</kbd>
              </button>
              <button class="btn" data-action="done" aria-keyshortcuts="d" onClick={() => (markMovedHere(c.id), void cardOp(c.id, "done"))}>
                ✓ {t("detail.forceDone")} <kbd>d</kbd>
              </button>
            </div>
          </section>
        )}

        {(c.status === "todo" || c.status === "backlog") && (
          <section class="block">
            <p class="notice">
              {c.status === "todo" ? t("detail.queued") : t("detail.parked")}
              {c.status === "todo" && c.depends_on ? " " + t("tile.depends", { id: c.depends_on }) : ""}
            </p>
            <div class="actions">
              <button class="btn" onClick={() => void moveCard(c, c.status === "todo" ? "backlog" : "todo")}>
                {c.status === "todo" ? t("detail.toBacklog") : t("detail.toTodo")}
              </button>
            </div>
          </section>
        )}

        {c.status === "review" && q && (
          <section class="block qblock">
            <h3>{t("detail.question")}</h3>
            {q.kind === "choices" ? (
              <Choices
                key={c.question ?? ""}
                items={q.items}
                busy={busy}
                onAnswer={(text) => void answer(text)}
                onFree={() => {
                  setTyping(true);
                  setTimeout(() => answerRef.current?.focus(), 0);
                }}
              />
            ) : (
              <Markdown text={serverTextIn(q.text)} class="q-md" />
            )}
            {ap && (ap.allowFull || (ap.applyFs && !fsOps.length) || (ap.applyVault && !vaultKeys.length)) && (
              <div class="actions">
                {ap.allowFull && (
                  <button class="btn btn-primary" data-action="approve" aria-keyshortcuts="y" disabled={busy} onClick={() => void answer(t("detail.allowFullText"), { perm: "full" })}>
                    {t("detail.allowFull")} <kbd>y</kbd>
                  </button>
                )}
                {/* A question that asks for an approval whose block does not read as one: the
                    server answers what it finds. */}
                {ap.applyFs && !fsOps.length && (
                  <button class="btn btn-primary" data-action={ap.allowFull ? undefined : "approve"} disabled={busy} onClick={() => void apply("apply-fs")}>
                    🔓 {t("detail.applyFs")}
                  </button>
                )}
                {ap.applyVault && !vaultKeys.length && (
                  <button class="btn btn-primary" data-action={ap.allowFull || ap.applyFs ? undefined : "approve"} disabled={busy} onClick={() => void apply("apply-vault")}>
                    🔑 {t("detail.applyVault")}
                  </button>
                )}
              </div>
            )}
            {vaultKeys.length > 0 && (
              <VaultApproval
                keys={vaultKeys}
                actionable
                primary={!ap?.allowFull}
                busy={busy}
                onApprove={() => void apply("apply-vault")}
                onDecline={() => void answer(t("approve.declineVaultText"))}
              />
            )}
            {fsOps.length > 0 && (
              <FileApproval
                ops={fsOps}
                actionable
                primary={!ap?.allowFull && !vaultKeys.length}
                busy={busy}
                onApprove={() => void apply("apply-fs")}
                onDecline={() => void answer(t("approve.declineFsText"))}
              />
            )}
            {/* Choices answer with a click; the box to type instead opens on request, or
                at once when text is already typed for this card. */}
            {(q.kind !== "choices" || typing || !!drafts.get(draftKey(c.id))) && (
              <AnswerBox key={`a${c.id}`} card={c} config={config} kind="answer" inputRef={answerRef} />
            )}
          </section>
        )}

        {approval && approval.finished === (c.finished_at ?? null) && <ApprovalResults answer={approval.answer} />}

        {applied && applied.at === stamp && (
          <section class="block">
            <h3>{t("detail.results")}</h3>
            <ul class="results">
              {applied.lines.map((x, i) => (
                <li key={i}>{x}</li>
              ))}
            </ul>
          </section>
        )}

        {/* While a run goes on, the result of the turn before it is not what the card is doing. */}
        {c.status !== "running" && c.status !== "todo" && (
          <section class="block">
            <h3>{t("detail.result")}</h3>
            {body.trim() ? <Markdown text={body} class={c.status === "error" ? "md-error" : ""} /> : <p class="muted">{t("detail.noResult")}</p>}
          </section>
        )}

        {c.session_id && (
          <details class="block convo-block" data-section="conversation" onToggle={(e) => setConvoOpen((e.currentTarget as HTMLDetailsElement).open)}>
            <summary>
              <h3>{t("convo.title")}</h3>
            </summary>
            {/* Read only once asked for: a long session costs a transcript read. */}
            {convoOpen && <Conversation id={c.id} stamp={`${c.status}:${c.finished_at ?? ""}`} />}
          </details>
        )}

        {c.session_id && c.status !== "running" && <ArtifactList key={c.session_id} session={c.session_id} />}

        {c.status === "error" && (
          <section class="block">
            <div class="actions">
              <button class="btn btn-primary" data-action="retry" aria-keyshortcuts="r" disabled={busy} onClick={() => void answer("")}>
                ↻ {t("detail.retry")} <kbd>r</kbd>
              </button>
            </div>
            {(c.result ?? "").includes(RELOGIN_MARK) && <LoginButton label={t("cli.relogin")} primary={false} />}
          </section>
        )}

        {((c.status === "done" && !!c.session_id) || c.status === "error") && (
          <section class="block">
            <h3>{t("detail.continue")}</h3>
            <AnswerBox key={`c${c.id}`} card={c} config={config} kind="continue" inputRef={continueRef} />
          </section>
        )}


        <details class="block" open={!c.result}>
          <summary>
            <h3>{t("detail.prompt")}</h3>
          </summary>
          <pre class="prompt">{c.prompt}</pre>
          {c.goal && (
            <p>
              🎯 <b>{t("detail.goal")}:</b> {c.goal}
            </p>
          )}
        </details>

        {c.pending_input && <p class="notice">{t("detail.pending", { text: c.pending_input })}</p>}

        <section class="block">
          <h3>{t("detail.log")}</h3>
          <CardLog id={c.id} events={events} />
        </section>

        <section class="block">
          <Links card={c} tasks={tasks.filter((x) => x.status === "active" || x.id === c.task_id)} cards={cards} />
          <dl class="facts">
            <dt>{t("detail.created")}</dt>
            <dd>{dateTime(c.created_at)}</dd>
            <dt>{t("detail.started")}</dt>
            <dd>{dateTime(c.started_at)}</dd>
            <dt>{t("detail.finished")}</dt>
            <dd>{c.status === "running" || c.status === "todo" ? "–" : dateTime(c.finished_at)}</dd>
            {c.session_id && (
              <>
                <dt>{t("detail.session")}</dt>
                <dd>
                  <span class="mono">{c.session_id}</span>{" "}
                  <button class="btn btn-ghost btn-xs" onClick={() => void openTranscript(c.session_id!)}>
                    {t("detail.transcript")}
                  </button>
                </dd>
              </>
            )}
          </dl>
        </section>

        <section class="block actions actions-end">
          {c.status !== "done" && c.status !== "running" && (
            <button class="btn" data-action="done" aria-keyshortcuts="d" onClick={() => (markMovedHere(c.id), void cardOp(c.id, "done"))}>
              ✓ {t("detail.forceDone")} <kbd>d</kbd>
            </button>
          )}
          {canCompact && (
            <button class="btn" onClick={compact}>
              🗜 {t("detail.compact")}
            </button>
          )}
          {c.status === "done" && (
            <button class="btn btn-danger-ghost" onClick={() => void danger("remove")}>
              {t("detail.remove")}
            </button>
          )}
          <button class="btn btn-danger-ghost" onClick={() => void danger("purge")}>
            {t("detail.purge")}
          </button>
        </section>
      </div>
    </Modal>
  );
}

function QueueMessage(props: { card: Card }) {
  const key = draftKey(props.card.id);
  const [text, setText] = useState(drafts.get(key) ?? "");
  const send = async () => {
    if (!text.trim()) return;
    const r = await cardOp(props.card.id, "chat", { text: text.trim() }, t("detail.chatQueued"));
    if (r) {
      drafts.delete(key);
      setText("");
    }
  };
  return (
    <div class="queue">
      <label class="field-label">{t("detail.chat")}</label>
      <div class="row">
        <textarea
          rows={2}
          value={text}
          placeholder={t("detail.chatPh")}
          aria-label={t("detail.chat")}
          onInput={(e) => {
            const v = (e.currentTarget as HTMLTextAreaElement).value;
            setText(v);
            drafts.set(key, v);
          }}
          onKeyDown={(e) => {
            // Enter sends; Shift+Enter starts a new line.
            if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              void send();
            }
          }}
        />
        <button class="btn" disabled={!text.trim()} onClick={send}>
          {t("detail.send")}
        </button>
      </div>
    </div>
  );
}

/** True while the user types in a field: no shortcut acts then. */
export function typingInField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || !el.tagName) return false;
  return /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName) || el.isContentEditable;
}

/** The open card's keys: answer (a), retry (r), continue (c), stop (s), approve (y),
 *  mark done (d). Each presses the button the card shows, so a key does what the click
 *  does and nothing the card does not offer. */
function useCardKeys(card: Card | null, focus: { answer: () => void; continue: () => void }): void {
  const ref = useRef(focus);
  ref.current = focus;
  useEffect(() => {
    if (!card) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey || e.defaultPrevented || typingInField(e.target)) return;
      // A confirmation or a viewer over the card takes the keys.
      const layers = document.querySelectorAll(".layer");
      const mine = layers[layers.length - 1]?.querySelector(".detail");
      if (!mine) return;
      const press = (action: string) => {
        const b = mine.querySelector<HTMLButtonElement>(`[data-action="${action}"]:not([disabled])`);
        if (!b) return false;
        b.click();
        return true;
      };
      let done = false;
      if (e.key === "a") {
        if (mine.querySelector(".qblock, .answer")) {
          ref.current.answer();
          done = true;
        }
      } else if (e.key === "c") {
        if (mine.querySelector('[data-action="continue"]')) {
          ref.current.continue();
          done = true;
        }
      } else if (e.key === "r") done = press("retry");
      else if (e.key === "s") done = press("stop");
      else if (e.key === "y") done = press("approve");
      else if (e.key === "d") done = press("done");
      if (done) e.preventDefault();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [card?.id]);
}
