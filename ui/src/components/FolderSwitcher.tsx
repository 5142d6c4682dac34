// The working folder in the header: the current folder's name opens a menu of recent
// folders, the folder browser (confined to the home folder by the server), the system's
// folder dialog and the lock switch. Every switch goes through the set-up, whose log shows
// while the CLI writes a new folder's overview.

import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../i18n";
import { getState, setState, toast, useStore } from "../store";
import { loadConfig, refreshNow } from "../live";
import { serverText } from "../server_texts";
import { Modal } from "./ui";
import * as api from "../workdir_api";
import type { BrowseView } from "../workdir_api";

const lastPart = (p: string): string => p.split(/[\\/]/).filter(Boolean).pop() ?? p;

/** After a switch: the new folder's settings and board. */
async function followSwitch(): Promise<void> {
  await loadConfig().catch(() => undefined);
  refreshNow();
}

function FolderDialog(props: { start: string; onClose: () => void }) {
  const [view, setView] = useState<BrowseView | null>(null);
  const [hasClaude, setHasClaude] = useState(false);
  const [name, setName] = useState("");
  const [purpose, setPurpose] = useState("");
  const [log, setLog] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const logBox = useRef<HTMLOListElement>(null);
  const say = (line: string) => setLog((l) => [...l, line]);

  const open = async (path: string) => {
    const v = await api.browse(path);
    if (!v) return say(t("workdir.browseFailed"));
    setView(v);
    setHasClaude(await api.hasClaudeMd(v.path));
  };
  useEffect(() => {
    void open(props.start);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => logBox.current?.lastElementChild?.scrollIntoView({ block: "nearest" }), [log]);

  const create = async () => {
    if (!view) return;
    const r = await api.makeDir(view.path, name);
    if (r.error) return say(serverText(r.error));
    setName("");
    say(t("workdir.created", { path: r.path ?? "" }));
    if (r.path) await open(r.path);
  };
  const pick = async () => {
    const r = await api.pickFolder();
    if (r.error) return say(serverText(r.error));
    if (r.path) await open(r.path);
  };
  const run = async () => {
    if (!view || busy) return;
    setBusy(true);
    say(t("workdir.settingUp", { path: view.path }));
    try {
      const r = await api.setup(view.path, purpose, () => say(t("workdir.stillWorking")));
      if (!r.ok) {
        say(t("workdir.failed", { error: serverText(r.error ?? "") }));
        return;
      }
      if (r.hooks_error) say(t("workdir.hooksProblem", { error: r.hooks_error }));
      say(t("workdir.done", { path: r.path ?? view.path }));
      await followSwitch();
      toast(t("workdir.switched", { name: lastPart(r.path ?? view.path) }));
    } catch {
      say(t("workdir.failed", { error: t("top.offline") }));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal title={t("workdir.browse")} onClose={props.onClose} wide label="folder-browser">
      <div class="folder-dialog">
        <div class="folder-path">
          <button class="btn btn-ghost btn-xs" disabled={!view?.parent} onClick={() => view?.parent && open(view.parent)} aria-label={t("workdir.up")}>
            ↑
          </button>
          <code title={view?.path}>{view?.path ?? "…"}</code>
          <button class="btn btn-ghost btn-xs" onClick={pick} data-action="native-pick">
            {t("workdir.pick")}
          </button>
        </div>
        {view?.denied && <p class="hint">{t("workdir.denied")}</p>}
        <ul class="folder-list" data-role="folder-list">
          {view?.dirs.map((d) => (
            <li key={d}>
              <button class="folder-entry" onClick={() => open(view.path.replace(/\/$/, "") + "/" + d)}>
                📁 {d}
              </button>
            </li>
          ))}
          {view && view.dirs.length === 0 && <li class="hint">{t("workdir.noSubfolders")}</li>}
        </ul>
        <div class="folder-new">
          <input
            value={name}
            placeholder={t("workdir.newFolder")}
            aria-label={t("workdir.newFolder")}
            onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)}
            onKeyDown={(e) => e.key === "Enter" && name.trim() && create()}
          />
          <button class="btn btn-xs" disabled={!name.trim()} onClick={create} data-action="mkdir">
            {t("workdir.create")}
          </button>
        </div>
        <label class="field">
          <span class="field-label">{t("workdir.purpose")}</span>
          <textarea
            rows={3}
            value={purpose}
            disabled={hasClaude}
            placeholder={hasClaude ? t("workdir.hasClaude") : t("workdir.purposeHint")}
            onInput={(e) => setPurpose((e.currentTarget as HTMLTextAreaElement).value)}
          />
        </label>
        {log.length > 0 && (
          <ol class="folder-log" ref={logBox} aria-live="polite" data-role="setup-log">
            {log.map((l, i) => (
              <li key={i}>{l}</li>
            ))}
          </ol>
        )}
        <div class="folder-actions">
          <button class="btn btn-ghost" onClick={props.onClose}>
            {t("workdir.close")}
          </button>
          <button class="btn btn-primary" disabled={!view || busy} onClick={run} data-action="setup">
            {busy ? t("workdir.working") : t("workdir.setup")}
          </button>
        </div>
      </div>
    </Modal>
  );
}

