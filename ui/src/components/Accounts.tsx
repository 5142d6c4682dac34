import { useEffect, useState } from "preact/hooks";
import { t } from "../i18n";
import { close } from "../router";
import { toast } from "../store";
import { errorText } from "../actions";
import { fetchLoginState, sendLoginCode, type LimitsAnswer, type LoginState } from "../cli_api";
import {
  accountLimits,
  addAccount,
  chooseAccount,
  mcpAdd,
  mcpRemove,
  mcpServers,
  mcpSignIn,
  mcpSignInState,
  mcpType,
  reloadAccounts,
  removeAccount,
  renameAccount,
  signInAccount,
  useAccounts,
  type McpLoginState,
  type McpServer,
} from "../accounts_api";
import { confirmAction, Field, Modal } from "./ui";
import { LimitBars, PlanLimits, limitsErrorLine } from "./PlanLimits";

/** How often a running sign-in is asked about. */
const POLL_MS = 1500;

function report(reason: string | null, okText?: string): boolean {
  if (reason) toast(errorText(reason), "error");
  else if (okText) toast(okText);
  return !reason;
}

/** One profile's plan limits (the default login's are the page's own). */
function ProfileLimits(props: { id: string }) {
  const [ans, setAns] = useState<LimitsAnswer | null>(null);
  useEffect(() => {
    let alive = true;
    void accountLimits(props.id).then((a) => alive && setAns(a));
    return () => void (alive = false);
  }, [props.id]);
  if (!ans) return <p class="muted">{t("board.loading")}</p>;
  if ("error" in ans) return <p class="notice">{ans.error === "no_credentials" ? t("accounts.noCredentials") : limitsErrorLine(ans.error)}</p>;
  if (ans.limits.length === 0) return <p class="muted">{t("limits.none")}</p>;
  return <LimitBars limits={ans.limits} />;
}

/** The CLI's browser sign-in of an account: the fallback link and a box for the code. */
function SignIn(props: { id: string; onDone: () => void }) {
  const [state, setState] = useState<LoginState | null>(null);
  const [code, setCode] = useState("");
  useEffect(() => {
    let alive = true;
    const timer = window.setInterval(async () => {
      const s = await fetchLoginState().catch(() => null);
      if (alive && s) setState(s);
    }, POLL_MS);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, [props.id]);
  const send = async () => {
    const err = await sendLoginCode(code.trim());
    if (report(err, t("accounts.codeSent"))) {
      setCode("");
      props.onDone();
    }
  };
  return (
    <div class="account-signin" data-test="account-signin">
      <p class="muted">{t("accounts.signInHint")}</p>
      {state?.url && (
        <a href={state.url} target="_blank" rel="noopener noreferrer" class="signin-link">
          {t("accounts.openLink")}
        </a>
      )}
      {state?.needs_code && (
        <div class="row">
          <input value={code} placeholder={t("accounts.codePh")} onInput={(e) => setCode((e.currentTarget as HTMLInputElement).value)} />
          <button class="btn" disabled={!code.trim()} onClick={send}>
            {t("accounts.sendCode")}
          </button>
        </div>
      )}
    </div>
  );
}

/** A running MCP sign-in: the address the CLI printed and a box to paste where the
 *  browser ended up. */
function McpSignInBox(props: { state: McpLoginState }) {
  const [text, setText] = useState("");
  const s = props.state;
  return (
    <div class="mcp-signin" data-test="mcp-signin">
      {s.running ? (
        <>
          <p class="muted">{t("accounts.mcpSignInHint", { name: s.name ?? "" })}</p>
          {s.url && (
            <a href={s.url} target="_blank" rel="noopener noreferrer" class="signin-link" data-test="mcp-url">
              {s.url}
            </a>
          )}
          <div class="row">
            <input value={text} placeholder={t("accounts.mcpPastePh")} onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)} />
            <button
              class="btn"
              disabled={!text.trim()}
              onClick={async () => report(await mcpType(text), t("accounts.codeSent")) && setText("")}
            >
              {t("accounts.sendCode")}
            </button>
          </div>
        </>
      ) : (
        <p class={s.ok ? "muted" : "notice"}>{s.ok ? t("accounts.mcpSignedIn", { name: s.name ?? "" }) : t("accounts.mcpSignInFailed")}</p>
      )}
    </div>
  );
}

