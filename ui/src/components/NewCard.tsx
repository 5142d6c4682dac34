import { useState } from "preact/hooks";
import { t } from "../i18n";
import { useStore } from "../store";
import { EFFORTS, PERM_MODES } from "../types";
import { Modal, Field, Select, cardOption, permOption, plainOption, useFetch } from "./ui";
import type { Agent } from "./Agents";
import { agentKey, agentLabel, MAIN_DEFAULT } from "./Agents";
import { createCard } from "../actions";
import type { NewCard as NewCardBody } from "../actions";
import { go, close } from "../router";
import { toast } from "../store";
import { serverText } from "../server_texts";
import { AccountPicker } from "./AccountPicker";

const EMPTY: NewCardBody = { title: "", prompt: "", model: "", effort: "", perm: "", depends_on: 0, goal: "", task_id: 0 };
// A half-written card survives closing the form by accident.
let draft: NewCardBody = { ...EMPTY };

export function NewCard(props: { taskId?: number }) {
  const config = useStore((s) => s.config);
  const cards = useStore((s) => s.cards);
  const tasks = useStore((s) => s.tasks);
  const [f, setF] = useState<NewCardBody>(() => ({ ...draft, task_id: draft.task_id || props.taskId || 0 }));
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState("");
  const set = (patch: Partial<NewCardBody>) => {
    const next = { ...f, ...patch };
    draft = next;
    setF(next);
  };
  const models = config?.models ?? [];
  // The agents visible in this folder; the field is left out while the server has none.
  const [agents] = useFetch<Agent[]>("/api/agents", 0, (d) => Array.isArray(d));
  const visibleAgents = agents.state === "ok" ? agents.data : [];
  const mainLabel = serverText(config?.main_agent?.label || MAIN_DEFAULT.label);
  const submit = async () => {
    if (busy) return;
    if (!f.prompt.trim()) {
      setErr(t("new.promptRequired"));
      return;
    }
    setBusy(true);
    const { agent, ...rest } = f;
    const id = await createCard({ ...rest, ...(agent ? { agent, model: "" } : {}), prompt: f.prompt.trim(), title: f.title.trim(), goal: f.goal.trim() });
    setBusy(false);
    if (id !== null) {
      draft = { ...EMPTY };
      toast(t("new.created", { id }));
      go("");
    }
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      void submit();
    }
  };
  const str = (e: Event) => (e.currentTarget as HTMLInputElement).value;
  return (
    <Modal
      title={t("new.title")}
      onClose={close}
      label={t("new.title")}
      footer={
        <>
          <span class="muted hint-keys">{t("new.hint")}</span>
          <button class="btn btn-primary" disabled={busy} onClick={submit} data-action="create">
            {t("new.create")}
          </button>
        </>
      }
    >
      <form class="form" onKeyDown={onKey} onSubmit={(e) => (e.preventDefault(), void submit())}>
        <Field label={t("new.fPrompt")} wide hint={err ? <span class="err">{err}</span> : undefined}>
          <textarea
            name="prompt"
            rows={6}
            autoFocus
            value={f.prompt}
            placeholder={t("new.fPromptPh")}
            onInput={(e) => {
              setErr("");
              set({ prompt: str(e) });
            }}
          />
        </Field>
        <Field label={t("new.fTitle")} wide>
          <input name="title" value={f.title} maxLength={120} placeholder={t("new.fTitlePh")} onInput={(e) => set({ title: str(e) })} />
        </Field>
        <div class="grid3">
          <Field label={t("new.fModel")}>
            {/* A card with an agent runs with the agent's own model; the picker says so and rests. */}
            <Select
              name="model"
              value={f.agent ? "" : f.model}
              disabled={!!f.agent}
              onChange={(model) => set({ model })}
              options={[
                { value: "", label: f.agent ? t("new.agentModel", { agent: f.agent }) : t("new.default", { v: config?.model ?? "sonnet" }) },
                ...models.map(plainOption),
              ]}
            />
          </Field>
          <Field label={t("new.fEffort")}>
            <Select
              name="effort"
              value={f.effort}
              onChange={(effort) => set({ effort })}
              options={[{ value: "", label: t("new.default", { v: config?.effort ?? "high" }) }, ...EFFORTS.map(plainOption)]}
            />
          </Field>
          <Field label={t("new.fPerm")}>
            <Select
              name="perm"
              value={f.perm}
              onChange={(perm) => set({ perm })}
              options={[{ value: "", label: t("new.default", { v: config?.permmode ?? "std" }) }, ...PERM_MODES.map(permOption)]}
            />
          </Field>
          <AccountPicker value={f.account ?? ""} onChange={(account) => set({ account })} />
        </div>
        {(visibleAgents.length > 0 || f.agent) && (
          <Field label={t("new.fAgent")} wide>
            <Select
              name="agent"
              value={f.agent ?? ""}
              onChange={(agent) => set({ agent })}
              options={[
                { value: "", label: t("new.mainAgent", { label: mainLabel }) },
                // A chosen agent that is no longer visible stays chosen, under its key.
                ...(f.agent && !visibleAgents.some((a) => agentKey(a) === f.agent) ? [plainOption(f.agent)] : []),
                ...visibleAgents.map((a) => ({
                  value: agentKey(a),
                  label: agentLabel(a) + (a.description ? ` — ${a.description.slice(0, 60)}` : ""),
                })),
              ]}
            />
          </Field>
        )}
        <div class="grid2">
          <Field label={t("new.fTask")}>
            <Select
              name="task_id"
              value={String(f.task_id)}
              onChange={(v) => set({ task_id: Number(v) })}
              options={[
                { value: "0", label: t("new.none") },
                ...tasks.filter((x) => x.status === "active").map((x) => ({ value: String(x.id), label: x.title })),
              ]}
            />
          </Field>
          <Field label={t("new.fDepends")}>
            <Select
              name="depends_on"
              value={String(f.depends_on)}
              onChange={(v) => set({ depends_on: Number(v) })}
              options={[{ value: "0", label: t("new.none") }, ...cards.map(cardOption)]}
            />
          </Field>
        </div>
        <Field label={t("new.fGoal")} wide>
          <input name="goal" value={f.goal} maxLength={500} placeholder={t("new.fGoalPh")} onInput={(e) => set({ goal: str(e) })} />
        </Field>
      </form>
    </Modal>
  );
}
