import { useEffect, useState } from "preact/hooks";
import { t, LANG_NAMES } from "../i18n";
import { useStore, toast } from "../store";
import { EFFORTS, PERM_MODES } from "../types";
import { Modal, Field, Select, confirmAction, languageOptions, permOption, plainOption } from "./ui";
import { setSetting, errorText } from "../actions";
import { post, failure } from "../api";
import { loadConfig } from "../live";
import { close } from "../router";
import { codePoints, MIN_PW_LEN, passwordProblem } from "../format";
import { CliStatus } from "./CliStatus";
import { RemoteAccess } from "./RemoteAccess";
import { Update } from "./Update";
import { disableNotifications, enableNotifications, notifyOn, notifySupported } from "../notify";
import { MAX_ATTACHMENT_BYTES, attachmentBytes, readAttachment, sendFeedback } from "../feedback_api";
import type { Attachment } from "../feedback_api";

/** Notifications are asked for here, on the user's click, and never on page load. */
function Notifications() {
  const [on, setOn] = useState(notifyOn());
  const [denied, setDenied] = useState(notifySupported() && Notification.permission === "denied");
  // Inside the desktop app the app itself notifies; the page's switch would only be refused.
  const shell = useStore((s) => s.config?.shell_notifies === true);
  if (shell) return <p class="muted">{t("settings.notifyShell")}</p>;
  if (!notifySupported()) return <p class="muted">{t("settings.notifyUnsupported")}</p>;
  return (
    <div class="notify-setting">
      <label class="switch">
        <input
          type="checkbox"
          name="notify"
          checked={on}
          onChange={async (e) => {
            if ((e.currentTarget as HTMLInputElement).checked) {
              const ok = await enableNotifications();
              setOn(ok);
              setDenied(!ok && Notification.permission === "denied");
            } else {
              disableNotifications();
              setOn(false);
            }
          }}
        />
        <span>
          <b>{t("settings.notify")}</b>
          <span class="muted block-hint">{t("settings.notifyHint")}</span>
        </span>
      </label>
      {denied && <p class="err">{t("settings.notifyDenied")}</p>}
    </div>
  );
}

/** A number that is saved when the field is left or Enter is pressed, not on every key. */
function NumberSetting(props: { value: number; onSave: (v: number) => void; label: string; name: string; min?: number }) {
  const [v, setV] = useState(String(props.value));
  useEffect(() => setV(String(props.value)), [props.value]);
  const save = () => {
    const n = Math.max(0, Math.floor(Number(v)));
    if (!Number.isFinite(n)) return setV(String(props.value));
    if (n !== props.value) props.onSave(n);
    else setV(String(props.value));
  };
  return (
    <Field label={props.label}>
      <input
        name={props.name}
        type="number"
        inputMode="numeric"
        min={props.min ?? 0}
        value={v}
        onInput={(e) => setV((e.currentTarget as HTMLInputElement).value)}
        onBlur={save}
        onKeyDown={(e) => e.key === "Enter" && save()}
      />
    </Field>
  );
}

