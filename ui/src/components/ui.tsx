import { Component, h } from "preact";
import type { ComponentChildren, FunctionComponent } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { renderMarkdown } from "../markdown";
import { shallowEqual } from "../share";
import { t, LANG_NAMES } from "../i18n";
import type { TextId } from "../i18n";
import type { Card } from "../types";
import { useStore } from "../store";
import { get } from "../api";

/** Re-renders a component only when one of its props changed identity. */
export function memo<P extends object>(C: FunctionComponent<P>): FunctionComponent<P> {
  class Memo extends Component<P> {
    shouldComponentUpdate(next: P): boolean {
      return !shallowEqual(this.props as Record<string, unknown>, next as Record<string, unknown>);
    }
    render(props: P) {
      return h(C as FunctionComponent<any>, props);
    }
  }
  (Memo as any).displayName = `memo(${C.displayName ?? C.name})`;
  return Memo as unknown as FunctionComponent<P>;
}

/** A dialog layer: Escape and the backdrop close it; focus moves in and comes back. */
export function Modal(props: {
  title: ComponentChildren;
  onClose: () => void;
  children: ComponentChildren;
  wide?: boolean;
  side?: boolean;
  /** Keeps its height while its content changes (lists that filter as one types). */
  tall?: boolean;
  label?: string;
  footer?: ComponentChildren;
}) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = box.current?.querySelector<HTMLElement>("[autofocus], textarea, input, select, button:not(.x)");
    (first ?? box.current)?.focus();
    const onKey = (e: KeyboardEvent) => {
      // Only the topmost layer closes (a file viewer over a card, a confirmation over both).
      const layers = document.querySelectorAll(".layer");
      if (e.key === "Escape" && layers[layers.length - 1] === box.current?.parentElement) {
        e.preventDefault();
        props.onClose();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      before?.focus?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <div class={"layer" + (props.side ? " layer-side" : "")} onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div
        class={"sheet" + (props.wide ? " sheet-wide" : "") + (props.side ? " sheet-side" : "") + (props.tall ? " sheet-tall" : "")}
        role="dialog"
        aria-modal="true"
        aria-label={props.label}
        tabIndex={-1}
        ref={box}
      >
        <header class="sheet-head">
          <div class="sheet-title">{props.title}</div>
          <button class="x" onClick={props.onClose} aria-label={t("detail.close")} title={t("detail.close")}>
            ×
          </button>
        </header>
        <div class="sheet-body">{props.children}</div>
        {props.footer && <footer class="sheet-foot">{props.footer}</footer>}
      </div>
    </div>
  );
}

// One confirmation at a time, answered through a promise, so that actions read top to bottom.
let askConfirm: ((text: string, danger: boolean) => Promise<boolean>) | null = null;

export function confirmAction(text: string, danger = true): Promise<boolean> {
  return askConfirm ? askConfirm(text, danger) : Promise.resolve(window.confirm(text));
}

export function ConfirmHost() {
  const [ask, setAsk] = useState<{ text: string; danger: boolean; done: (v: boolean) => void } | null>(null);
  const ok = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    askConfirm = (text, danger) => new Promise((done) => setAsk({ text, danger, done }));
    return () => {
      askConfirm = null;
    };
  }, []);
  useEffect(() => {
    if (!ask) return;
    ok.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        finish(false);
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  });
  if (!ask) return null;
  const finish = (v: boolean) => {
    setAsk(null);
    ask.done(v);
  };
  return (
    <div class="layer confirm" onMouseDown={(e) => e.target === e.currentTarget && finish(false)}>
      <div class="sheet sheet-small" role="alertdialog" aria-modal="true" aria-label={ask.text}>
        <div class="sheet-body">
          <p class="confirm-text">{ask.text}</p>
        </div>
        <footer class="sheet-foot">
          <button class="btn" onClick={() => finish(false)}>
            {t("confirm.cancel")}
          </button>
          <button ref={ok} class={"btn " + (ask.danger ? "btn-danger" : "btn-primary")} onClick={() => finish(true)}>
            {t("confirm.ok")}
          </button>
        </footer>
      </div>
    </div>
  );
}

export function Toasts() {
  const toasts = useStore((s) => s.toasts);
  return (
    <div class="toasts" role="status" aria-live="polite">
      {toasts.map((x) => (
        <div key={x.id} class={"toast toast-" + x.kind}>
          {x.text}
        </div>
      ))}
    </div>
  );
}

export function Field(props: { label: ComponentChildren; children: ComponentChildren; hint?: ComponentChildren; wide?: boolean }) {
  return (
    <label class={"field" + (props.wide ? " field-wide" : "")}>
      <span class="field-label">{props.label}</span>
      {props.children}
      {props.hint && <span class="field-hint">{props.hint}</span>}
    </label>
  );
}

/** One choice of a Select: the value it stands for and the text the list shows. */
export type SelectOption = { value: string; label: string };

/** A choice whose text is its value (model names, effort levels). */
export const plainOption = (value: string): SelectOption => ({ value, label: value });

/** A permission mode, named in the page's language. */
export const permOption = (mode: string): SelectOption => ({ value: mode, label: t(`perm.${mode}` as TextId) });

/** A card to depend on: its number and the start of its title. */
export const cardOption = (c: Card): SelectOption => ({ value: String(c.id), label: `#${c.id} ${c.title.slice(0, 40)}` });

/** The page's languages, each under its own name. */
export const languageOptions = (): SelectOption[] => Object.entries(LANG_NAMES).map(([value, label]) => ({ value, label }));

/** A drop-down list of choices that hands the chosen value to `onChange`. `label` names it
 *  for assistive technology where no visible label (a Field) wraps it. */
export function Select(props: {
  options: readonly SelectOption[];
  value: string;
  onChange: (value: string) => void;
  name?: string;
  label?: string;
  disabled?: boolean;
  class?: string;
}) {
  return (
    <select
      name={props.name}
      class={props.class}
      aria-label={props.label}
      disabled={props.disabled}
      value={props.value}
      onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}
    >
      {props.options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

export type Load<T> = { state: "loading" } | { state: "ok"; data: T } | { state: "missing" } | { state: "failed" };

/** One GET whose answer is kept until `key` changes; an answer to an older key is dropped.
 *  An empty url asks for nothing. */
export function useFetch<T>(url: string, key: unknown, valid: (d: any) => boolean): [Load<T>, () => void] {
  const [load, setLoad] = useState<Load<T>>({ state: "loading" });
  const [n, setN] = useState(0);
  useEffect(() => {
    if (!url) return;
    let gone = false;
    get(url)
      .then((a) => {
        if (gone) return;
        if (a.status === 404 && a.data?.error === "not found") setLoad({ state: "missing" });
        else if (a.status === 200 && valid(a.data)) setLoad({ state: "ok", data: a.data });
        else setLoad({ state: "failed" });
      })
      .catch(() => !gone && setLoad({ state: "failed" }));
    return () => {
      gone = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, n]);
  return [load, () => setN(n + 1)];
}

/** Model output as Markdown, sanitised. */
export function Markdown(props: { text: string; class?: string }) {
  const html = useMemo(() => renderMarkdown(props.text), [props.text]);
  return <div class={"md " + (props.class ?? "")} dangerouslySetInnerHTML={{ __html: html }} />;
}
