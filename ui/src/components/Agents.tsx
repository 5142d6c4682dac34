import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../i18n";
import type { TextId } from "../i18n";
import { post, failure } from "../api";
import type { Answer } from "../api";
import { toast, useStore } from "../store";
import { Field, Modal, Select, confirmAction, plainOption, useFetch } from "./ui";
import { close } from "../router";
import { loadConfig } from "../live";
import { errorText } from "../actions";
import { serverText } from "../server_texts";
import { CAT_PALETTE } from "./TasksPanel";
import { CREATION_POLL_MS, NEW_AGENT_COLOR, agentCard, createAgentCard, deleteAgent, refinePreview, saveAgent } from "../agents_api";
import type { NewAgentForm } from "../agents_api";

export interface Agent {
  file: string;
  name: string;
  label: string;
  description: string;
  model: string;
  color: string;
  shape: string;
  external?: boolean;
  shared?: boolean;
  loaded?: boolean;
  /** The whole file text (visible agents). */
  raw?: string;
  console_created?: boolean;
}

export interface MainAgent {
  label: string;
  color: string;
  shape: string;
}

export const SHAPES = ["default", "cat", "dog", "robot", "slime", "penguin"] as const;
const SHAPE_GLYPH: Record<string, string> = { default: "●", cat: "🐱", dog: "🐶", robot: "🤖", slime: "🟢", penguin: "🐧" };
export const MAIN_DEFAULT: MainAgent = { label: "공용 (모델 직접)", color: "#d97757", shape: "default" };
const LABEL_MAX = 40;
const AGENT_COLOR = "#8b7fd0";
const HEX = /^#[0-9a-fA-F]{6}$/;

/** The name a run delegates to (the CLI's `subagent_type`), as the roster keys it. */
export const agentKey = (a: Agent) => a.name.trim() || a.file;
export const agentLabel = (a: Agent) => a.label || a.name || a.file;

export function Avatar(props: { color: string; shape: string; size?: number }) {
  const color = HEX.test(props.color) ? props.color : AGENT_COLOR;
  return (
    <span class="avatar" style={{ background: color + "33", borderColor: color, width: props.size, height: props.size }} aria-hidden="true">
      <span style={props.shape === "default" ? { color } : undefined}>{SHAPE_GLYPH[props.shape] ?? SHAPE_GLYPH.default}</span>
    </span>
  );
}

async function listOp(path: "/api/agents/share" | "/api/agents/hide", slug: string, on: boolean, done: TextId): Promise<boolean> {
  try {
    const a = await post(path, { slug, on });
    const f = failure(a);
    if (f) {
      toast(errorText(f), "error");
      return false;
    }
    toast(t(done));
    return true;
  } catch {
    toast(t("err.network"), "error");
    return false;
  }
}

function MainDesk(props: { value: MainAgent }) {
  const [v, setV] = useState(props.value);
  const [busy, setBusy] = useState(false);
  useEffect(() => setV(props.value), [props.value.label, props.value.color, props.value.shape]);
  const changed = v.label !== props.value.label || v.color !== props.value.color || v.shape !== props.value.shape;
  const save = async (next: MainAgent) => {
    setBusy(true);
    try {
      const a = await post("/api/main-agent", { label: next.label.trim(), color: next.color, shape: next.shape });
      const f = failure(a);
      if (f) toast(errorText(f), "error");
      else {
        toast(t("settings.saved"));
        await loadConfig().catch(() => undefined);
      }
    } catch {
      toast(t("err.network"), "error");
    }
    setBusy(false);
  };
  return (
    <section class="main-desk">
      <h3>{t("agents.main")}</h3>
      <div class="row main-desk-row">
        <Avatar color={v.color} shape={v.shape} size={40} />
        <Field label={t("agents.label")}>
          <input name="main_label" value={v.label} maxLength={LABEL_MAX} onInput={(e) => setV({ ...v, label: (e.currentTarget as HTMLInputElement).value })} />
        </Field>
      </div>
      <div class="field">
        <span class="field-label">{t("agents.color")}</span>
        <div class="swatches">
          {[MAIN_DEFAULT.color, ...CAT_PALETTE.filter((c) => c !== MAIN_DEFAULT.color)].map((c) => (
            <button key={c} class={"swatch" + (v.color === c ? " swatch-on" : "")} style={{ background: c }} aria-label={c} aria-pressed={v.color === c} onClick={() => setV({ ...v, color: c })} />
          ))}
          <input type="color" class="color-pick" value={v.color} aria-label={t("agents.otherColor")} onInput={(e) => setV({ ...v, color: (e.currentTarget as HTMLInputElement).value })} />
        </div>
      </div>
      <div class="field">
        <span class="field-label">{t("agents.shape")}</span>
        <div class="shapes" role="radiogroup" aria-label={t("agents.shape")}>
          {SHAPES.map((s) => (
            <button
              key={s}
              class={"shape" + (v.shape === s ? " shape-on" : "")}
              role="radio"
              aria-checked={v.shape === s}
              data-shape={s}
              title={t(`shape.${s}` as TextId)}
              onClick={() => setV({ ...v, shape: s })}
            >
              <span aria-hidden="true">{SHAPE_GLYPH[s]}</span>
              <span class="shape-name">{t(`shape.${s}` as TextId)}</span>
            </button>
          ))}
        </div>
      </div>
      <div class="actions">
        <button class="btn btn-primary" disabled={busy || !changed} onClick={() => void save(v)}>
          {t("agents.save")}
        </button>
        <button class="btn btn-ghost" disabled={busy} onClick={() => void save(MAIN_DEFAULT)}>
          {t("agents.reset")}
        </button>
      </div>
    </section>
  );
}