function Password(props: { hasPassword: boolean }) {
  const [pw, setPw] = useState("");
  const [msg, setMsg] = useState("");
  const [busy, setBusy] = useState(false);
  const short = passwordProblem(pw) === "short";
  const send = async (value: string) => {
    setBusy(true);
    setMsg("");
    try {
      const a = await post("/api/access-password", { password: value });
      const f = failure(a);
      if (f) setMsg(a.status === 403 ? t("settings.localOnly") : errorText(f));
      else {
        setPw("");
        toast(value ? t("settings.passwordSaved") : t("settings.passwordCleared"));
        await loadConfig();
      }
    } catch {
      setMsg(t("err.network"));
    }
    setBusy(false);
  };
  const clear = async () => {
    if (await confirmAction(t("settings.passwordClearConfirm"))) await send("");
  };
  return (
    <div class="pw">
      <p class="muted">{props.hasPassword ? t("settings.passwordSet") : t("settings.passwordUnset")}</p>
      <Field
        label={t("settings.password")}
        hint={
          <span class={short ? "err" : "muted"}>
            {t("settings.passwordRule", { n: MIN_PW_LEN })} · {t("settings.passwordCount", { n: codePoints(pw.trim()) })}
          </span>
        }
      >
        <input
          name="access_password"
          type="password"
          autoComplete="new-password"
          value={pw}
          onInput={(e) => setPw((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => e.key === "Enter" && !short && pw.trim() && void send(pw.trim())}
        />
      </Field>
      <div class="actions">
        <button class="btn btn-primary" disabled={busy || short || !pw.trim()} onClick={() => void send(pw.trim())} data-action="save-password">
          {t("settings.passwordSave")}
        </button>
        {props.hasPassword && (
          <button class="btn btn-danger-ghost" disabled={busy} onClick={clear}>
            {t("settings.passwordClear")}
          </button>
        )}
      </div>
      {msg && <p class="err">{msg}</p>}
    </div>
  );
}

/** Server categories of a report, each with the page's name for it. */
const FEEDBACK_KINDS = [
  { value: "버그", id: "feedback.kind.bug" },
  { value: "기능 요청", id: "feedback.kind.feature" },
  { value: "기타", id: "feedback.kind.other" },
] as const;

function mib(bytes: number): string {
  return (bytes / (1024 * 1024)).toFixed(1) + " MiB";
}

/** A problem report or feature request, with screenshots, sent through the server. */
function FeedbackForm(props: { cliVersion: string }) {
  const [kind, setKind] = useState<string>(FEEDBACK_KINDS[0].value);
  const [content, setContent] = useState("");
  const [email, setEmail] = useState("");
  const [files, setFiles] = useState<Attachment[]>([]);
  // A new key empties the file picker, which keeps showing names after the list is cleared.
  const [pickerKey, setPickerKey] = useState(0);
  const clearFiles = () => {
    setFiles([]);
    setPickerKey(pickerKey + 1);
  };
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const size = attachmentBytes(files);
  const tooLarge = size > MAX_ATTACHMENT_BYTES;
  const pick = async (list: FileList | null) => {
    if (!list) return;
    const read = await Promise.all(Array.from(list).map(readAttachment));
    setFiles([...files, ...read]);
    setResult(null);
  };
  const send = async () => {
    setBusy(true);
    setResult(null);
    try {
      const a = await sendFeedback({ category: kind, content, email, claude_version: props.cliVersion, attachments: files });
      const f = failure(a);
      if (f) setResult({ ok: false, text: t("feedback.failed", { e: errorText(f) }) });
      else {
        setResult({ ok: true, text: t("feedback.sent") });
        setContent("");
        clearFiles();
      }
    } catch {
      setResult({ ok: false, text: t("feedback.failed", { e: t("err.network") }) });
    }
    setBusy(false);
  };
  return (
    <div class="feedback" data-form="feedback">
      <Field label={t("feedback.kind")}>
        <Select name="feedback_kind" value={kind} onChange={setKind} options={FEEDBACK_KINDS.map((k) => ({ value: k.value, label: t(k.id) }))} />
      </Field>
      <Field label={t("feedback.content")} wide>
        <textarea name="feedback_content" rows={4} value={content} onInput={(e) => setContent((e.currentTarget as HTMLTextAreaElement).value)} />
      </Field>
      <Field label={t("feedback.email")}>
        <input name="feedback_email" type="email" autoComplete="email" value={email} onInput={(e) => setEmail((e.currentTarget as HTMLInputElement).value)} />
      </Field>
      <Field label={t("feedback.attach")} hint={files.length ? <span class={tooLarge ? "err" : "muted"}>{t("feedback.attached", { n: files.length, size: mib(size) })}</span> : undefined}>
        <input key={pickerKey} name="feedback_files" type="file" accept="image/*" multiple onChange={(e) => void pick((e.currentTarget as HTMLInputElement).files)} />
      </Field>
      {tooLarge && <p class="err">{t("feedback.tooLarge")}</p>}
      <div class="actions">
        <button class="btn btn-primary" disabled={busy || tooLarge || (!content.trim() && !files.length)} onClick={() => void send()} data-action="send-feedback">
          {busy ? t("feedback.sending") : t("feedback.send")}
        </button>
        {files.length > 0 && (
          <button class="btn btn-ghost" disabled={busy} onClick={clearFiles}>
            {t("feedback.remove")}
          </button>
        )}
      </div>
      {result && (
        <p class={result.ok ? "ok" : "err"} role="status" data-feedback-result={result.ok ? "sent" : "failed"}>
          {result.text}
        </p>
      )}
    </div>
  );
}

export function Settings() {
  const c = useStore((s) => s.config);
  if (!c) return null;
  return (
    <Modal title={t("settings.title")} onClose={close} label={t("settings.title")}>
      <div class="form settings">
        <h3>{t("settings.runs")}</h3>
        <div class="grid3">
          <Field label={t("settings.model")}>
            <Select name="model" value={c.model} onChange={(model) => void setSetting("/api/model", { model })} options={c.models.map(plainOption)} />
          </Field>
          <Field label={t("settings.effort")}>
            <Select name="effort" value={c.effort} onChange={(effort) => void setSetting("/api/effort", { effort })} options={EFFORTS.map(plainOption)} />
          </Field>
          <Field label={t("settings.perm")}>
            <Select name="permmode" value={c.permmode} onChange={(mode) => void setSetting("/api/permmode", { mode })} options={PERM_MODES.map(permOption)} />
          </Field>
        </div>
        <div class="grid3">
          <NumberSetting
            name="timeout"
            label={t("settings.timeout")}
            value={Math.round(c.timeout / 60)}
            onSave={(m) => void setSetting("/api/timeout", { timeout: m * 60 })}
          />
          <NumberSetting name="concurrency" label={t("settings.concurrency")} value={c.concurrency} onSave={(n) => void setSetting("/api/concurrency", { n })} />
          <Field label={t("settings.language")}>
            <Select
              name="language"
              value={c.language && c.language in LANG_NAMES ? c.language : "ko"}
              onChange={(lang) => void setSetting("/api/language", { lang })}
              options={languageOptions()}
            />
          </Field>
        </div>
        <label class="switch">
          <input type="checkbox" name="selfdev" checked={c.selfdev} onChange={(e) => void setSetting("/api/selfdev", { on: (e.currentTarget as HTMLInputElement).checked })} />
          <span>
            <b>{t("settings.selfdev")}</b>
            <span class="muted block-hint">{t("settings.selfdevHint")}</span>
          </span>
        </label>

        <h3>{t("settings.notifications")}</h3>
        <Notifications />

        <h3>{t("settings.remote")}</h3>
        <Password hasPassword={c.has_password} />
        <RemoteAccess hasPassword={c.has_password} initial={c.tunnel} />

        <h3>{t("cli.status")}</h3>
        <CliStatus />

        <Update />

        <h3>{t("feedback.title")}</h3>
        <FeedbackForm cliVersion={c.cli_version ?? ""} />

        <h3>{t("settings.about")}</h3>
        <dl class="facts">
          <dt>{t("settings.version")}</dt>
          <dd>{c.version}</dd>
          <dt>{t("settings.cli")}</dt>
          <dd class="mono">
            {c.claude_bin} {c.cli_version ? `(${c.cli_version})` : ""}
          </dd>
          <dt>{t("settings.workdir")}</dt>
          <dd class="mono">{c.workdir}</dd>
        </dl>
      </div>
    </Modal>
  );
}
