// The one door to the server. Answers are JSON; many refusals come as status 200 with
// ok:false, others as 400 with a reason, so callers get status and body together.

export interface Answer<T = any> {
  status: number;
  data: T;
  text: string;
}

export class NetworkError extends Error {}

/** A remote browser whose login ran out gets the login page (HTML) for any GET and 401
 *  for a POST; reloading the page shows that login page. */
let onAuthLost: () => void = () => location.reload();
export function setAuthLostHandler(f: () => void): void {
  onAuthLost = f;
}

async function read<T>(res: Response): Promise<Answer<T>> {
  const text = await res.text();
  const type = res.headers.get("content-type") ?? "";
  if (res.status === 401 || type.includes("text/html")) {
    onAuthLost();
    throw new NetworkError("auth required");
  }
  let data: any = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  return { status: res.status, data, text };
}

export async function get<T = any>(path: string, signal?: AbortSignal): Promise<Answer<T>> {
  let res: Response;
  try {
    res = await fetch(path, { signal, credentials: "same-origin", headers: { Accept: "application/json" } });
  } catch (e) {
    if ((e as Error).name === "AbortError") throw e;
    throw new NetworkError(String(e));
  }
  return read<T>(res);
}

export async function post<T = any>(path: string, body: object = {}): Promise<Answer<T>> {
  let res: Response;
  try {
    res = await fetch(path, {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json", Accept: "application/json" },
      body: JSON.stringify(body),
    });
  } catch (e) {
    throw new NetworkError(String(e));
  }
  return read<T>(res);
}

/** The refusal in an answer, or null when it succeeded. */
export function failure(a: Answer): string | null {
  const d = a.data;
  if (a.status >= 400) {
    if (d && typeof d === "object") return String(d.error ?? d.reason ?? a.status);
    return String(a.status);
  }
  if (d && typeof d === "object" && !Array.isArray(d)) {
    if (d.ok === false) return String(d.error ?? d.reason ?? "refused");
    if (typeof d.error === "string") return d.error;
  }
  return null;
}