function AgentRow(props: { a: Agent; tier: "folder" | "loaded" | "outside" | "hidden"; onChange: () => void; onEdit?: (a: Agent) => void }) {
  const a = props.a;
  const act = async (path: "/api/agents/share" | "/api/agents/hide", on: boolean, done: TextId) => {
    if (await listOp(path, a.file, on, done)) props.onChange();
  };
  return (
    <li class={"agent agent-" + props.tier} data-slug={a.file}>
      <Avatar color={a.color} shape={a.shape || "default"} />
      <div class="agent-main">
        <div class="row agent-title">
          <b>{agentLabel(a)}</b>
          {a.name && a.name !== agentLabel(a) && <span class="mono muted">{a.name}</span>}
          {a.model && <span class="chip">{a.model}</span>}
        </div>
        {a.description && <div class="agent-desc muted">{a.description}</div>}
      </div>
      <div class="agent-actions">
        {props.onEdit && (props.tier === "folder" || props.tier === "loaded") && (
          <button class="btn btn-xs" data-action="edit-agent" onClick={() => props.onEdit?.(a)}>
            {t("agents.edit")}
          </button>
        )}
        {props.tier === "outside" && (
          <button class="btn btn-xs" onClick={() => void act("/api/agents/share", true, "agents.sharedDone")}>
            {t("agents.share")}
          </button>
        )}
        {props.tier === "loaded" && (
          <button class="btn btn-ghost btn-xs" onClick={() => void act("/api/agents/share", false, "agents.unsharedDone")}>
            {t("agents.unshare")}
          </button>
        )}
        {props.tier === "hidden" ? (
          <button class="btn btn-xs" onClick={() => void act("/api/agents/hide", false, "agents.unhiddenDone")}>
            {t("agents.unhide")}
          </button>
        ) : (
          props.tier !== "outside" && (
            <button class="btn btn-ghost btn-xs" onClick={() => void act("/api/agents/hide", true, "agents.hiddenDone")}>
              {t("agents.hide")}
            </button>
          )
        )}
      </div>
    </li>
  );
}

function Group(props: {
  title: string;
  hint: string;
  agents: Agent[];
  tier: "folder" | "loaded" | "outside" | "hidden";
  onChange: () => void;
  onEdit?: (a: Agent) => void;
  empty?: string;
}) {
  if (props.agents.length === 0 && !props.empty) return null;
  return (
    <section class={"agent-group group-" + props.tier}>
      <h3>
        {props.title} <span class="count">{props.agents.length}</span>
      </h3>
      <p class="muted small group-hint">{props.hint}</p>
      {props.agents.length === 0 && <p class="muted">{props.empty}</p>}
      <ul class="agents">
        {props.agents.map((a) => (
          <AgentRow key={a.file} a={a} tier={props.tier} onChange={props.onChange} onEdit={props.onEdit} />
        ))}
      </ul>
    </section>
  );
}

