import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../i18n";
import { get, post, failure } from "../api";
import { columnName, editRegion, isEditable, readWorkbook, undoEdit, SHEET_COLS, SHEET_ROWS, type Workbook } from "../artifact_edit_api";
import { serverText } from "../server_texts";
import { toast } from "../store";
import { Modal, Markdown, useFetch } from "./ui";
import { sizeText } from "../sessions";

export interface Artifact {
  path: string;
  rel: string;
  name: string;
  type: "html" | "image" | "pdf" | "csv" | "xlsx" | "text";
  ext: string;
  size: number;
}

const ICONS: Record<string, string> = { html: "🌐", image: "🖼", pdf: "📕", csv: "▦", xlsx: "▦", text: "📄" };
const TABLE_ROWS = 200;

/** The file view of the server decodes its `path` twice, so a name holding `%` or `+` survives. */
export function viewUrl(rel: string): string {
  return `/view?path=${encodeURIComponent(encodeURIComponent(rel))}`;
}

/** Rows of a CSV or TSV text: quoted fields may hold the separator, quotes and line breaks. */
export function parseDelimited(text: string, sep: string, maxRows = TABLE_ROWS): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let cell = "";
  let quoted = false;
  for (let i = 0; i < text.length && rows.length < maxRows; i++) {
    const ch = text[i];
    if (quoted) {
      if (ch === '"' && text[i + 1] === '"') {
        cell += '"';
        i++;
      } else if (ch === '"') quoted = false;
      else cell += ch;
    } else if (ch === '"' && cell === "") quoted = true;
    else if (ch === sep) {
      row.push(cell);
      cell = "";
    } else if (ch === "\n" || ch === "\r") {
      if (ch === "\r" && text[i + 1] === "\n") i++;
      row.push(cell);
      rows.push(row);
      row = [];
      cell = "";
    } else cell += ch;
  }
  if ((cell !== "" || row.length) && rows.length < maxRows) rows.push([...row, cell]);
  return rows;
}

async function fileAction(route: "reveal" | "openfile", a: Artifact): Promise<void> {
  try {
    const r = await post(`/api/${route}`, { path: a.path });
    const f = failure(r);
    if (f) toast(t("art.actionFailed", { reason: r.data?.error ?? t("art.refused") }), "error");
  } catch {
    toast(t("err.network"), "error");
  }
}

