// The approvals as the page performs them: carry out what a card's run asked for, and
// refresh the board, which shows the card continuing.

import { post, failure, NetworkError } from "./api";
import { errorText } from "./actions";
import { t } from "./i18n";
import { refreshNow } from "./live";
import { toast } from "./store";

/** What an approval did: one message per operation or key, in order. */
export interface ApprovalAnswer {
  ok: boolean;
  results: string[];
}

/** Posts an approval. Its answer has `results` even when `ok` is false (a refused
 *  operation is reported, not an error); null when the server refused the request itself. */
async function approve(path: string): Promise<ApprovalAnswer | null> {
  try {
    const a = await post<ApprovalAnswer>(path);
    if (a.status === 200 && a.data && Array.isArray(a.data.results))
      return { ok: a.data.ok === true, results: a.data.results.map((x) => String(x)) };
    toast(errorText(failure(a) ?? String(a.status)), "error");
    return null;
  } catch (e) {
    if (!(e instanceof NetworkError && e.message === "auth required")) toast(t("err.network"), "error");
    return null;
  } finally {
    refreshNow();
  }
}

/** Carry out the card's file operations; the card then continues its session. */
export function applyFs(id: number): Promise<ApprovalAnswer | null> {
  return approve(`/api/cards/${id}/apply-fs`);
}

/** Store the card's reported keys in the vault; the card then continues its session. */
export function applyVault(id: number): Promise<ApprovalAnswer | null> {
  return approve(`/api/cards/${id}/apply-vault`);
}
