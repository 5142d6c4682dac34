import { useEffect, useRef, useState } from "preact/hooks";
import { t, getLang, type TextId } from "../i18n";
import { toast } from "../store";
import { serverText } from "../server_texts";
import { confirmAction } from "./ui";
import {
  IDLE,
  RUNNING,
  releaseNotes,
  reloadWhenBack,
  restartServer,
  startDownload,
  startInstall,
  transferState,
  updateStatus,
  type ReleaseNotes,
  type TransferState,
  type TransferStatus,
  type UpdateInfo,
} from "../update_api";

/** How often a running transfer's progress is asked for. */
const PROGRESS_MS = 700;

const STATE_TEXT: Record<TransferStatus, TextId> = {
  idle: "update.state.idle",
  downloading: "update.state.downloading",
  verifying: "update.state.verifying",
  installing: "update.state.installing",
  restarting: "update.state.restarting",
  fallback: "update.state.fallback",
  done: "update.state.done",
  error: "update.state.error",
};

function NotesList(props: { notes: string[] }) {
  if (!props.notes.length) return <p class="muted">{t("update.noNotes")}</p>;
  return (
    <ul class="update-notes">
      {props.notes.map((n, i) => (
        <li key={i}>{n}</li>
      ))}
    </ul>
  );
}

/** A small mark on the Settings button while a newer version is published. */
export function UpdateBadge() {
  const [available, setAvailable] = useState(false);
  useEffect(() => {
    updateStatus()
      .then((i) => setAvailable(i.available))
      .catch(() => undefined);
  }, []);
  if (!available) return null;
  return <span class="update-badge" title={t("update.badge")} aria-label={t("update.badge")} data-update-badge />;
}

/** The update part of Settings: the installed version and its notes, a newer one with its
 *  notes, install with progress, the manual download, and the server's restart. */
export function Update() {
  const [info, setInfo] = useState<UpdateInfo>({ available: false });
  const [notes, setNotes] = useState<ReleaseNotes | null>(null);
  const [state, setState] = useState<TransferState>(IDLE);
  const [checking, setChecking] = useState(false);
  const [restartError, setRestartError] = useState("");
  const [restarting, setRestarting] = useState(false);
  const alive = useRef(true);
  const loads = useRef(0);

  const load = async (force: boolean) => {
    // A later look wins over an earlier one that answers after it.
    const mine = ++loads.current;
    const [i, n, s] = await Promise.all([updateStatus(force), releaseNotes(getLang()), transferState()]);
    if (!alive.current || mine !== loads.current) return;
    setInfo(i);
    setNotes(n);
    setState(s);
  };
  useEffect(() => {
    load(false).catch(() => undefined);
    return () => {
      alive.current = false;
    };
  }, []);

  // Follow a running transfer; a restart ends with the page loaded from the new server.
  useEffect(() => {
    if (!RUNNING.includes(state.status)) return;
    if (state.status === "restarting") {
      void reloadWhenBack();
      return;
    }
    const id = setTimeout(() => {
      transferState()
        .then((s) => alive.current && setState(s))
        .catch(() => undefined);
    }, PROGRESS_MS);
    return () => clearTimeout(id);
  }, [state]);

  const check = async () => {
    setChecking(true);
    try {
      await load(true);
    } catch {
      toast(t("err.network"), "error");
    }
    setChecking(false);
  };

  const begin = async (manual: boolean) => {
    try {
      const a = manual ? await startDownload() : await startInstall();
      if (a.status === 400) {
        toast(t("update.none"), "error");
        return;
      }
      setState(await transferState());
    } catch {
      toast(t("err.network"), "error");
    }
  };

  const restart = async () => {
    if (!(await confirmAction(t("update.restartConfirm"), false))) return;
    setRestartError("");
    try {
      const a = await restartServer();
      if (a.data?.ok) {
        setRestarting(true);
        if (!(await reloadWhenBack())) setRestarting(false);
      } else setRestartError(serverText(a.data?.error ?? t("err.network")));
    } catch {
      setRestartError(t("err.network"));
    }
  };

  const current = notes?.current ?? "";
  const installed = notes?.versions.find((v) => v.v === current);
  const running = RUNNING.includes(state.status);
  return (
    <>
      <h3>{t("settings.update")}</h3>
      <div class="update" data-section="update">
        <dl class="facts">
          <dt>{t("update.current")}</dt>
          <dd data-current-version>{current}</dd>
        </dl>
        {installed && (
          <details class="update-installed">
            <summary>{t("update.installedNotes")}</summary>
            <NotesList notes={installed.notes} />
          </details>
        )}
        {info.available ? (
          <div class="update-new" data-update-available>
            <p>
              <b>{t("update.newVersion", { v: info.latest ?? "" })}</b>
              {info.date ? <span class="muted"> · {info.date}</span> : null}
            </p>
            <NotesList notes={info.notes ?? []} />
            <div class="actions">
              <button class="btn btn-primary" disabled={running} onClick={() => void begin(false)} data-action="update-install">
                {t("update.install")}
              </button>
              <button class="btn" disabled={running} onClick={() => void begin(true)} data-action="update-download">
                {t("update.download")}
              </button>
            </div>
          </div>
        ) : (
          <p class="muted" data-update-none>
            {t("update.upToDate")}
          </p>
        )}
        {state.status !== "idle" && (
          <div class="update-state" data-update-state={state.status}>
            {running && <progress max={100} value={state.progress} aria-label={t("update.progress")} />}
            <p>
              {t(STATE_TEXT[state.status] ?? "update.state.error")}
              {running ? ` ${state.progress}%` : ""}
            </p>
            {state.status === "fallback" && (
              <p>
                {serverText(state.message ?? "")}
                <br />
                <span class="mono" data-update-path>
                  {state.path}
                </span>
              </p>
            )}
            {state.status === "done" && (
              <p class="mono" data-update-path>
                {state.path}
              </p>
            )}
            {state.status === "error" && <p class="err">{serverText(state.error ?? "")}</p>}
          </div>
        )}
        <div class="actions">
          <button class="btn" disabled={checking} onClick={() => void check()} data-action="update-check">
            {checking ? t("update.checking") : t("update.check")}
          </button>
          <button class="btn" disabled={restarting} onClick={() => void restart()} data-action="restart">
            {restarting ? t("update.restarting") : t("update.restart")}
          </button>
        </div>
        {restartError && <p class="err">{restartError}</p>}
      </div>
    </>
  );
}