/** Colour swatches and the desk's shape, for a new agent. */
function LookFields(props: { color: string; shape: string; onColor: (c: string) => void; onShape: (s: string) => void }) {
  return (
    <>
      <div class="field">
        <span class="field-label">{t("agents.color")}</span>
        <div class="swatches">
          {[NEW_AGENT_COLOR, ...CAT_PALETTE.filter((c) => c !== NEW_AGENT_COLOR)].map((c) => (
            <button key={c} type="button" class={"swatch" + (props.color === c ? " swatch-on" : "")} style={{ background: c }} aria-label={c} aria-pressed={props.color === c} onClick={() => props.onColor(c)} />
          ))}
          <input type="color" class="color-pick" value={props.color} aria-label={t("agents.otherColor")} onInput={(e) => props.onColor((e.currentTarget as HTMLInputElement).value)} />
        </div>
      </div>
      <div class="field">
        <span class="field-label">{t("agents.shape")}</span>
        <div class="shapes" role="radiogroup" aria-label={t("agents.shape")}>
          {SHAPES.map((s) => (
            <button key={s} type="button" class={"shape" + (props.shape === s ? " shape-on" : "")} role="radio" aria-checked={props.shape === s} data-shape={s} title={t(`shape.${s}` as TextId)} onClick={() => props.onShape(s)}>
              <span aria-hidden="true">{SHAPE_GLYPH[s]}</span>
              <span class="shape-name">{t(`shape.${s}` as TextId)}</span>
            </button>
          ))}
        </div>
      </div>
    </>
  );
}

/** The refusal of an answer in the page's words, or null. */
function refusal(a: Answer): string | null {
  const f = failure(a);
  return f === null ? null : errorText(f);
}

/** "New agent": the CLI writes the definition on a card; the form follows that card. */
function NewAgent(props: { onClose: () => void; onCreated: () => void }) {
  const config = useStore((s) => s.config);
  const models = config?.models?.length ? config.models : ["sonnet"];
  const [f, setF] = useState<NewAgentForm>({ name: "", role: "", model: config?.model || models[0], color: NEW_AGENT_COLOR, shape: "default", scope: "folder" });
  const [card, setCard] = useState<number | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  const ready = f.name.trim() !== "" && f.role.trim() !== "";

  const follow = async (id: number) => {
    while (alive.current) {
      await new Promise((r) => setTimeout(r, CREATION_POLL_MS));
      if (!alive.current) return;
      let c: Answer;
      try {
        c = await agentCard(id);
      } catch {
        continue;
      }
      const status = c.data?.status;
      if (status === "running") continue;
      setBusy(false);
      setCard(null);
      if (status === "done") {
        toast(t("agents.created"));
        props.onCreated();
        props.onClose();
      } else {
        // Stopped or failed: the card's words say why.
        setError(serverText(String(c.data?.result || c.data?.question || t("err.refused"))));
      }
      return;
    }
  };

  const submit = async () => {
    setError("");
    setBusy(true);
    try {
      const a = await createAgentCard({ ...f, name: f.name.trim(), role: f.role.trim() });
      const why = refusal(a);
      if (why || !a.data?.card_id) {
        setError(why ?? t("err.refused"));
        setBusy(false);
        return;
      }
      setCard(a.data.card_id);
      void follow(a.data.card_id);
    } catch {
      toast(t("err.network"), "error");
      setBusy(false);
    }
  };

  return (
    <Modal
      title={t("agents.newTitle")}
      onClose={props.onClose}
      label={t("agents.newTitle")}
      footer={
        <>
          {card !== null && (
            <span class="muted small agent-progress" role="status" data-card={card}>
              <span class="spinner" aria-hidden="true" /> {t("agents.creating", { id: card })}
            </span>
          )}
          <button class="btn" onClick={props.onClose}>
            {t("confirm.cancel")}
          </button>
          <button class="btn btn-primary" data-action="create-agent" disabled={busy || !ready} onClick={() => void submit()}>
            {t("agents.create")}
          </button>
        </>
      }
    >
      <div class="agent-form">
        <Field label={t("agents.name")}>
          <input name="agent_name" value={f.name} disabled={busy} onInput={(e) => setF({ ...f, name: (e.currentTarget as HTMLInputElement).value })} />
        </Field>
        <Field label={t("agents.role")} hint={t("agents.roleHint")}>
          <textarea name="agent_role" rows={5} value={f.role} disabled={busy} onInput={(e) => setF({ ...f, role: (e.currentTarget as HTMLTextAreaElement).value })} />
        </Field>
        <div class="row agent-form-row">
          <Field label={t("agents.model")}>
            <Select name="agent_model" options={models.map(plainOption)} value={f.model} disabled={busy} onChange={(model) => setF({ ...f, model })} />
          </Field>
          <Field label={t("agents.scope")}>
            <Select
              name="agent_scope"
              options={[
                { value: "folder", label: t("agents.scopeFolder") },
                { value: "global", label: t("agents.scopeGlobal") },
              ]}
              value={f.scope}
              disabled={busy}
              onChange={(scope) => setF({ ...f, scope: scope === "global" ? "global" : "folder" })}
            />
          </Field>
        </div>
        <LookFields color={f.color} shape={f.shape} onColor={(color) => setF({ ...f, color })} onShape={(shape) => setF({ ...f, shape })} />
        {error && (
          <p class="err" role="alert">
            {error}
          </p>
        )}
      </div>
    </Modal>
  );
}

