// Reports to the maker, and texts the page could not translate.

import { post } from "./api";
import type { Answer } from "./api";

/** Attachments of one report, at most, as the server counts them (their JSON text). */
export const MAX_ATTACHMENT_BYTES = 10 * 1024 * 1024;

export interface Attachment {
  name: string;
  type: string;
  data: string; // base64
}

export interface FeedbackForm {
  category: string;
  content: string;
  email: string;
  claude_version: string;
  attachments: Attachment[];
}

export function sendFeedback(form: FeedbackForm): Promise<Answer<{ ok: boolean; error?: string }>> {
  return post("/api/feedback", { ...form, country: navigator.language || "" });
}

/** A file read as an attachment. */
export function readAttachment(file: File): Promise<Attachment> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onerror = () => reject(r.error);
    r.onload = () => {
      const url = String(r.result);
      resolve({ name: file.name, type: file.type, data: url.slice(url.indexOf(",") + 1) });
    };
    r.readAsDataURL(file);
  });
}

/** The size the server will count for these attachments. */
export function attachmentBytes(list: Attachment[]): number {
  return new TextEncoder().encode(JSON.stringify(list)).length;
}

/** Sends texts without a translation; failures are dropped (the next page load tries again). */
export function reportMissingTexts(strings: string[]): void {
  if (strings.length) post("/api/i18n-missing", { strings }).catch(() => undefined);
}