export function FolderSwitcher() {
  const config = useStore((s) => s.config);
  const [menu, setMenu] = useState(false);
  const [browsing, setBrowsing] = useState<string | null>(null);
  const box = useRef<HTMLSpanElement>(null);
  const workdir = config?.workdir ?? "";
  const recent = (config?.recent_workdirs ?? []).filter((p) => p !== workdir);
  const lockOn = config?.filelock !== false;

  useEffect(() => {
    if (!menu) return;
    const away = (e: MouseEvent) => !box.current?.contains(e.target as Node) && setMenu(false);
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [menu]);

  const switchTo = async (path: string) => {
    setMenu(false);
    try {
      const r = await api.setup(path, "", () => undefined);
      if (!r.ok) return toast(serverText(r.error ?? ""), "error");
      await followSwitch();
      toast(t("workdir.switched", { name: lastPart(r.path ?? path) }));
    } catch {
      toast(t("top.offline"), "error");
    }
  };
  const forget = async (path: string) => {
    const why = await api.forgetRecent(path);
    if (why) return toast(serverText(why), "error");
    await followSwitch();
  };
  const toggleLock = async () => {
    const why = await api.setFilelock(!lockOn);
    if (why) return toast(serverText(why), "error");
    const c = getState().config;
    if (c) setState({ config: { ...c, filelock: !lockOn } });
  };

  return (
    <span class="folder-switch" ref={box}>
      <button
        class="folder"
        title={workdir}
        aria-haspopup="menu"
        aria-expanded={menu}
        data-action="folder-menu"
        onClick={() => setMenu(!menu)}
      >
        {lastPart(workdir) || t("workdir.choose")} ▾
      </button>
      {menu && (
        <div class="folder-menu" role="menu">
          {recent.length > 0 && <div class="folder-menu-title">{t("workdir.recent")}</div>}
          {recent.map((p) => (
            <div class="folder-recent" key={p}>
              <button role="menuitem" title={p} onClick={() => switchTo(p)}>
                <b>{lastPart(p)}</b>
                <small>{p}</small>
              </button>
              <button class="x" aria-label={t("workdir.forget")} title={t("workdir.forget")} onClick={() => forget(p)}>
                ×
              </button>
            </div>
          ))}
          <button
            role="menuitem"
            data-action="browse"
            onClick={() => {
              setMenu(false);
              setBrowsing(workdir);
            }}
          >
            📂 {t("workdir.browse")}
          </button>
          <label class="folder-lock" title={t("workdir.filelockHint")}>
            <input type="checkbox" checked={lockOn} onChange={toggleLock} data-action="filelock" />
            {t("workdir.filelock")}
          </label>
        </div>
      )}
      {browsing !== null && <FolderDialog start={browsing} onClose={() => setBrowsing(null)} />}
    </span>
  );
}
