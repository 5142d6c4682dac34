// What a card's run asks the user to approve, as a readable list with approve and decline:
// the file operations of its apply blocks, and the keys of its vault blocks (values masked).
// The blocks themselves never show; after approving, the server's messages do.

import type { ComponentChildren } from "preact";
import { t } from "../i18n";
import type { TextId } from "../i18n";
import type { FsOp, VaultKey } from "../approvals";
import type { ApprovalAnswer } from "../approvals_api";
import { serverText } from "../server_texts";

interface Choice {
  /** Approve and decline are offered (the card waits in review). */
  actionable: boolean;
  /** The approve button answers the card's approve key (y). */
  primary: boolean;
  busy: boolean;
  onApprove: () => void;
  onDecline: () => void;
}

function ApprovalBlock(props: Choice & {
  kind: "fs" | "vault";
  title: string;
  hint: string;
  head: [string, string, string];
  rows: [ComponentChildren, string, string][];
  approveLabel: string;
}) {
  return (
    <div class="approval" data-approval={props.kind}>
      <h4>{props.title}</h4>
      <p class="muted approval-hint">{props.hint}</p>
      <table class="approval-list">
        <thead>
          <tr>
            {props.head.map((h) => (
              <th key={h} scope="col">
                {h}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {props.rows.map(([a, b, c], i) => (
            <tr key={i}>
              <td>{a}</td>
              <td class="mono">{b || "–"}</td>
              <td class="mono">{c}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {props.actionable && (
        <div class="actions">
          <button
            class="btn btn-primary"
            data-action={props.primary ? "approve" : undefined}
            data-approve={props.kind}
            aria-keyshortcuts={props.primary ? "y" : undefined}
            disabled={props.busy}
            onClick={props.onApprove}
          >
            {props.approveLabel}
            {props.primary && <kbd>y</kbd>}
          </button>
          <button class="btn" data-decline={props.kind} disabled={props.busy} onClick={props.onDecline}>
            {t("approve.decline")}
          </button>
        </div>
      )}
    </div>
  );
}

const VERB: Record<FsOp["op"], TextId> = { rm: "approve.rm", cp: "approve.cp", mv: "approve.mv" };

/** The file operations a run asks for: operation, source, target. */
export function FileApproval(props: Choice & { ops: FsOp[] }) {
  return (
    <ApprovalBlock
      {...props}
      kind="fs"
      title={t("approve.fsTitle")}
      hint={t("approve.fsHint")}
      head={[t("approve.op"), t("approve.src"), t("approve.dest")]}
      rows={props.ops.map((o) => [<span class={"chip op-" + o.op}>{t(VERB[o.op])}</span>, o.src, o.dest])}
      approveLabel={"🔓 " + t("detail.applyFs")}
    />
  );
}

/** The keys a run reports: name, provider, and the value masked (never shown whole). */
export function VaultApproval(props: Choice & { keys: VaultKey[] }) {
  return (
    <ApprovalBlock
      {...props}
      kind="vault"
      title={t("approve.vaultTitle")}
      hint={t("approve.vaultHint")}
      head={[t("approve.keyName"), t("approve.provider"), t("approve.value")]}
      rows={props.keys.map((k) => [<b>{k.name}</b>, k.provider, k.masked])}
      approveLabel={"🔑 " + t("detail.applyVault")}
    />
  );
}

/** What an approval did, one line per operation or key, in the page's language. */
export function ApprovalResults(props: { answer: ApprovalAnswer }) {
  const { answer } = props;
  return (
    <section class="block" data-approval-results={answer.ok ? "ok" : "partial"}>
      <h3>{t("detail.results")}</h3>
      {!answer.ok && <p class="notice notice-warn">{t("approve.notAll")}</p>}
      <ul class="results">
        {answer.results.map((x, i) => (
          <li key={i}>{serverText(x)}</li>
        ))}
      </ul>
    </section>
  );
}