/** An account's MCP servers with add, remove and sign-in. */
function McpServers(props: { id: string }) {
  const [servers, setServers] = useState<McpServer[] | null>(null);
  const [err, setErr] = useState("");
  const [name, setName] = useState("");
  const [url, setUrl] = useState("");
  const [signIn, setSignIn] = useState<McpLoginState | null>(null);
  const load = async () => {
    const a = await mcpServers(props.id);
    if ("error" in a) setErr(a.error);
    else {
      setErr("");
      setServers(a.servers);
    }
  };
  useEffect(() => void load(), [props.id]);
  useEffect(() => {
    if (!signIn || !signIn.running) return;
    const timer = window.setInterval(async () => {
      const s = await mcpSignInState();
      if (s && s.aid === props.id) {
        setSignIn(s);
        if (!s.running) void load();
      }
    }, POLL_MS);
    return () => window.clearInterval(timer);
  }, [signIn?.running]);
  const add = async () => {
    if (report(await mcpAdd(props.id, name, url), t("accounts.mcpAdded"))) {
      setName("");
      setUrl("");
      void load();
    }
  };
  return (
    <div class="mcp-list" data-test="mcp-list">
      {err && <p class="notice">{errorText(err)}</p>}
      {servers && servers.length === 0 && <p class="muted">{t("accounts.mcpNone")}</p>}
      {servers && servers.length > 0 && (
        <ul>
          {servers.map((s) => (
            <li key={s.name} data-mcp={s.name}>
              <span class="mcp-name">{s.name}</span> <span class="muted mcp-url">{s.url}</span>{" "}
              <span class={"chip" + (s.connected ? " chip-ok" : "")}>
                {s.connected ? t("accounts.mcpConnected") : s.needs_auth ? t("accounts.mcpNeedsAuth") : t("accounts.mcpOffline")}
              </span>
              {!s.claudeai && (
                <>
                  <button
                    class="btn btn-ghost"
                    onClick={async () => {
                      if (report(await mcpSignIn(props.id, s.name))) setSignIn({ running: true, done: false, url: "", name: s.name, aid: props.id });
                    }}
                  >
                    {t("accounts.signIn")}
                  </button>
                  <button
                    class="btn btn-ghost"
                    onClick={async () => {
                      if (!(await confirmAction(t("accounts.mcpRemoveAsk", { name: s.name })))) return;
                      if (report(await mcpRemove(props.id, s.name))) void load();
                    }}
                  >
                    {t("accounts.remove")}
                  </button>
                </>
              )}
            </li>
          ))}
        </ul>
      )}
      {signIn && <McpSignInBox state={signIn} />}
      <div class="row mcp-add">
        <input value={name} placeholder={t("accounts.mcpNamePh")} aria-label={t("accounts.mcpNamePh")} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
        <input value={url} placeholder="https://…" aria-label={t("accounts.mcpUrlPh")} onInput={(e) => setUrl((e.currentTarget as HTMLInputElement).value)} />
        <button class="btn" disabled={!name.trim() || !url.trim()} onClick={add}>
          {t("accounts.mcpAdd")}
        </button>
      </div>
    </div>
  );
}

/** One account: its sign-in state, e-mail, plan, limits and MCP servers. */
function AccountCard(props: {
  id: string;
  alias: string;
  loggedIn: boolean;
  email: string;
  plan: string;
  active: boolean;
  removable: boolean;
}) {
  const [signing, setSigning] = useState(false);
  const [alias, setAlias] = useState(props.alias);
  useEffect(() => setAlias(props.alias), [props.alias]);
  const rename = async () => {
    if (alias.trim() === props.alias) return;
    if (report(await renameAccount(props.id, alias), t("accounts.renamed"))) void reloadAccounts();
  };
  return (
    <section class={"account-card" + (props.active ? " account-active" : "")} data-account={props.id}>
      <header class="row">
        <input class="account-alias" value={alias} maxLength={20} aria-label={t("accounts.alias")} onInput={(e) => setAlias((e.currentTarget as HTMLInputElement).value)} onBlur={rename} />
        <span class={"chip" + (props.loggedIn ? " chip-ok" : "")} data-test="signin-state">
          {props.loggedIn ? t("accounts.signedIn") : t("accounts.signedOut")}
        </span>
        {props.active ? (
          <span class="chip">{t("accounts.active")}</span>
        ) : (
          <button class="btn btn-ghost" onClick={async () => report(await chooseAccount(props.id), t("accounts.chosen")) && void reloadAccounts()}>
            {t("accounts.choose")}
          </button>
        )}
      </header>
      <p class="account-who">
        {props.email || <span class="muted">{t("accounts.noEmail")}</span>}
        {props.plan && <span class="chip">{props.plan}</span>}
      </p>
      <div class="row">
        <button
          class="btn"
          onClick={async () => {
            if (report(await signInAccount(props.id))) setSigning(true);
          }}
        >
          {t("accounts.signIn")}
        </button>
        {props.removable && (
          <button
            class="btn btn-ghost"
            onClick={async () => {
              if (!(await confirmAction(t("accounts.removeAsk", { name: props.alias })))) return;
              if (report(await removeAccount(props.id), t("accounts.removed"))) void reloadAccounts();
            }}
          >
            {t("accounts.remove")}
          </button>
        )}
      </div>
      {signing && <SignIn id={props.id} onDone={() => void reloadAccounts()} />}
      {props.id === "main" ? <PlanLimits /> : <ProfileLimits id={props.id} />}
      <details class="account-mcp">
        <summary>{t("accounts.mcp")}</summary>
        <McpServers id={props.id} />
      </details>
    </section>
  );
}

/** The account profiles: each login side by side, and a new one. */
export function Accounts() {
  const l = useAccounts();
  const [alias, setAlias] = useState("");
  const add = async () => {
    const r = await addAccount(alias);
    if ("error" in r) return report(r.error);
    setAlias("");
    toast(t("accounts.added"));
    await reloadAccounts();
  };
  return (
    <Modal title={t("accounts.title")} onClose={close} wide tall label={t("accounts.title")}>
      {!l && <p class="muted">{t("accounts.off")}</p>}
      {l && (
        <div class="accounts" data-test="accounts">
          <AccountCard
            id="main"
            alias={l.main_alias || t("accounts.main")}
            loggedIn={!!l.main.logged_in}
            email={l.main.email ?? ""}
            plan={l.main.plan ?? ""}
            active={!l.active}
            removable={false}
          />
          {l.accounts.map((a) => (
            <AccountCard key={a.id} id={a.id} alias={a.alias} loggedIn={a.logged_in} email={a.email} plan={a.plan ?? ""} active={l.active === a.id} removable />
          ))}
          <Field label={t("accounts.new")} hint={t("accounts.newHint")}>
            <div class="row">
              <input value={alias} maxLength={20} placeholder={t("accounts.aliasPh")} onInput={(e) => setAlias((e.currentTarget as HTMLInputElement).value)} />
              <button class="btn btn-primary" disabled={!alias.trim()} onClick={add} data-action="add-account">
                {t("accounts.add")}
              </button>
            </div>
          </Field>
        </div>
      )}
    </Modal>
  );
}
