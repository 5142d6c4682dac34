import { useRef, useState } from "preact/hooks";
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
import { usePicker, PickerList } from "./Picker";
import { pasteClipboardImage, reference, uploadFile } from "../assets_api";
import { errorText } from "../actions";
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
  // The prompt box: its caret after a pick or an attachment, its pickers, its uploads.
  const box = useRef<HTMLTextAreaElement>(null);
  const setPrompt = (prompt: string, caret: number) => {
    setErr("");
    set({ prompt });
    requestAnimationFrame(() => {
      box.current?.focus();
      box.current?.setSelectionRange(caret, caret);
    });
  };
  const picker = usePicker(f.prompt, setPrompt);
  const [uploading, setUploading] = useState(0);
  const [attached, setAttached] = useState<{ path: string; preview?: string }[]>([]);
  /** Put `@path` references at the caret (or the end), each followed by a blank. */
  const insertRefs = (paths: string[]) => {
    if (!paths.length) return;
    const el = box.current;
    const text = el?.value ?? f.prompt;
    const at = el ? el.selectionEnd : text.length;
    const lead = at > 0 && !/\s/.test(text[at - 1]) ? " " : "";
    const ins = lead + paths.map(reference).join(" ") + " ";
    setPrompt(text.slice(0, at) + ins + text.slice(at), at + ins.length);
  };
  const attach = async (files: File[]) => {
    if (!files.length) return;
    setUploading((n) => n + files.length);
    const stored: string[] = [];
    for (const file of files) {
      try {
        const r = await uploadFile(file);
        if ("error" in r) toast(`${file.name || t("new.image")}: ${errorText(r.error)}`, "error");
        else {
          stored.push(r.path);
          const preview = file.type.startsWith("image/") ? URL.createObjectURL(file) : undefined;
          setAttached((a) => [...a, { path: r.path, preview }]);
        }
      } catch {
        toast(t("err.network"), "error");
      }
      setUploading((n) => n - 1);
    }
    insertRefs(stored);
  };
  const pasteSystemImage = async () => {
    try {
      const r = await pasteClipboardImage();
      if (!r.path) {
        toast(r.error ? serverText(r.error) : t("new.noClipboardImage"), "error");
        return;
      }
      setAttached((a) => [...a, { path: r.path!, preview: r.dataUrl }]);
      insertRefs([r.path]);
    } catch {
      toast(t("err.network"), "error");
    }
  };
  const onPaste = (e: ClipboardEvent) => {
    const files = Array.from(e.clipboardData?.files ?? []);
    if (!files.length) return; // text pastes as usual
    e.preventDefault();
    void attach(files);
  };
  const onDrop = (e: DragEvent) => {
    const files = Array.from(e.dataTransfer?.files ?? []);
    if (!files.length) return;
    e.preventDefault();
    void attach(files);
  };
  const caretOf = (e: Event) => {
    const el = e.currentTarget as HTMLTextAreaElement;
    picker.follow(el.value, el.selectionStart);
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
          <div class="prompt-box" onDragOver={(e) => e.preventDefault()} onDrop={onDrop}>
            <textarea
              name="prompt"
              rows={6}
              autoFocus
              ref={box}
              value={f.prompt}
              placeholder={t("new.fPromptPh")}
              aria-controls={picker.trigger ? "prompt-picker" : undefined}
              aria-autocomplete="list"
              onInput={(e) => {
                setErr("");
                set({ prompt: str(e) });
                caretOf(e);
              }}
              onKeyDown={(e) => picker.onKey(e)}
              onKeyUp={(e) => /^(ArrowLeft|ArrowRight|Home|End)$/.test(e.key) && caretOf(e)}
              onClick={caretOf}
              onBlur={() => picker.follow("", 0)}
              onPaste={onPaste}
            />
            <PickerList picker={picker} id="prompt-picker" />
          </div>
          <div class="attach-row">
            <label class="btn btn-ghost btn-xs">
              {t("new.attach")}
              <input
                type="file"
                name="attach"
                multiple
                hidden
                onChange={(e) => {
                  const input = e.currentTarget as HTMLInputElement;
                  void attach(Array.from(input.files ?? []));
                  input.value = "";
                }}
              />
            </label>
            <button type="button" class="btn btn-ghost btn-xs" onClick={pasteSystemImage} data-action="paste-image">
              {t("new.pasteImage")}
            </button>
            <span class="muted">{uploading > 0 ? t("new.uploading", { n: uploading }) : t("new.dropHint")}</span>
          </div>
          {attached.length > 0 && (
            <ul class="attached">
              {attached.map((a) => (
                <li key={a.path} title={a.path}>
                  {a.preview && <img src={a.preview} alt="" />}
                  <span>{a.path.split("/").pop()}</span>
                </li>
              ))}
            </ul>
          )}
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
