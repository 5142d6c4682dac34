import { useState } from "preact/hooks";
import { t } from "../i18n";
import type { TextId } from "../i18n";
import { NetworkError } from "../api";
import { toast } from "../store";
import { close } from "../router";
import { errorText } from "../actions";
import { confirmAction, Field, Modal, useFetch } from "./ui";
import { addKey, deleteKey, giveToken, importKeys, importPreview, removeConnector, validConnected } from "../vault_api";
import type { Candidate, Connected, Connector, VaultKey } from "../vault_api";

/** Runs one vault call and reports it; true when it went through. */
async function report(call: () => Promise<string | null>, done: TextId): Promise<boolean> {
  try {
    const refused = await call();
    if (refused) {
      toast(errorText(refused), "error");
      return false;
    }
    toast(t(done));
    return true;
  } catch (e) {
    if (!(e instanceof NetworkError) || e.message !== "auth required") toast(t("err.network"), "error");
    return false;
  }
}

const srcLabel = (src: string) => (["manual", "env", "file", "chat"].includes(src) ? t(`vault.src.${src}` as TextId) : src);

function KeyRow(props: { k: VaultKey; onChanged: () => void }) {
  const k = props.k;
  const [busy, setBusy] = useState(false);
  const remove = async () => {
    if (!(await confirmAction(t("vault.deleteAsk", { name: k.name })))) return;
    setBusy(true);
    if (await report(() => deleteKey(k.id), "vault.deleted")) props.onChanged();
    setBusy(false);
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(k.value);
      toast(t("vault.copied"));
    } catch {
      toast(t("vault.copyFailed"), "error");
    }
  };
  return (
    <li class="vault-row" data-key={k.name}>
      <div class="vault-main">
        <div class="row">
          <b class="ellip">{k.name}</b>
          {k.provider && <span class="chip">{k.provider}</span>}
          {k.kind === "file" && <span class="chip">{t("vault.kindFile")}</span>}
        </div>
        <div class="row small muted">
          <span class="mono vault-mask">{k.kind === "file" ? k.value || k.masked : k.masked}</span>
          <span>· {srcLabel(k.src)}</span>
        </div>
      </div>
      <div class="vault-actions">
        {k.value && k.kind !== "file" && (
          <button class="btn btn-ghost btn-xs" onClick={() => void copy()}>
            {t("vault.copy")}
          </button>
        )}
        <button class="btn btn-xs btn-danger-ghost" disabled={busy} onClick={() => void remove()} aria-label={t("vault.deleteOf", { name: k.name })}>
          {t("vault.delete")}
        </button>
      </div>
    </li>
  );
}

function AddKey(props: { onAdded: () => void }) {
  const [name, setName] = useState("");
  const [provider, setProvider] = useState("");
  const [value, setValue] = useState("");
  const [busy, setBusy] = useState(false);
  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    if (await report(() => addKey(name, provider, value), "vault.added")) {
      setName("");
      setProvider("");
      setValue("");
      props.onAdded();
    }
    setBusy(false);
  };
  return (
    <form class="vault-add" onSubmit={(e) => void save(e)}>
      <div class="grid3">
        <Field label={t("vault.name")}>
          <input name="vault-name" value={name} placeholder="GEMINI_API_KEY" autocomplete="off" onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
        </Field>
        <Field label={t("vault.provider")}>
          <input name="vault-provider" value={provider} placeholder="Google" autocomplete="off" onInput={(e) => setProvider((e.currentTarget as HTMLInputElement).value)} />
        </Field>
        <Field label={t("vault.value")}>
          <input name="vault-value" type="password" value={value} autocomplete="new-password" onInput={(e) => setValue((e.currentTarget as HTMLInputElement).value)} />
        </Field>
      </div>
      <div class="actions">
        <button class="btn btn-primary" type="submit" disabled={busy || !name.trim() || !value.trim()}>
          {t("vault.add")}
        </button>
      </div>
    </form>
  );
}

