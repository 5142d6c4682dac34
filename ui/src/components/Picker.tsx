import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../i18n";
import type { TextId } from "../i18n";
import { listCommands, searchCards, searchFiles, triggerAt, applyChoice } from "../assets_api";
import type { CommandEntry, Trigger } from "../assets_api";
import { serverText } from "../server_texts";

// The pickers of the prompt box: `@` offers files of the working folder, `/` (as the
// prompt's first word) the skills and commands, `#` the cards of the board. Arrow keys
// move, Enter or Tab choose, Escape closes; the typed text is never lost.

export interface PickItem {
  value: string; // what follows the trigger character once chosen
  label: string;
  hint?: string;
}

const STATUSES = ["backlog", "todo", "running", "review", "done", "error"];
const statusText = (s: string) => (STATUSES.includes(s) ? t(`status.${s}` as TextId) : s);

/** Commands change rarely: fetched once per opening of the form. */
let commandCache: Promise<CommandEntry[]> | null = null;

async function itemsFor(tr: Trigger): Promise<PickItem[]> {
  if (tr.kind === "@") return (await searchFiles(tr.query)).map((p) => ({ value: p, label: p }));
  if (tr.kind === "#")
    return (await searchCards(tr.query)).map((c) => ({ value: String(c.id), label: `#${c.id} ${c.title}`, hint: statusText(c.status) }));
  commandCache ??= listCommands();
  const q = tr.query.toLowerCase();
  const all = await commandCache;
  const starts = all.filter((c) => c.name.toLowerCase().startsWith(q));
  const holds = all.filter((c) => !c.name.toLowerCase().startsWith(q) && c.name.toLowerCase().includes(q));
  return [...starts, ...holds].slice(0, 40).map((c) => ({ value: c.name, label: "/" + c.name, hint: serverText(c.desc) }));
}

export interface PickerState {
  trigger: Trigger | null;
  items: PickItem[];
  index: number;
  /** Handle a key of the prompt box; true when the picker used it. */
  onKey: (e: KeyboardEvent) => boolean;
  choose: (i: number) => void;
  /** Follow the text and caret of the box. */
  follow: (text: string, caret: number) => void;
}

/** The picker of one text box: `setText` receives the text and caret after a choice. */
export function usePicker(text: string, setText: (text: string, caret: number) => void): PickerState {
  const [trigger, setTrigger] = useState<Trigger | null>(null);
  const [caret, setCaret] = useState(0);
  const [items, setItems] = useState<PickItem[]>([]);
  const [index, setIndex] = useState(0);
  const seq = useRef(0);
  useEffect(() => {
    commandCache = null;
  }, []);
  useEffect(() => {
    const n = ++seq.current;
    if (!trigger) {
      setItems([]);
      return;
    }
    itemsFor(trigger)
      .then((list) => {
        if (n !== seq.current) return; // an answer to an older keystroke
        setItems(list);
        setIndex(0);
      })
      .catch(() => n === seq.current && setItems([]));
  }, [trigger?.kind, trigger?.start, trigger?.query]);
  const close = () => {
    seq.current++;
    setTrigger(null);
    setItems([]);
  };
  const choose = (i: number) => {
    const it = items[i];
    if (!trigger || !it) return;
    const next = applyChoice(text, caret, trigger, it.value);
    close();
    setText(next.text, next.caret);
    // A chosen folder opens the next level at once.
    if (trigger.kind === "@" && it.value.endsWith("/")) setTimeout(() => follow(next.text, next.caret), 0);
  };
  const follow = (tx: string, c: number) => {
    setCaret(c);
    setTrigger(triggerAt(tx, c));
  };
  const onKey = (e: KeyboardEvent) => {
    if (!trigger || items.length === 0) {
      if (e.key === "Escape" && trigger) {
        e.stopPropagation();
        e.preventDefault();
        close();
        return true;
      }
      return false;
    }
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      const d = e.key === "ArrowDown" ? 1 : -1;
      setIndex((index + d + items.length) % items.length);
    } else if ((e.key === "Enter" && !e.ctrlKey && !e.metaKey) || e.key === "Tab") {
      choose(index);
    } else if (e.key === "Escape") {
      close();
    } else {
      return false;
    }
    e.preventDefault();
    e.stopPropagation();
    return true;
  };
  return { trigger, items, index, onKey, choose, follow };
}

/** The list under the prompt box while a picker is open. */
export function PickerList(props: { picker: PickerState; id: string }) {
  const { trigger, items, index, choose } = props.picker;
  const list = useRef<HTMLUListElement>(null);
  useEffect(() => {
    list.current?.querySelector(".pick-on")?.scrollIntoView?.({ block: "nearest" });
  }, [index, items]);
  if (!trigger) return null;
  const kind = trigger.kind === "@" ? "files" : trigger.kind === "/" ? "commands" : "cards";
  return (
    <ul class="picker" id={props.id} role="listbox" ref={list} data-picker={kind} aria-label={t(`pick.${kind}` as TextId)}>
      {items.length === 0 && <li class="pick-empty muted">{t("pick.none")}</li>}
      {items.map((it, i) => (
        <li
          key={it.value}
          role="option"
          aria-selected={i === index}
          class={"pick" + (i === index ? " pick-on" : "")}
          onMouseDown={(e) => {
            e.preventDefault(); // keep the focus in the prompt box
            choose(i);
          }}
        >
          <span class="pick-label">{it.label}</span>
          {it.hint && <span class="pick-hint muted">{it.hint}</span>}
        </li>
      ))}
    </ul>
  );
}
