import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import qrcode from "qrcode-generator";
import { t } from "../i18n";
import { toast } from "../store";
import { serverText } from "../server_texts";
import { NetworkError } from "../api";
import { installClient, isTunnelStatus, OFF, switchTunnel, tunnelStatus, type TunnelStatus } from "../remote_api";

/** How often the state is asked for while the section is open; faster while it changes. */
const POLL_MS = 5000;
const POLL_BUSY_MS = 1500;
/** Lines of the install log kept on the page. */
const LOG_MAX = 200;

/** The address as a QR code, drawn in the page (no image is fetched). */
export function QrCode(props: { text: string; size?: number }) {
  const { n, d } = useMemo(() => {
    const qr = qrcode(0, "M");
    qr.addData(props.text);
    qr.make();
    const count = qr.getModuleCount();
    let path = "";
    for (let r = 0; r < count; r++) for (let c = 0; c < count; c++) if (qr.isDark(r, c)) path += `M${c} ${r}h1v1h-1z`;
    return { n: count, d: path };
  }, [props.text]);
  const quiet = 4;
  const box = n + quiet * 2;
  return (
    <svg
      class="qr"
      role="img"
      aria-label={t("remote.qr")}
      viewBox={`${-quiet} ${-quiet} ${box} ${box}`}
      width={props.size ?? 168}
      height={props.size ?? 168}
      shape-rendering="crispEdges"
    >
      <rect x={-quiet} y={-quiet} width={box} height={box} fill="#fff" />
      <path d={d} fill="#000" />
    </svg>
  );
}

async function copy(text: string) {
  try {
    await navigator.clipboard.writeText(text);
    toast(t("remote.copied"));
  } catch {
    toast(t("remote.copyFailed"), "error");
  }
}

function stateText(s: TunnelStatus, starting: boolean): string {
  if (starting) return t("remote.starting");
  if (s.running && s.url) return t(s.fixed ? "remote.onFixed" : "remote.onQuick");
  if (s.reconnecting) return t("remote.reconnecting");
  return t("remote.off");
}

/** The remote-access part of Settings: the tunnel switch, its address and the install. */
export function RemoteAccess(props: { hasPassword: boolean; initial?: TunnelStatus }) {
  const [status, setStatus] = useState<TunnelStatus>(isTunnelStatus(props.initial) ? props.initial : OFF);
  const [wanted, setWanted] = useState(status.running || status.reconnecting);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState("");
  const [needsInstall, setNeedsInstall] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [log, setLog] = useState<string[]>([]);
  const [ticks, setTicks] = useState(0);
  const alive = useRef(true);

  const refresh = async () => {
    try {
      const s = await tunnelStatus();
      if (!alive.current) return;
      setStatus(s);
      if (!starting) setWanted(s.running || s.reconnecting);
    } catch {
      // the next look will tell
    }
  };

  useEffect(() => {
    alive.current = true;
    let timer: ReturnType<typeof setTimeout>;
    const loop = async () => {
      await refresh();
      if (alive.current) timer = setTimeout(loop, status.reconnecting || starting ? POLL_BUSY_MS : POLL_MS);
    };
    timer = setTimeout(loop, POLL_BUSY_MS);
    return () => {
      alive.current = false;
      clearTimeout(timer);
    };
  }, [status.reconnecting, starting]);

  const turn = async (on: boolean) => {
    setError("");
    setWanted(on);
    setStarting(on);
    try {
      const a = await switchTunnel(on);
      const d = a.data;
      if (a.status === 403) {
        setError(t("settings.localOnly"));
        setWanted(!on);
      } else if (a.status >= 400 || !d) {
        setError(serverText(String(d?.error ?? a.status)));
        setWanted(!on);
      } else {
        setNeedsInstall(!!d.needs_install);
        if (!d.ok && d.error) setError(serverText(d.error));
        if (d.needs_install) setWanted(false);
      }
    } catch (e) {
      if (!(e instanceof NetworkError && e.message === "auth required")) setError(t("err.network"));
    }
    setStarting(false);
    await refresh();
  };

  const install = async () => {
    setInstalling(true);
    setLog([]);
    setTicks(0);
    setError("");
    try {
      const end = await installClient((e) => {
        if (e.type === "log") setLog((l) => [...l, e.line].slice(-LOG_MAX));
        else if (e.type === "tick") setTicks((n) => n + 1);
      });
      if (end.status === 403) setError(t("settings.localOnly"));
      else if (end.ok) {
        setNeedsInstall(false);
        toast(t("remote.installed"));
      } else setError(serverText(end.error));
    } catch {
      setError(t("err.network"));
    }
    setInstalling(false);
  };

  const focusPassword = () => {
    const input = document.querySelector<HTMLInputElement>('input[name="access_password"]');
    input?.scrollIntoView({ block: "center" });
    input?.focus();
  };

  const up = status.running && !!status.url;
  const state = stateText(status, starting);
  return (
    <div class="remote" data-state={starting ? "starting" : up ? "on" : status.reconnecting ? "reconnecting" : "off"}>
      {!props.hasPassword && (
        <div class="remote-nopw" role="note">
          <p>{t("remote.needPassword")}</p>
          <button class="btn btn-ghost" onClick={focusPassword} data-action="set-password-first">
            {t("remote.setPassword")}
          </button>
        </div>
      )}
      <label class="switch">
        <input
          type="checkbox"
          name="tunnel"
          checked={wanted}
          disabled={starting || installing || (!props.hasPassword && !wanted)}
          onChange={(e) => void turn((e.currentTarget as HTMLInputElement).checked)}
        />
        <span>
          <b>{t("remote.tunnel")}</b>
          <span class="muted block-hint">{t("remote.tunnelHint")}</span>
        </span>
      </label>
      <p class={`remote-state${up ? " on" : ""}`} aria-live="polite">
        {(starting || status.reconnecting) && <span class="pulse" aria-hidden="true">● </span>}
        {state}
      </p>
      {up && (
        <div class="remote-address">
          <div class="remote-url">
            <a href={status.url} target="_blank" rel="noopener noreferrer" class="mono">
              {status.url}
            </a>
            <button class="btn btn-ghost" onClick={() => void copy(status.url)} data-action="copy-tunnel-url">
              {t("remote.copy")}
            </button>
          </div>
          <QrCode text={status.url} />
          <p class="muted block-hint">{t("remote.qrHint")}</p>
        </div>
      )}
      {error && <p class="err">{error}</p>}
      {(needsInstall || installing || log.length > 0) && (
        <div class="remote-install">
          <button class="btn btn-primary" disabled={installing} onClick={() => void install()} data-action="install-cloudflared">
            {installing ? t("remote.installing") : t("remote.install")}
          </button>
          {(log.length > 0 || installing) && (
            <pre class="install-log" aria-live="polite">
              {log.map(serverText).join("\n")}
              {installing && ticks > 0 ? `\n${t("remote.stillWorking")}` : ""}
            </pre>
          )}
        </div>
      )}
    </div>
  );
}