function ImportBox(props: { onImported: () => void }) {
  const [preview, setPreview] = useState<Candidate[] | null>(null);
  const [busy, setBusy] = useState(false);
  const look = async () => {
    setBusy(true);
    try {
      const found = await importPreview();
      if (found === null) toast(t("vault.previewFailed"), "error");
      setPreview(found);
    } catch {
      toast(t("err.network"), "error");
    }
    setBusy(false);
  };
  const run = async () => {
    setBusy(true);
    try {
      const r = await importKeys();
      if (typeof r === "string") toast(errorText(r), "error");
      else {
        toast(t("vault.imported", { n: r.added.length }));
        // What the store refused is not added: the preview shows what is still left.
        const left = preview?.filter((c) => !r.added.includes(c.name)) ?? [];
        if (left.length) toast(t("vault.importSkipped", { n: left.length }), "error");
        setPreview(null);
        props.onImported();
      }
    } catch {
      toast(t("err.network"), "error");
    }
    setBusy(false);
  };
  return (
    <div class="vault-import">
      <div class="row">
        <button class="btn" disabled={busy} onClick={() => void look()} data-action="import-preview">
          {t("vault.importLook")}
        </button>
        <span class="muted small">{t("vault.importHint")}</span>
      </div>
      {preview && preview.length === 0 && <p class="muted">{t("vault.importNothing")}</p>}
      {preview && preview.length > 0 && (
        <div class="vault-preview">
          <p>{t("vault.importWill", { n: preview.length })}</p>
          <ul class="vault-candidates">
            {preview.map((c) => (
              <li key={c.kind + c.name + c.src}>
                <b>{c.name}</b> {c.provider && <span class="chip">{c.provider}</span>} <span class="muted small">· {srcLabel(c.src)}</span>
              </li>
            ))}
          </ul>
          <div class="actions">
            <button class="btn btn-primary" disabled={busy} onClick={() => void run()} data-action="import-run">
              {t("vault.importRun", { n: preview.length })}
            </button>
            <button class="btn btn-ghost" disabled={busy} onClick={() => setPreview(null)}>
              {t("confirm.cancel")}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

function ConnectorRow(props: { c: Connector; onChanged: () => void }) {
  const c = props.c;
  const [token, setToken] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    if (await report(() => giveToken(c.name, c.scope, token ?? ""), "vault.tokenSaved")) {
      setToken(null);
      props.onChanged();
    }
    setBusy(false);
  };
  const remove = async () => {
    if (!(await confirmAction(t("vault.mcpDeleteAsk", { name: c.name })))) return;
    setBusy(true);
    if (await report(() => removeConnector(c.name, c.scope), "vault.mcpDeleted")) props.onChanged();
    setBusy(false);
  };
  return (
    <li class="vault-row" data-mcp={c.name}>
      <div class="vault-main">
        <div class="row">
          <b class="ellip">{c.name}</b>
          <span class="chip">{t(`vault.scope.${["user", "local", "project"].includes(c.scope) ? c.scope : "user"}` as TextId)}</span>
          <span class="chip">{c.transport}</span>
        </div>
        <div class="row small muted">
          <span class="mono vault-mask">{c.has_cred ? c.masked : t("vault.noToken")}</span>
        </div>
        {token !== null && (
          <form class="row vault-token" onSubmit={(e) => void save(e)}>
            <input
              name="mcp-token"
              type="password"
              autocomplete="off"
              autofocus
              value={token}
              placeholder={t("vault.tokenPlaceholder")}
              aria-label={t("vault.tokenOf", { name: c.name })}
              onInput={(e) => setToken((e.currentTarget as HTMLInputElement).value)}
            />
            <button class="btn btn-primary btn-xs" type="submit" disabled={busy || !token.trim()}>
              {t("vault.tokenSave")}
            </button>
            <button class="btn btn-ghost btn-xs" type="button" onClick={() => setToken(null)}>
              {t("confirm.cancel")}
            </button>
          </form>
        )}
      </div>
      <div class="vault-actions">
        {token === null && (
          <button class="btn btn-ghost btn-xs" onClick={() => setToken("")}>
            {c.has_cred ? t("vault.tokenChange") : t("vault.tokenGive")}
          </button>
        )}
        <button class="btn btn-xs btn-danger-ghost" disabled={busy} onClick={() => void remove()} aria-label={t("vault.deleteOf", { name: c.name })}>
          {t("vault.delete")}
        </button>
      </div>
    </li>
  );
}

/** The vault and the CLI's MCP connectors: keys with masks, adding, deleting, importing
 *  with a preview; connectors with their credential's mask, a token, removal. */
export function Vault() {
  const [n, setN] = useState(0);
  const [load] = useFetch<Connected>("/api/connected", n, validConnected);
  const reload = () => setN((x) => x + 1);
  return (
    <Modal title={t("vault.title")} onClose={close} wide tall label={t("vault.title")}>
      {load.state === "missing" && <p class="err">{t("err.notFound")}</p>}
      {load.state === "failed" && <p class="err">{t("vault.failed")}</p>}
      <section class="vault-section">
        <h3>
          {t("vault.keys")} {load.state === "ok" && <span class="count">{load.data.keys.length}</span>}
        </h3>
        <p class="muted small">{t("vault.keysHint")}</p>
        {load.state === "ok" && load.data.keys.length === 0 && <p class="muted">{t("vault.noKeys")}</p>}
        {load.state === "ok" && (
          <ul class="vault-list">
            {load.data.keys.map((k) => (
              <KeyRow key={k.id} k={k} onChanged={reload} />
            ))}
          </ul>
        )}
        <AddKey onAdded={reload} />
        <ImportBox onImported={reload} />
      </section>
      <section class="vault-section">
        <h3>
          {t("vault.mcp")} {load.state === "ok" && <span class="count">{load.data.mcp.length}</span>}
        </h3>
        <p class="muted small">{t("vault.mcpHint")}</p>
        {load.state === "ok" && load.data.mcp.length === 0 && <p class="muted">{t("vault.noMcp")}</p>}
        {load.state === "ok" && (
          <ul class="vault-list">
            {load.data.mcp.map((c) => (
              <ConnectorRow key={c.scope + "/" + c.name} c={c} onChanged={reload} />
            ))}
          </ul>
        )}
      </section>
    </Modal>
  );
}
