import { useEffect, useState } from "preact/hooks";
import { t } from "../i18n";
import { toast } from "../store";
import { close } from "../router";
import { errorText } from "../actions";
import { serverText } from "../server_texts";
import { Markdown, Modal, Select, useFetch } from "./ui";
import { assetText, catalogueUrl, isCatalogue, onRecentUploads, recentUploads, uploadFile, uploadUrl } from "../assets_api";
import type { AssetItem, Catalogue } from "../assets_api";

function sizeText(n: number): string {
  if (!n) return "";
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

/** A note without its leading front matter, which Markdown would show as a rule and a heading. */
function body(text: string): string {
  if (!text.startsWith("---")) return text;
  const end = text.indexOf("\n---", 3);
  return end < 0 ? text : text.slice(end + 4).replace(/^[^\n]*\n/, "").replace(/^\n+/, "");
}

/** One asset's text, as Markdown for notes and as plain text for everything else. */
function Preview(props: { item: AssetItem; onClose: () => void }) {
  const [text, setText] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    let gone = false;
    assetText(props.item.path)
      .then((x) => !gone && setText(x))
      .catch(() => !gone && setText(null));
    return () => {
      gone = true;
    };
  }, [props.item.path]);
  const md = /\.(md|markdown)$/i.test(props.item.path);
  return (
    <Modal title={props.item.name} onClose={props.onClose} label={props.item.name} wide>
      <p class="muted mono">{props.item.path}</p>
      {text === undefined && <p class="muted">{t("board.loading")}</p>}
      {text === null && <p class="notice notice-warn">{t("assets.unreadable")}</p>}
      {typeof text === "string" && (md ? <Markdown text={body(text)} /> : <pre class="asset-text">{text}</pre>)}
    </Modal>
  );
}

function Uploads() {
  const [list, setList] = useState(recentUploads());
  const [busy, setBusy] = useState(0);
  useEffect(() => onRecentUploads(() => setList(recentUploads())), []);
  const add = async (files: File[]) => {
    setBusy((n) => n + files.length);
    for (const file of files) {
      try {
        const r = await uploadFile(file);
        if ("error" in r) toast(`${file.name}: ${errorText(r.error)}`, "error");
        else toast(t("assets.uploaded", { name: r.path.split("/").pop() ?? "" }));
      } catch {
        toast(t("err.network"), "error");
      }
      setBusy((n) => n - 1);
    }
  };
  return (
    <section
      class="asset-cat asset-uploads"
      data-cat="uploads"
      onDragOver={(e) => e.preventDefault()}
      onDrop={(e) => {
        const files = Array.from(e.dataTransfer?.files ?? []);
        if (!files.length) return;
        e.preventDefault();
        void add(files);
      }}
    >
      <h3>{t("assets.uploads")}</h3>
      <div class="attach-row">
        <label class="btn btn-ghost btn-xs">
          {t("new.attach")}
          <input
            type="file"
            name="asset-upload"
            multiple
            hidden
            onChange={(e) => {
              const input = e.currentTarget as HTMLInputElement;
              void add(Array.from(input.files ?? []));
              input.value = "";
            }}
          />
        </label>
        <span class="muted">{busy > 0 ? t("new.uploading", { n: busy }) : t("assets.uploadHint")}</span>
      </div>
      {list.length > 0 && (
        <ul class="asset-items">
          {list.map((p) => (
            <li key={p} class="asset-item">
              <a href={uploadUrl(p)} target="_blank" rel="noopener">
                {p.split("/").pop()}
              </a>
              <span class="muted mono">@{p}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

/** The Assets panel: the working folder's know-how files by kind, per tier, with a reader,
 *  and the files uploaded from this page. */
export function Assets() {
  const [tier, setTier] = useState("global");
  const [load] = useFetch<Catalogue>(catalogueUrl(tier), tier, isCatalogue);
  const [open, setOpen] = useState<AssetItem | null>(null);
  const data = load.state === "ok" ? load.data : null;
  return (
    <Modal title={t("assets.title")} onClose={close} label={t("assets.title")} wide tall>
      <p class="muted">{t("assets.intro")}</p>
      {data && data.tiers.length > 1 && (
        <label class="asset-tier">
          {t("assets.tier")}{" "}
          <Select
            name="tier"
            value={data.tier}
            onChange={setTier}
            options={data.tiers.map((x) => ({ value: x.id, label: serverText(x.label) }))}
          />
        </label>
      )}
      {load.state === "loading" && <p class="muted">{t("board.loading")}</p>}
      {(load.state === "failed" || load.state === "missing") && <p class="notice notice-warn">{t("err.network")}</p>}
      {data &&
        data.cats.map((c) => (
          <section key={c.cat} class={"asset-cat" + (c.items.length ? "" : " asset-cat-empty")} data-cat={c.cat}>
            <h3>
              {serverText(c.cat)} <span class="muted">{c.items.length}</span>
            </h3>
            {c.items.length > 0 && (
              <ul class="asset-items">
                {c.items.map((it) => (
                  <li key={it.path} class="asset-item">
                    <button type="button" class="linkish" onClick={() => setOpen(it)} title={it.path}>
                      {it.name}
                    </button>
                    {it.desc && <span class="muted">{it.desc}</span>}
                    <span class="muted asset-size">{sizeText(it.size)}</span>
                  </li>
                ))}
              </ul>
            )}
          </section>
        ))}
      <Uploads />
      {open && <Preview item={open} onClose={() => setOpen(null)} />}
    </Modal>
  );
}
