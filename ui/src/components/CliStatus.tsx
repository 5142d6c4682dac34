import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../i18n";
import { toast, useStore } from "../store";
import { loadConfig } from "../live";
import { errorText } from "../actions";
import { serverText } from "../server_texts";
import { confirmAction } from "./ui";
import { NetworkError } from "../api";
import {
  fetchLoginState,
  fetchPreflight,
  install,
  logout,
  sendLoginCode,
  startLogin,
  type InstallEvent,
  type LoginState,
  type Preflight,
} from "../cli_api";

/** The text of a card result that points at the login button (the server's own words). */
export const RELOGIN_MARK = "[🔓 다시 로그인]";

const LOGIN_POLL_MS = 1000;
const LOGIN_WAIT_MS = 10 * 60 * 1000;
/** Polls of the login slot per check of the sign-in state. */
const PREFLIGHT_EVERY = 3;

/** The CLI styles its link with terminal colour codes; the page opens the address alone. */
export function cleanLoginUrl(url: string): string {
  return url.replace(/\x1b\[[0-9;]*[A-Za-z]/g, "").replace(/[\x00-\x1f\x7f]/g, "");
}

function why(e: unknown): string {
  return e instanceof NetworkError ? t("err.network") : String(e);
}

/** The login button: starts the CLI's browser sign-in, offers its link, and asks for the
 *  code when the CLI wants one. `onDone` runs once the CLI has finished signing in. */
export function LoginButton(props: { label?: string; onDone?: () => void; primary?: boolean }) {
  const [running, setRunning] = useState(false);
  const [state, setState] = useState<LoginState>({ url: "", needs_code: false });
  const [code, setCode] = useState("");
  const [msg, setMsg] = useState("");
  const [sent, setSent] = useState(false);
  const timer = useRef<number | undefined>(undefined);
  const started = useRef(0);
  const authedBefore = useRef(false);
  const sentCode = useRef(false);
  useEffect(() => () => window.clearInterval(timer.current), []);

  const stop = () => {
    window.clearInterval(timer.current);
    timer.current = undefined;
    setRunning(false);
  };
  const polls = useRef(0);
  const poll = async () => {
    if (Date.now() - started.current > LOGIN_WAIT_MS) return stop();
    try {
      setState(await fetchLoginState());
      // The sign-in check starts the CLI; every few polls is soon enough for the page.
      if (++polls.current % PREFLIGHT_EVERY !== 0) return;
      const pf = await fetchPreflight();
      // Signed in now: a login that was missing appeared, or the sent code renewed an
      // expired one (whose credentials file was there all along).
      if (pf?.authed && (!authedBefore.current || sentCode.current)) {
        stop();
        toast(t("cli.loggedInNow"));
        props.onDone?.();
        return;
      }
    } catch {
      /* the next poll tries again */
    }
  };
  const begin = async () => {
    setMsg("");
    setSent(false);
    sentCode.current = false;
    setCode("");
    try {
      authedBefore.current = (await fetchPreflight())?.authed === true;
      const f = await startLogin();
      if (f) return setMsg(f === "local only" ? t("settings.localOnly") : errorText(f));
    } catch (e) {
      return setMsg(why(e));
    }
    started.current = Date.now();
    setState({ url: "", needs_code: false });
    setRunning(true);
    window.clearInterval(timer.current);
    timer.current = window.setInterval(() => void poll(), LOGIN_POLL_MS);
  };
  const send = async () => {
    setMsg("");
    try {
      const f = await sendLoginCode(code);
      if (f) return setMsg(f === "no active login" ? t("cli.noLogin") : f === "invalid code" ? t("cli.badCode") : errorText(f));
      setSent(true);
      sentCode.current = true;
      setCode("");
    } catch (e) {
      setMsg(why(e));
    }
  };
  const url = cleanLoginUrl(state.url);
  return (
    <div class="cli-login">
      <button class={`btn ${props.primary === false ? "btn-ghost" : "btn-primary"}`} data-action="cli-login" onClick={() => void begin()}>
        {props.label ?? t("cli.login")}
      </button>
      {running && (
        <div class="cli-login-box">
          <p class="muted">{t("cli.loginOpened")}</p>
          {url && (
            <p>
              <a href={url} target="_blank" rel="noopener noreferrer" data-action="cli-login-link">
                {t("cli.loginLink")}
              </a>
            </p>
          )}
          {state.needs_code && !sent && (
            <div class="row cli-code">
              <input
                name="login_code"
                autoComplete="off"
                spellcheck={false}
                placeholder={t("cli.codePlaceholder")}
                aria-label={t("cli.codePlaceholder")}
                value={code}
                onInput={(e) => setCode((e.currentTarget as HTMLInputElement).value)}
                onKeyDown={(e) => e.key === "Enter" && code.trim() && void send()}
              />
              <button class="btn btn-primary" disabled={!code.trim()} data-action="cli-login-code" onClick={() => void send()}>
                {t("cli.sendCode")}
              </button>
            </div>
          )}
          {sent && <p class="muted">{t("cli.codeSent")}</p>}
        </div>
      )}
      {msg && <p class="err">{msg}</p>}
    </div>
  );
}

/** The CLI's install button with the installer's log as it runs. */
function InstallButton(props: { onDone: () => void }) {
  const [lines, setLines] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [ticks, setTicks] = useState(0);
  const [msg, setMsg] = useState("");
  const run = async () => {
    setBusy(true);
    setLines([]);
    setTicks(0);
    setMsg("");
    try {
      await install((e: InstallEvent) => {
        if (e.type === "log") setLines((l) => [...l.slice(-199), serverText(e.line)]);
        else if (e.type === "tick") setTicks((n) => n + 1);
        else if (e.ok) toast(t("cli.installed"));
        else if (e.error === "local only") setMsg(t("settings.localOnly"));
        else setMsg(e.error ? t("cli.installFailedWhy", { why: e.error }) : t("cli.installFailed"));
      });
    } catch (e) {
      setMsg(why(e));
    }
    setBusy(false);
    props.onDone();
  };
  return (
    <div class="cli-install">
      <button class="btn btn-primary" disabled={busy} data-action="cli-install" onClick={() => void run()}>
        {busy ? t("cli.installing") : t("cli.install")}
      </button>
      {(busy || lines.length > 0) && (
        <pre class="install-log" aria-live="polite" data-test="install-log">
          {lines.join("\n")}
          {busy && ticks > 0 && `\n${t("cli.stillInstalling")}`}
        </pre>
      )}
      {msg && <p class="err">{msg}</p>}
    </div>
  );
}

/** Whether the CLI is there and signed in, with the buttons that make it so. */
export function CliStatus() {
  const [pf, setPf] = useState<Preflight | "loading" | "failed">("loading");
  const version = useStore((s) => s.config?.cli_version ?? "");
  const refresh = async () => {
    try {
      setPf((await fetchPreflight()) ?? "failed");
    } catch {
      setPf("failed");
    }
    await loadConfig().catch(() => undefined);
  };
  useEffect(() => void refresh(), []);
  if (pf === "loading") return <p class="muted cli-status">{t("cli.checking")}</p>;
  if (pf === "failed") return <p class="err cli-status">{t("cli.checkFailed")}</p>;
  const who = [pf.email, pf.plan, pf.org].filter(Boolean).join(" · ");
  return (
    <div class="cli-status" data-test="cli-status">
      <div class="cli-line">
        <span class={`dot ${pf.installed ? "dot-ok" : "dot-bad"}`} aria-hidden="true" />
        {pf.installed ? (
          <span>
            {t("cli.found")} <span class="mono muted">{version ? `${pf.claude_bin} (${version})` : pf.claude_bin}</span>
          </span>
        ) : (
          <span>{t("cli.missing")}</span>
        )}
        {!pf.installed && <InstallButton onDone={() => void refresh()} />}
      </div>
      {pf.installed && (
        <div class="cli-line">
          <span class={`dot ${pf.authed ? "dot-ok" : "dot-bad"}`} aria-hidden="true" />
          {pf.authed ? (
            <>
              <span>{pf.method === "api_key" ? t("cli.apiKey") : t("cli.loggedIn")}</span>
              {who && <span class="muted">{who}</span>}
              <button
                class="btn btn-ghost btn-xs"
                data-action="cli-logout"
                onClick={async () => {
                  if (!(await confirmAction(t("cli.logoutConfirm")))) return;
                  try {
                    await logout();
                  } catch {
                    /* the status below says what is true */
                  }
                  await refresh();
                }}
              >
                {t("cli.logout")}
              </button>
            </>
          ) : (
            <>
              <span>{t("cli.notLoggedIn")}</span>
              <LoginButton onDone={() => void refresh()} />
            </>
          )}
        </div>
      )}
    </div>
  );
}
