// The chat beside the board: a drawer with a mode switch, the answer growing as the CLI
// writes it, and a stop button. Nothing here makes a card; a full or custom chat goes on
// in the session its first answer started.
import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../i18n";
import type { TextId } from "../i18n";
import { Markdown } from "./ui";
import { emptyAnswer, foldEvent, linkCustomSession, streamChat } from "../chat_api";
import type { ChatAnswer, ChatMode } from "../chat_api";
import { serverText } from "../server_texts";

interface Turn {
  prompt: string;
  mode: ChatMode;
  answer: ChatAnswer;
}

const MODES: ChatMode[] = ["lite", "full", "custom"];
const HINTS: Record<ChatMode, TextId> = { lite: "chat.liteHint", full: "chat.fullHint", custom: "chat.customHint" };

export function ChatDrawer(props: { onClose: () => void }) {
  const [mode, setMode] = useState<ChatMode>("lite");
  const [text, setText] = useState("");
  const [turns, setTurns] = useState<Turn[]>([]);
  const [busy, setBusy] = useState(false);
  // The session a full or custom chat continues, per mode.
  const sessions = useRef<Record<ChatMode, string>>({ lite: "", full: "", custom: "" });
  const abort = useRef<AbortController | null>(null);
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => () => abort.current?.abort(), []);
  useEffect(() => end.current?.scrollIntoView?.({ block: "end" }), [turns]);

  const update = (f: (a: ChatAnswer) => ChatAnswer) =>
    setTurns((ts) => (ts.length ? [...ts.slice(0, -1), { ...ts[ts.length - 1], answer: f(ts[ts.length - 1].answer) }] : ts));

  const send = async () => {
    const prompt = text.trim();
    if (!prompt || busy) return;
    const ac = new AbortController();
    abort.current = ac;
    setBusy(true);
    setText("");
    setTurns((ts) => [...ts, { prompt, mode, answer: emptyAnswer() }]);
    let sid = "";
    try {
      await streamChat({ prompt, mode, session_id: sessions.current[mode] }, (ev) => {
        update((a) => {
          const next = foldEvent(a, ev);
          sid = next.sessionId;
          return next;
        });
      }, ac.signal);
    } catch (e) {
      if ((e as Error).name === "AbortError") update((a) => ({ ...a, error: t("chat.stopped") }));
      else update((a) => ({ ...a, error: String(e) }));
    }
    update((a) => ({ ...a, finished: true, partial: "" }));
    if (sid && mode !== "lite") sessions.current[mode] = sid;
    if (sid && mode === "custom") void linkCustomSession(sid);
    abort.current = null;
    setBusy(false);
  };

  const fresh = () => {
    abort.current?.abort();
    sessions.current = { lite: "", full: "", custom: "" };
    setTurns([]);
  };

  return (
    <aside class="chat-drawer" role="complementary" aria-label={t("chat.title")} data-panel="chat">
      <header class="chat-head row">
        <h2>{t("chat.title")}</h2>
        <span class="grow" />
        <button class="btn btn-ghost btn-xs" onClick={fresh} disabled={!turns.length}>
          {t("chat.new")}
        </button>
        <button class="btn btn-ghost btn-xs" onClick={props.onClose} aria-label={t("detail.close")} title={t("detail.close")}>
          ✕
        </button>
      </header>
      <div class="chat-modes row" role="radiogroup">
        {MODES.map((m) => (
          <button
            key={m}
            role="radio"
            aria-checked={mode === m}
            class={"btn btn-xs" + (mode === m ? " btn-on" : " btn-ghost")}
            data-mode={m}
            disabled={busy}
            onClick={() => setMode(m)}
          >
            {t(`chat.${m}` as TextId)}
          </button>
        ))}
      </div>
      <p class="muted small chat-hint">{t(HINTS[mode])}</p>
      <ol class="chat-turns">
        {turns.map((turn, i) => {
          const a = turn.answer;
          const shown = a.done + (a.partial ? (a.done ? "\n\n" : "") + a.partial : "");
          return (
            <li key={i} class="chat-turn">
              <div class="msg msg-me">
                <div class="msg-body msg-plain">{turn.prompt}</div>
              </div>
              <div class="msg msg-claude" data-finished={a.finished ? "1" : "0"}>
                {a.tools.length > 0 && <div class="msg-who chat-tools">🔧 {a.tools.join(", ")}</div>}
                <div class="msg-body">
                  {shown ? <Markdown text={shown} /> : !a.finished && !a.error && <p class="muted">{t("chat.thinking")}</p>}
                  {a.error && <p class="err chat-error">{serverText(a.error)}</p>}
                </div>
              </div>
            </li>
          );
        })}
      </ol>
      <div ref={end} />
      <div class="chat-input row">
        <textarea
          rows={2}
          value={text}
          placeholder={t("chat.placeholder")}
          aria-label={t("chat.title")}
          onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              void send();
            }
          }}
        />
        {busy ? (
          <button class="btn btn-danger-ghost" data-action="chat-stop" onClick={() => abort.current?.abort()}>
            {t("chat.stop")}
          </button>
        ) : (
          <button class="btn btn-primary" data-action="chat-send" disabled={!text.trim()} onClick={send}>
            {t("chat.send")}
          </button>
        )}
      </div>
    </aside>
  );
}
