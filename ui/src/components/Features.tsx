import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../i18n";
import { failure, NetworkError } from "../api";
import { errorText } from "../actions";
import { toast } from "../store";
import { close } from "../router";
import { confirmAction, Modal, useFetch } from "./ui";
import { deleteFeature, featurePanels, isFeatureList, onPanelsChange, toggleFeature } from "../features_api";
import type { Feature, FeaturePanel } from "../features_api";

async function report(run: () => Promise<{ status: number; data: any; text: string }>): Promise<boolean> {
  try {
    const f = failure(await run());
    if (f) {
      toast(errorText(f), "error");
      return false;
    }
    return true;
  } catch (e) {
    if (!(e instanceof NetworkError && e.message === "auth required")) toast(t("err.network"), "error");
    return false;
  }
}

function FeatureRow(props: { f: Feature; reload: () => void }) {
  const { f } = props;
  const [busy, setBusy] = useState(false);
  const toggle = async () => {
    setBusy(true);
    if (await report(() => toggleFeature(f.id))) toast(t("features.reload"));
    setBusy(false);
    props.reload();
  };
  const remove = async () => {
    if (!(await confirmAction(t("features.deleteConfirm", { name: f.name })))) return;
    setBusy(true);
    if (await report(() => deleteFeature(f.id))) toast(t("features.deleted", { name: f.name }));
    setBusy(false);
    props.reload();
  };
  const parts = [f.frontend && t("features.page"), f.backend && t("features.server")].filter(Boolean).join(" · ");
  return (
    <li class={"feature" + (f.enabled ? "" : " feature-off")} data-id={f.id}>
      <label class="switch">
        <input type="checkbox" name={`feature-${f.id}`} checked={f.enabled} disabled={busy} onChange={toggle} aria-label={t("features.switch", { name: f.name })} />
        <span class="grow">
          <b>{f.name}</b> <span class="cid">{f.id}</span>
          {f.desc && <span class="muted block-hint">{f.desc}</span>}
          <span class="muted block-hint">
            {parts || t("features.empty")}
            {f.sessions.length > 0 && " · " + t("features.sessions", { n: f.sessions.length })}
          </span>
        </span>
      </label>
      <button class="btn btn-ghost btn-xs" onClick={remove} disabled={busy} aria-label={t("features.delete", { name: f.name })} title={t("features.delete", { name: f.name })}>
        {t("features.deleteShort")}
      </button>
    </li>
  );
}

/** The Features panel: every custom feature module, with its switch and delete. */
export function Features() {
  const [load, reload] = useFetch<Feature[]>("/api/custom", "features", isFeatureList);
  return (
    <Modal title={t("features.title")} onClose={close} label={t("features.title")} wide>
      <p class="muted">{t("features.intro")}</p>
      {load.state === "loading" && <p class="muted">{t("board.loading")}</p>}
      {load.state === "failed" && <p class="notice notice-warn">{t("err.network")}</p>}
      {load.state === "missing" && <p class="notice notice-warn">{t("err.notFound")}</p>}
      {load.state === "ok" &&
        (load.data.length === 0 ? (
          <p class="col-empty">{t("features.none")}</p>
        ) : (
          <ul class="features">
            {load.data.map((f) => (
              <FeatureRow key={f.id} f={f} reload={reload} />
            ))}
          </ul>
        ))}
    </Modal>
  );
}

/** The panels feature scripts added, as the top bar lists them. */
export function useFeaturePanels(): FeaturePanel[] {
  const [list, setList] = useState(featurePanels());
  useEffect(() => onPanelsChange(() => setList(featurePanels())), []);
  return list;
}

/** A panel a feature script added: its sheet, filled by the script. */
export function FeaturePanelSheet(props: { id: string }) {
  const panel = useFeaturePanels().find((p) => p.id === props.id);
  const body = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!panel || !body.current) return;
    const el = body.current;
    let cleanup: void | (() => void);
    try {
      cleanup = panel.render(el);
    } catch (e) {
      console.error(`[커스텀 기능 오류] ${panel.id}`, e);
    }
    return () => {
      if (typeof cleanup === "function") cleanup();
      el.innerHTML = "";
    };
  }, [panel]);
  return (
    <Modal title={panel?.title ?? props.id} onClose={close} label={panel?.title ?? props.id}>
      {panel ? <div class="feature-panel" ref={body} /> : <p class="muted">{t("features.noPanel")}</p>}
    </Modal>
  );
}