/** The definition file of one agent: edit and save, change it in plain words with a
 *  preview first, or delete it (this folder's own agents only). */
function AgentEditor(props: { a: Agent; deletable: boolean; onClose: () => void; onChange: () => void }) {
  const a = props.a;
  const [raw, setRaw] = useState(a.raw ?? "");
  const [instruction, setInstruction] = useState("");
  const [preview, setPreview] = useState<string | null>(null);
  const [busy, setBusy] = useState<"" | "save" | "refine" | "delete">("");
  const [error, setError] = useState("");

  const save = async (text: string) => {
    setBusy("save");
    setError("");
    try {
      const r = await saveAgent(a.file, text);
      if (r.status === 200 && r.data?.ok) {
        toast(t("agents.savedFile"));
        setRaw(text);
        setPreview(null);
        props.onChange();
      } else setError(t("agents.saveRefused"));
    } catch {
      toast(t("err.network"), "error");
    }
    setBusy("");
  };
  const refine = async () => {
    setBusy("refine");
    setError("");
    setPreview(null);
    try {
      const r = await refinePreview(a.file, instruction.trim());
      const why = refusal(r);
      if (why || typeof r.data?.raw !== "string") setError(why ?? t("err.refused"));
      else setPreview(r.data.raw);
    } catch {
      toast(t("err.network"), "error");
    }
    setBusy("");
  };
  const remove = async () => {
    if (!(await confirmAction(t("agents.deleteConfirm", { name: agentLabel(a) })))) return;
    setBusy("delete");
    try {
      const r = await deleteAgent(a.file);
      if (r.status === 200) {
        toast(t("agents.deleted"));
        props.onChange();
        props.onClose();
        return;
      }
      setError(t("agents.deleteRefused"));
    } catch {
      toast(t("err.network"), "error");
    }
    setBusy("");
  };

  return (
    <Modal
      title={t("agents.editTitle", { name: agentLabel(a) })}
      onClose={props.onClose}
      wide
      label={t("agents.editTitle", { name: agentLabel(a) })}
      footer={
        <>
          {props.deletable && (
            <button class="btn btn-danger-ghost" data-action="delete-agent" disabled={busy !== ""} onClick={() => void remove()}>
              {t("agents.delete")}
            </button>
          )}
          <span class="grow" />
          <button class="btn" onClick={props.onClose}>
            {t("detail.close")}
          </button>
          <button class="btn btn-primary" data-action="save-agent" disabled={busy !== "" || raw.trim() === "" || raw === (a.raw ?? "")} onClick={() => void save(raw)}>
            {t("agents.save")}
          </button>
        </>
      }
    >
      <div class="agent-editor">
        {error && (
          <p class="err" role="alert">
            {error}
          </p>
        )}
        <section class="agent-refine">
          <h3>{t("agents.refine")}</h3>
          <p class="muted small">{t("agents.refineHint")}</p>
          <textarea name="refine_instruction" rows={2} value={instruction} disabled={busy !== ""} onInput={(e) => setInstruction((e.currentTarget as HTMLTextAreaElement).value)} />
          <div class="actions">
            <button class="btn" data-action="refine-agent" disabled={busy !== "" || instruction.trim() === ""} onClick={() => void refine()}>
              {t("agents.preview")}
            </button>
            {busy === "refine" && (
              <span class="muted small" role="status">
                <span class="spinner" aria-hidden="true" /> {t("agents.previewing")}
              </span>
            )}
          </div>
          {preview !== null && (
            <div class="agent-preview-box">
              <h4>{t("agents.previewTitle")}</h4>
              <pre class="mono agent-preview">{preview}</pre>
              <div class="actions">
                <button class="btn" data-action="use-preview" disabled={busy !== ""} onClick={() => (setRaw(preview), setPreview(null))}>
                  {t("agents.usePreview")}
                </button>
                <button class="btn btn-primary" data-action="save-preview" disabled={busy !== ""} onClick={() => void save(preview)}>
                  {t("agents.savePreview")}
                </button>
              </div>
            </div>
          )}
        </section>
        <Field label={t("agents.file")} hint={<span class="mono">{a.file}.md</span>}>
          <textarea name="agent_raw" class="mono agent-raw" rows={10} value={raw} disabled={busy !== ""} onInput={(e) => setRaw((e.currentTarget as HTMLTextAreaElement).value)} />
        </Field>
      </div>
    </Modal>
  );
}

