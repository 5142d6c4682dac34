// A card's whole dialogue in the messenger form: who spoke (with their look), hand-offs to
// agents, answers on the way folded together, the final answers and questions open, and
// how full the session's context is.
import { useEffect, useState } from "preact/hooks";
import { t } from "../i18n";
import { Markdown } from "./ui";
import { fetchConversation } from "../conversation_api";
import type { Conversation as Convo, ConvoMessage } from "../conversation_api";
import { serverText } from "../server_texts";

/** Runs of messages: a final message alone, or consecutive answers on the way together. */
export function groupSteps(msgs: ConvoMessage[]): ConvoMessage[][] {
  const out: ConvoMessage[][] = [];
  for (const m of msgs) {
    const last = out[out.length - 1];
    if (m.process && last && last[0].process) last.push(m);
    else out.push([m]);
  }
  return out;
}

function Speaker(props: { m: ConvoMessage }) {
  const m = props.m;
  if (m.role === "user") return <div class="msg-who">{t("sessions.me")}</div>;
  return (
    <div class="msg-who">
      <span class={"dot" + (m.agent ? " dot-agent" : "")} style={m.color ? { background: m.color } : undefined} data-shape={m.shape} />
      {serverText(m.name)}
    </div>
  );
}

function Message(props: { m: ConvoMessage }) {
  const m = props.m;
  const kind = m.role === "user" ? "me" : m.agent ? "agent" : "claude";
  return (
    <li class={`msg msg-${kind}` + (m.process ? " msg-process" : "")} data-speaker={kind} data-process={m.process ? "1" : "0"}>
      <Speaker m={m} />
      <div class="msg-body">{m.role === "user" ? <div class="msg-plain">{m.text}</div> : <Markdown text={m.text} />}</div>
    </li>
  );
}

/** The conversation of card `id`; `stamp` changes when the card ran again. */
export function Conversation(props: { id: number; stamp: string }) {
  const [convo, setConvo] = useState<Convo | null | "failed">(null);
  useEffect(() => {
    const ac = new AbortController();
    fetchConversation(props.id, ac.signal)
      .then((c) => setConvo(c ?? "failed"))
      .catch((e) => {
        if ((e as Error).name !== "AbortError") setConvo("failed");
      });
    return () => ac.abort();
  }, [props.id, props.stamp]);
  if (convo === null) return <p class="muted">{t("board.loading")}</p>;
  if (convo === "failed") return <p class="err">{t("convo.failed")}</p>;
  if (!convo.msgs.length) return <p class="muted">{t("convo.empty")}</p>;
  return (
    <div class="convo-card">
      <div class="row convo-head">
        <span class="muted">{t("sessions.count", { n: convo.msgs.length })}</span>
        <span class="grow" />
        <span class={"chip convo-ctx" + (convo.ctx >= 80 ? " chip-warn" : "")} title={t("convo.ctxHint")}>
          {t("convo.ctx", { n: convo.ctx })}
        </span>
      </div>
      <ol class="convo">
        {groupSteps(convo.msgs).map((run, i) =>
          run[0].process ? (
            <li key={i} class="convo-steps">
              <details>
                <summary class="muted">{t("convo.steps", { n: run.length })}</summary>
                <ol class="convo">
                  {run.map((m, j) => (
                    <Message key={j} m={m} />
                  ))}
                </ol>
              </details>
            </li>
          ) : (
            <Message key={i} m={run[0]} />
          ),
        )}
      </ol>
    </div>
  );
}