async function toBrowserClipboard(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

/** The desktop's clipboard when the server can reach it; the browser's own clipboard too,
 *  so that copying works from a phone or from a machine without a clipboard tool. */
export async function copyArtifact(a: Artifact): Promise<void> {
  let text: string | null = null;
  let reason = "";
  try {
    const r = await post("/api/copy", { path: a.path });
    if (r.data?.ok) {
      text = typeof r.data.text === "string" ? r.data.text : null;
      if (text === null) return toast(t("art.copied", { n: r.data.chars ?? 0 }));
    } else {
      reason = r.data?.error ?? "";
      const f = await get(`/api/filetext?path=${encodeURIComponent(a.path)}`);
      if (typeof f.data?.text === "string") text = f.data.text;
      else reason = f.data?.error ?? reason;
    }
  } catch {
    return toast(t("err.network"), "error");
  }
  if (text !== null && (await toBrowserClipboard(text))) return toast(t("art.copied", { n: Array.from(text).length }));
  toast(t("art.copyFailed", { reason: reason || t("art.refused") }), "error");
}

function TextPreview(props: { a: Artifact }) {
  const a = props.a;
  const [text, setText] = useState<string | null>(null);
  const [err, setErr] = useState("");
  useEffect(() => {
    let gone = false;
    // Markdown goes through the file view like pages and pictures; other texts through the text read.
    const load =
      a.ext === ".md"
        ? fetch(viewUrl(a.rel), { credentials: "same-origin" }).then(async (r) => (r.ok ? r.text() : Promise.reject(new Error(t("art.notFound")))))
        : get(`/api/filetext?path=${encodeURIComponent(a.path)}`).then((r) => (typeof r.data?.text === "string" ? r.data.text : Promise.reject(new Error(r.data?.error ?? t("art.notFound")))));
    load.then((s) => !gone && setText(s)).catch((e) => !gone && setErr(String(e.message ?? e)));
    return () => {
      gone = true;
    };
  }, [a.path]);
  if (err) return <p class="err">{err}</p>;
  if (text === null) return <p class="muted">{t("board.loading")}</p>;
  if (a.ext === ".md") return <Markdown text={text} class="viewer-md" />;
  if (a.type === "csv") {
    const rows = parseDelimited(text, a.ext === ".tsv" ? "\t" : ",");
    return (
      <div class="tl-scroll">
        <table class="tbl viewer-table">
          <tbody>
            {rows.map((r, i) => (
              <tr key={i}>
                {r.map((c, j) => (i === 0 ? <th key={j}>{c}</th> : <td key={j}>{c}</td>))}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    );
  }
  let shown = text;
  if (a.ext === ".json") {
    try {
      shown = JSON.stringify(JSON.parse(text), null, 2);
    } catch {
      // not valid JSON: shown as written
    }
  }
  return <pre class="prompt viewer-text">{shown}</pre>;
}

/** The first worksheet as a grid, with the bounds the server reads it within. */
function WorkbookGrid(props: { a: Artifact }) {
  const a = props.a;
  const [wb, setWb] = useState<Workbook | null>(null);
  useEffect(() => {
    let gone = false;
    readWorkbook(a.path)
      .then((w) => !gone && setWb(w))
      .catch(() => !gone && setWb({ error: t("err.network") }));
    return () => {
      gone = true;
    };
  }, [a.path]);
  if (!wb) return <p class="muted">{t("board.loading")}</p>;
  if (wb.error || !wb.rows) return <p class="err">{serverText(wb.error ?? "")}</p>;
  const rows = wb.rows;
  const width = rows.reduce((m, r) => Math.max(m, r.length), 0);
  const cols = Array.from({ length: width }, (_v, i) => i);
  return (
    <div class="sheet-grid">
      <p class="muted sheet-bounds">
        {t("art.sheetBounds", { rows: rows.length, cols: width, maxRows: SHEET_ROWS, maxCols: SHEET_COLS })}
      </p>
      {rows.length === 0 ? (
        <p class="muted">{t("art.sheetEmpty")}</p>
      ) : (
        <div class="tl-scroll">
          <table class="tbl viewer-table sheet-table">
            <thead>
              <tr>
                <th class="sheet-corner" />
                {cols.map((j) => (
                  <th key={j}>{columnName(j)}</th>
                ))}
              </tr>
            </thead>
            <tbody>
              {rows.map((r, i) => (
                <tr key={i}>
                  <th class="sheet-rownum">{i + 1}</th>
                  {cols.map((j) => (
                    <td key={j}>{r[j] ?? ""}</td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}

interface Marked {
  text: string;
  context: string;
}

/** The text marked inside `root`, with the block around it as context. */
function markedIn(root: HTMLElement | null): Marked | null {
  const sel = window.getSelection();
  if (!root || !sel || sel.rangeCount === 0 || sel.isCollapsed) return null;
  const range = sel.getRangeAt(0);
  if (!root.contains(range.commonAncestorContainer)) return null;
  // A triple click takes the line break after a paragraph along; it is no part of the text.
  const text = sel.toString().trim();
  if (!text) return null;
  const node = range.commonAncestorContainer;
  let el: HTMLElement | null = node.nodeType === Node.ELEMENT_NODE ? (node as HTMLElement) : node.parentElement;
  // Climb until the block says more than the selection, so the CLI can find the place.
  while (el && el !== root && (el.textContent ?? "").length <= text.length + 40) el = el.parentElement;
  return { text, context: (el?.textContent ?? "").slice(0, 2000) };
}

/** Describe a change of the marked text, let the CLI make it, and take it back in one click. */
function EditPanel(props: { a: Artifact; marked: Marked | null; onChanged: () => void }) {
  const [instruction, setInstruction] = useState("");
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState("");
  const [error, setError] = useState("");
  const [undoable, setUndoable] = useState(false);
  const run = async () => {
    if (!props.marked) return;
    setRunning(true);
    setResult("");
    setError("");
    try {
      const r = await editRegion({ path: props.a.path, selected: props.marked.text, context: props.marked.context, instruction });
      if (r.ok) {
        setResult(r.result ?? "");
        setInstruction("");
      } else setError(r.error ?? "");
      // A failed run keeps the backup as well, so undo is offered either way.
      setUndoable(true);
      props.onChanged();
    } catch {
      setError(t("err.network"));
    } finally {
      setRunning(false);
    }
  };
  const undo = async () => {
    setRunning(true);
    setError("");
    try {
      const r = await undoEdit(props.a.path);
      if (r.ok) {
        setResult("");
        setUndoable(false);
        toast(t("art.undone"));
        props.onChanged();
      } else setError(r.error ?? "");
    } catch {
      setError(t("err.network"));
    } finally {
      setRunning(false);
    }
  };
  return (
    <div class="art-edit" data-part="edit">
      <p class="muted art-edit-hint">{t("art.editHint")}</p>
      <div class="art-edit-marked" data-part="marked">
        {props.marked ? <q>{props.marked.text.length > 300 ? props.marked.text.slice(0, 300) + "…" : props.marked.text}</q> : <span class="muted">{t("art.noSelection")}</span>}
      </div>
      <textarea
        class="art-edit-instruction"
        rows={2}
        placeholder={t("art.instruction")}
        aria-label={t("art.instruction")}
        value={instruction}
        onInput={(e) => setInstruction((e.target as HTMLTextAreaElement).value)}
      />
      <div class="art-edit-buttons">
        <button class="btn btn-xs" data-act="run-edit" disabled={running || !props.marked || !instruction.trim()} onClick={() => void run()}>
          {running ? t("art.running") : t("art.run")}
        </button>
        <button class="btn btn-ghost btn-xs" data-act="undo-edit" disabled={running || !undoable} onClick={() => void undo()} title={t("art.undoHint")}>
          {t("art.undo")}
        </button>
      </div>
      {result && (
        <p class="art-edit-result" data-part="result">
          {serverText(result)}
        </p>
      )}
      {error && <p class="err">{serverText(error)}</p>}
    </div>
  );
}

function Viewer(props: { a: Artifact; onClose: () => void }) {
  const a = props.a;
  const editable = (a.type === "text" || a.type === "html") && isEditable(a.ext);
  const [editing, setEditing] = useState(false);
  const [marked, setMarked] = useState<Marked | null>(null);
  const [version, setVersion] = useState(0);
  const bodyRef = useRef<HTMLDivElement>(null);
  const mark = () => {
    if (!editing) return;
    const m = markedIn(bodyRef.current);
    if (m) setMarked(m);
  };
  let body;
  switch (a.type) {
    case "html":
      // The server forbids the page scripts and our origin as well; the frame says the same.
      // While editing, the source is shown instead, since a sandboxed frame's text cannot be marked.
      body = editing ? <TextPreview key={version} a={a} /> : <iframe key={version} class="viewer-frame" sandbox="" src={viewUrl(a.rel)} title={a.name} />;
      break;
    case "image":
      body = <img class="viewer-img" src={viewUrl(a.rel)} alt={a.name} />;
      break;
    case "pdf":
      body = <iframe class="viewer-frame" src={viewUrl(a.rel)} title={a.name} />;
      break;
    case "xlsx":
      body = <WorkbookGrid a={a} />;
      break;
    case "csv":
    case "text":
      body = <TextPreview key={version} a={a} />;
      break;
  }
  return (
    <Modal
      title={
        <span class="title-text" title={a.rel}>
          {ICONS[a.type]} {a.rel}
        </span>
      }
      onClose={props.onClose}
      wide
      tall
      label={a.name}
      footer={<ArtifactActions a={a} />}
    >
      {editable && (
        <div class="viewer-tools">
          <button class={"btn btn-xs" + (editing ? "" : " btn-ghost")} data-act="edit" aria-pressed={editing} onClick={() => setEditing(!editing)} title={t("art.editHint")}>
            {editing ? t("art.editDone") : t("art.edit")}
          </button>
        </div>
      )}
      <div class={"viewer viewer-" + a.type + (editing ? " viewer-editing" : "")} ref={bodyRef} onMouseUp={mark} onKeyUp={mark}>
        {body}
      </div>
      {editing && (
        <EditPanel
          a={a}
          marked={marked}
          onChanged={() => {
            // The marked text belongs to the version that was just replaced.
            setMarked(null);
            setVersion((v) => v + 1);
          }}
        />
      )}
    </Modal>
  );
}

function ArtifactActions(props: { a: Artifact; onView?: () => void }) {
  const a = props.a;
  return (
    <div class="art-actions">
      {props.onView && (
        <button class="btn btn-xs" data-act="view" onClick={props.onView}>
          {t("art.view")}
        </button>
      )}
      <button class="btn btn-ghost btn-xs" data-act="open" onClick={() => void fileAction("openfile", a)} title={t("art.openHint")}>
        {t("art.open")}
      </button>
      <button class="btn btn-ghost btn-xs" data-act="reveal" onClick={() => void fileAction("reveal", a)} title={t("art.revealHint")}>
        {t("art.reveal")}
      </button>
      {a.type !== "image" && a.type !== "pdf" && a.type !== "xlsx" && (
        <button class="btn btn-ghost btn-xs" data-act="copy" onClick={() => void copyArtifact(a)} title={t("art.copyHint")}>
          {t("art.copy")}
        </button>
      )}
    </div>
  );
}

/** The files a session wrote and named in its report; nothing when there are none. */
export function ArtifactList(props: { session: string; emptyText?: boolean }) {
  const url = `/api/artifacts?session=${encodeURIComponent(props.session)}`;
  const [load] = useFetch<Artifact[]>(url, url, (d) => Array.isArray(d));
  const [open, setOpen] = useState<Artifact | null>(null);
  if (load.state !== "ok" || (load.data.length === 0 && !props.emptyText)) return null;
  return (
    <section class="block artifacts">
      <h3>{t("art.title", { n: load.data.length })}</h3>
      {load.data.length === 0 && <p class="muted">{t("art.none")}</p>}
      <ul class="arts">
        {load.data.map((a) => (
          <li key={a.path} class="art" data-rel={a.rel}>
            <button class="linkish art-name" onClick={() => setOpen(a)} title={a.path}>
              <span aria-hidden="true">{ICONS[a.type]}</span> {a.name}
            </button>
            <span class="muted art-rel">
              {a.rel !== a.name ? a.rel + " · " : ""}
              {sizeText(a.size)}
            </span>
            <ArtifactActions a={a} onView={() => setOpen(a)} />
          </li>
        ))}
      </ul>
      {open && <Viewer a={open} onClose={() => setOpen(null)} />}
    </section>
  );
}