export function Agents() {
  const config = useStore((s) => s.config);
  const [n, setN] = useState(0);
  const valid = (d: any) => Array.isArray(d);
  const [visible] = useFetch<Agent[]>("/api/agents", n, valid);
  const [outside] = useFetch<Agent[]>("/api/agents/global", n, valid);
  const [hidden] = useFetch<{ file: string; label: string }[]>("/api/agents/hidden", n, valid);
  const refresh = () => setN(n + 1);
  const mine = visible.state === "ok" ? visible.data : [];
  const hiddenSlugs = new Set(hidden.state === "ok" ? hidden.data.map((h) => h.file) : []);
  const main: MainAgent = { ...MAIN_DEFAULT, ...(config?.main_agent ?? {}) };
  const [creating, setCreating] = useState(false);
  const [editing, setEditing] = useState<Agent | null>(null);
  return (
    <Modal title={t("agents.title")} onClose={close} wide tall label={t("agents.title")}>
      <div class="row agents-head">
        <button class="btn btn-primary" data-action="new-agent" onClick={() => setCreating(true)}>
          + {t("agents.new")}
        </button>
        <span class="muted small">{t("agents.newHint")}</span>
      </div>
      {creating && <NewAgent onClose={() => setCreating(false)} onCreated={refresh} />}
      {editing && <AgentEditor a={editing} deletable={!editing.external} onClose={() => setEditing(null)} onChange={refresh} />}
      {visible.state === "missing" && <p class="err">{t("err.notFound")}</p>}
      {visible.state === "failed" && <p class="err">{t("agents.failed")}</p>}
      <div class="agents-cols">
        <div>
          <Group
            title={t("agents.folder")}
            hint={t("agents.folderHint")}
            tier="folder"
            agents={mine.filter((a) => !a.external)}
            onChange={refresh}
            onEdit={setEditing}
            empty={visible.state === "ok" ? t("agents.noneHere") : undefined}
          />
          <Group title={t("agents.loaded")} hint={t("agents.loadedHint")} tier="loaded" agents={mine.filter((a) => a.external)} onChange={refresh} onEdit={setEditing} />
          <Group
            title={t("agents.outside")}
            hint={t("agents.outsideHint")}
            tier="outside"
            agents={outside.state === "ok" ? outside.data.filter((a) => !a.loaded && !hiddenSlugs.has(a.file)) : []}
            onChange={refresh}
          />
          <Group
            title={t("agents.hidden")}
            hint={t("agents.hiddenHint")}
            tier="hidden"
            agents={hidden.state === "ok" ? hidden.data.map((h) => ({ file: h.file, label: h.label, name: "", description: "", model: "", color: "", shape: "default" })) : []}
            onChange={refresh}
          />
        </div>
        <MainDesk value={main} />
      </div>
    </Modal>
  );
}
