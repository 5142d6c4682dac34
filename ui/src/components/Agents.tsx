import { useEffect, useState } from "preact/hooks";
import { t } from "../i18n";
import type { TextId } from "../i18n";
import { post, failure } from "../api";
import { toast, useStore } from "../store";
import { Field, Modal, useFetch } from "./ui";
import { close } from "../router";
import { loadConfig } from "../live";
import { errorText } from "../actions";
import { CAT_PALETTE } from "./TasksPanel";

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

function AgentRow(props: { a: Agent; tier: "folder" | "loaded" | "outside" | "hidden"; onChange: () => void }) {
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

function Group(props: { title: string; hint: string; agents: Agent[]; tier: "folder" | "loaded" | "outside" | "hidden"; onChange: () => void; empty?: string }) {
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
          <AgentRow key={a.file} a={a} tier={props.tier} onChange={props.onChange} />
        ))}
      </ul>
    </section>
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
  return (
    <Modal title={t("agents.title")} onClose={close} wide tall label={t("agents.title")}>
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
            empty={visible.state === "ok" ? t("agents.noneHere") : undefined}
          />
          <Group title={t("agents.loaded")} hint={t("agents.loadedHint")} tier="loaded" agents={mine.filter((a) => a.external)} onChange={refresh} />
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
