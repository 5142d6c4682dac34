import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Card, Category, Events, GoalWidget, LiveActivity, Status, Task } from "../types";
import { STATUSES } from "../types";
import { t } from "../i18n";
import type { TextId } from "../i18n";
import { memo, confirmAction } from "./ui";
import { Clock } from "./Age";
import { cardClock, columnSort, cost } from "../format";
import { parseQuestion, questionSummary } from "../ask";
import { plainLine } from "../markdown";
import { act, cardOp, moveCard } from "../actions";
import { loadTasks, refreshNow } from "../live";
import { toast } from "../store";
import { go } from "../router";
import { get } from "../api";
import { serverTextIn } from "../server_texts";
import type { BoardFilter } from "../filter";
import { MAIN_DESK } from "../filter";
import { AccountBadge } from "./AccountPicker";

export type { BoardFilter } from "../filter";

export function filterCards(cards: Card[], f: BoardFilter, tasks: Task[]): Card[] {
  const q = f.text.trim().toLowerCase();
  const taskCat = new Map(tasks.map((x) => [x.id, x.category_id]));
  return cards.filter((c) => {
    if (f.agent && (f.agent === MAIN_DESK ? !!c.agent : c.agent !== f.agent)) return false;
    // A card with an agent runs with the agent's own model, whatever model it names.
    if (f.model && (c.agent || c.model !== f.model)) return false;
    if (f.taskId && c.task_id !== f.taskId) return false;
    if (f.categoryId && (!c.task_id || taskCat.get(c.task_id) !== f.categoryId)) return false;
    if (q) {
      const hay = `#${c.id} ${c.title} ${c.agent ?? ""} ${c.model ?? ""}`.toLowerCase();
      if (!hay.includes(q)) return false;
    }
    return true;
  });
}

export function groupByStatus(cards: Card[]): Record<Status, Card[]> {
  const out = Object.fromEntries(STATUSES.map((s) => [s, [] as Card[]])) as Record<Status, Card[]>;
  for (const c of cards) (out[c.status] ?? out.error).push(c);
  for (const s of STATUSES) out[s].sort(columnSort(s));
  return out;
}

const MOVABLE: Status[] = ["backlog", "todo"];

/** A column renders this many tiles at first and the next as many each time its end
 *  scrolls into view, so a board of hundreds of cards paints at once. */
export const COLUMN_PAGE = 40;

/** How long a running card has been silent; only worth showing once it is noticeable. */
export function quietLabel(idle: number | undefined, eventsAt: number, now: number): string {
  if (idle === undefined) return "";
  const s = Math.round(idle + (now - eventsAt) / 1000);
  return s >= 5 ? t("tile.quiet", { s }) : "";
}

/** The phone shows one column at a time; its tabs put what wants attention first. */
export const PHONE_ORDER: Status[] = ["review", "running", "todo", "error", "done", "backlog"];
let dragging: Card | null = null;
let focusAfterRender: number | null = null;

/** How far a press on a card that cannot move may travel before it counts as a drag. */
const DRAG_SLOP_PX = 6;

/** The next tile for a key: down and up within the column, left and right to the
 *  nearest card of the neighbouring columns that have any, in the order they show. */
export function neighbourTile(from: HTMLElement, key: "down" | "up" | "left" | "right"): HTMLElement | null {
  const col = from.closest(".col");
  const board = from.closest(".board");
  if (!col || !board) return null;
  if (key === "down" || key === "up") {
    const tiles = Array.from(col.querySelectorAll<HTMLElement>(".tile"));
    return tiles[tiles.indexOf(from) + (key === "down" ? 1 : -1)] ?? null;
  }
  const cols = Array.from(board.querySelectorAll<HTMLElement>(".col")).filter((c) => c.offsetParent !== null || c === col);
  const at = cols.indexOf(col as HTMLElement);
  const row = Array.from(col.querySelectorAll<HTMLElement>(".tile")).indexOf(from);
  for (let i = at + (key === "right" ? 1 : -1); i >= 0 && i < cols.length; i += key === "right" ? 1 : -1) {
    const tiles = cols[i].querySelectorAll<HTMLElement>(".tile");
    if (tiles.length) return tiles[Math.min(row, tiles.length - 1)];
  }
  return null;
}

const NAV_KEYS: Record<string, "down" | "up" | "left" | "right"> = {
  ArrowDown: "down", j: "down", ArrowUp: "up", k: "up", ArrowLeft: "left", h: "left", ArrowRight: "right", l: "right",
};

// Dependencies that can no longer finish, by the id of the card depended on: it was
// parked into a task (archived without being done). A card that was deleted counts as
// no dependency on the server, so such a card starts by itself.
const depState = new Map<number, "pending" | "gone" | "fine">();

function useGoneDeps(cards: Card[]): Set<number> {
  const [, bump] = useState(0);
  const onBoard = useMemo(() => new Set(cards.map((c) => c.id)), [cards]);
  const wanted = cards
    .filter((c) => c.status === "todo" && c.depends_on && !onBoard.has(c.depends_on))
    .map((c) => c.depends_on as number);
  const key = [...new Set(wanted)].sort().join(",");
  useEffect(() => {
    for (const dep of new Set(wanted)) {
      if (depState.has(dep)) continue;
      depState.set(dep, "pending");
      get<Card>(`/api/cards/${dep}`)
        .then((a) => {
          const d = a.data as Card | null;
          depState.set(dep, d && d.id && d.status !== "done" && d.archived ? "gone" : "fine");
          bump((n) => n + 1);
        })
        .catch(() => depState.delete(dep));
    }
  }, [key]);
  return new Set(wanted.filter((d) => depState.get(d) === "gone"));
}

interface TileProps {
  card: Card;
  live?: LiveActivity;
  waiting?: string;
  delegate?: string;
  goal?: GoalWidget;
  idle?: number;
  eventsAt: number;
  color?: string;
  taskTitle?: string;
  depGone?: boolean;
}

const Tile = memo(function Tile(p: TileProps) {
  const c = p.card;
  const ref = useRef<HTMLDivElement>(null);
  const clock = useCallback((now: number) => cardClock(c, now), [c]);
  const quiet = useCallback(
    (now: number) => quietLabel(p.idle, p.eventsAt, now),
    [p.idle, p.eventsAt],
  );
  useEffect(() => {
    if (focusAfterRender === c.id) {
      focusAfterRender = null;
      ref.current?.focus();
    }
  });
  const movable = MOVABLE.includes(c.status);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      go(`card/${c.id}`);
      return;
    }
    if (e.shiftKey && movable && (e.key === "ArrowLeft" || e.key === "ArrowRight")) {
      const to: Status = e.key === "ArrowRight" ? "todo" : "backlog";
      if (to !== c.status) {
        e.preventDefault();
        focusAfterRender = c.id;
        void moveCard(c, to);
      }
      return;
    }
    const dir = !e.shiftKey && !e.ctrlKey && !e.metaKey && !e.altKey ? NAV_KEYS[e.key] : undefined;
    if (dir && ref.current) {
      const next = neighbourTile(ref.current, dir);
      e.preventDefault();
      if (next) {
        next.focus();
        next.scrollIntoView({ block: "nearest", inline: "nearest" });
      }
    }
  };
  // A card that cannot move says so when the user tries to drag it, and no text of the
  // board gets selected on the way.
  const press = useRef<{ x: number; y: number; told: boolean } | null>(null);
  const [refused, setRefused] = useState(false);
  const onPointerDown = (e: PointerEvent) => {
    if (!movable && e.button === 0) press.current = { x: e.clientX, y: e.clientY, told: false };
  };
  const onPointerMove = (e: PointerEvent) => {
    const p = press.current;
    if (!p || p.told || (e.buttons & 1) === 0) return;
    if (Math.hypot(e.clientX - p.x, e.clientY - p.y) < DRAG_SLOP_PX) return;
    p.told = true;
    setRefused(true);
    toast(t("board.cannotMove"));
  };
  const swallowClick = useRef(false);
  const endPress = () => {
    swallowClick.current = !!press.current?.told;
    press.current = null;
    setRefused(false);
  };
  const q = c.status === "review" ? parseQuestion(c.question) : null;
  const model = c.agent ? c.agent : c.model || "";
  return (
    <div
      ref={ref}
      class={`tile tile-${c.status}` + (movable ? " tile-movable" : "") + (refused ? " tile-refused" : "")}
      style={p.color ? { "--cat": p.color } : undefined}
      data-id={c.id}
      role="button"
      tabIndex={0}
      aria-label={`#${c.id} ${c.title}`}
      aria-keyshortcuts={movable ? "Shift+ArrowLeft Shift+ArrowRight" : undefined}
      title={movable ? t("board.moveHint") : undefined}
      draggable={movable}
      onDragStart={(e) => {
        dragging = c;
        e.dataTransfer?.setData("text/plain", String(c.id));
        if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
      }}
      onDragEnd={() => (dragging = null)}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={endPress}
      onPointerCancel={endPress}
      onPointerLeave={() => refused && endPress()}
      onClick={() => {
        // The end of a refused drag is no click.
        if (swallowClick.current) {
          swallowClick.current = false;
          return;
        }
        go(`card/${c.id}`);
      }}
      onKeyDown={onKey}
    >
      <div class="tile-top">
        <span class="cid">#{c.id}</span>
        {model && (
          <span class={"chip" + (c.agent ? " chip-agent" : "")} title={model}>
            {model}
          </span>
        )}
        {c.goal && <span class="chip chip-goal" title={c.goal}>🎯</span>}
        <AccountBadge account={c.account} />
        <span class="grow" />
        {cost(c.cost) && <span class="cost">{cost(c.cost)}</span>}
        <Clock class={"age" + (c.status === "running" ? " age-run" : "")} render={clock} />
      </div>
      <div class="tile-title">{c.title}</div>
      {p.taskTitle && <div class="tile-task">{p.taskTitle}</div>}
      {c.status === "running" && (
        <div class="tile-live">
          {p.waiting ? (
            <span class="live-wait">{t("tile.waitLock", { file: p.waiting })}</span>
          ) : p.live ? (
            <span class="live-tool">
              <b>{p.live.tool}</b>
              {p.live.target && <span class="live-target"> {p.live.target}</span>}
            </span>
          ) : (
            // The CLI names its session at once; from then on it works, with or without tools.
            <span class="live-tool muted">{c.session_id ? t("tile.working") : t("tile.starting")}</span>
          )}
          <span class="live-meta">
            {p.delegate && <span class="chip chip-agent">→ {p.delegate}</span>}
            {p.goal && <span>{t("tile.turns", { n: p.goal.turns })}</span>}
            {p.live && <Clock class="muted" render={quiet} />}
          </span>
        </div>
      )}
      {c.status === "review" && q && (
        <div class="tile-q">
          <span class="q-text">{plainLine(serverTextIn(questionSummary(q)), 160)}</span>
          {q.kind === "choices" && (
            <span class="chip chip-q">
              {q.items.length > 1 ? t("tile.questions", { n: q.items.length }) : t("tile.choices", { n: q.items[0].options.length })}
            </span>
          )}
        </div>
      )}
      {(c.status === "done" || c.status === "error") && c.result && <div class="tile-result">{plainLine(serverTextIn(c.result))}</div>}
      {c.status === "todo" && c.depends_on && p.depGone ? (
        <div class="tile-dep tile-dep-gone" role="status">
          <span>{t("tile.depGone", { id: c.depends_on })}</span>
          <button
            class="btn btn-xs"
            data-action="clear-dep"
            onClick={(e) => {
              e.stopPropagation();
              void cardOp(c.id, "depends", { depends_on: 0 }, t("tile.depCleared", { id: c.id }));
            }}
            onKeyDown={(e) => e.stopPropagation()}
          >
            {t("tile.clearDep")}
          </button>
        </div>
      ) : c.status === "todo" && c.depends_on ? (
        <div class="tile-dep">{t("tile.depends", { id: c.depends_on })}</div>
      ) : null}
      {c.pending_input ? <div class="tile-dep">{t("tile.pending")}</div> : null}
    </div>
  );
});

function Column(props: {
  status: Status;
  cards: Card[];
  events: Events;
  eventsAt: number;
  taskById: Map<number, Task>;
  catById: Map<number, Category>;
  active: boolean;
  boardEmpty: boolean;
  goneDeps: Set<number>;
}) {
  const { status, cards, events } = props;
  const [over, setOver] = useState(false);
  const [limit, setLimit] = useState(COLUMN_PAGE);
  const more = useRef<HTMLButtonElement>(null);
  const hidden = cards.length - limit;
  useEffect(() => {
    const el = more.current;
    if (!el || typeof IntersectionObserver === "undefined") return;
    const io = new IntersectionObserver((es) => es.some((e) => e.isIntersecting) && setLimit((n) => n + COLUMN_PAGE), {
      root: el.closest(".col-body"),
      rootMargin: "400px",
    });
    io.observe(el);
    return () => io.disconnect();
  }, [hidden > 0, limit]);
  const accepts = MOVABLE.includes(status);
  const clearDone = async () => {
    if (!(await confirmAction(t("board.clearDoneConfirm")))) return;
    const r = await act<{ deleted: number; hidden: number }>("/api/cards/clear-done", {}, undefined);
    if (r) {
      toast(t("board.cleared", { n: r.deleted }));
      refreshNow();
      void loadTasks().catch(() => undefined);
    }
  };
  return (
    <section
      class={"col col-" + status + (over ? " col-over" : "") + (props.active ? " col-active" : "")}
      data-status={status}
      aria-label={t(`status.${status}` as TextId)}
      onDragOver={(e) => {
        if (accepts && dragging && dragging.status !== status) {
          e.preventDefault();
          if (e.dataTransfer) e.dataTransfer.dropEffect = "move";
          setOver(true);
        }
      }}
      onDragLeave={(e) => {
        if (!(e.currentTarget as HTMLElement).contains(e.relatedTarget as Node)) setOver(false);
      }}
      onDrop={(e) => {
        e.preventDefault();
        setOver(false);
        const c = dragging;
        dragging = null;
        if (c && accepts && c.status !== status) void moveCard(c, status);
      }}
    >
      <header class="col-head">
        <span class={"dot dot-" + status} />
        <h2>{t(`status.${status}` as TextId)}</h2>
        <span class="count">{cards.length}</span>
        <span class="grow" />
        {status === "done" && cards.length > 0 && (
          <button class="btn btn-ghost btn-xs" onClick={clearDone}>
            {t("board.clearDone")}
          </button>
        )}
      </header>
      <div class="col-body">
        {cards.length === 0 &&
          (props.boardEmpty && status === "todo" ? (
            <button class="col-empty col-start" onClick={() => go("new")}>
              <b>+ {t("board.first")}</b>
              <span>{t("board.firstHint")}</span>
            </button>
          ) : (
            <div class="col-empty">{over ? t("board.dropHere") : t("board.empty")}</div>
          ))}
        {cards.slice(0, limit).map((c) => {
          const k = String(c.id);
          const task = c.task_id ? props.taskById.get(c.task_id) : undefined;
          const cat = task?.category_id ? props.catById.get(task.category_id) : undefined;
          return (
            <Tile
              key={c.id}
              card={c}
              live={events.live[k]}
              waiting={events.waiting[k]}
              delegate={events.delegate[k]}
              goal={events.goal[k]}
              idle={c.status === "running" ? events.idle[k] : undefined}
              eventsAt={c.status === "running" ? props.eventsAt : 0}
              color={cat?.color}
              taskTitle={task?.title}
              depGone={!!c.depends_on && props.goneDeps.has(c.depends_on)}
            />
          );
        })}
        {hidden > 0 && (
          <button ref={more} class="btn btn-ghost col-more" onClick={() => setLimit(limit + COLUMN_PAGE)}>
            {t("board.more", { n: hidden })}
          </button>
        )}
      </div>
    </section>
  );
}

/** On a phone one column shows at a time; this picks the one that most wants attention. */
export function defaultTab(groups: Record<Status, Card[]>): Status {
  for (const s of ["review", "running", "error", "todo"] as Status[]) if (groups[s].length) return s;
  return "todo";
}

export function Board(props: {
  cards: Card[];
  events: Events;
  eventsAt: number;
  tasks: Task[];
  categories: Category[];
  filter: BoardFilter;
}) {
  const shown = useMemo(() => filterCards(props.cards, props.filter, props.tasks), [props.cards, props.filter, props.tasks]);
  const groups = useMemo(() => groupByStatus(shown), [shown]);
  const taskById = useMemo(() => new Map(props.tasks.map((x) => [x.id, x])), [props.tasks]);
  const catById = useMemo(() => new Map(props.categories.map((x) => [x.id, x])), [props.categories]);
  const [tab, setTab] = useState<Status | null>(null);
  const goneDeps = useGoneDeps(props.cards);
  const current = tab ?? defaultTab(groups);
  return (
    <div class="board-wrap">
      <nav class="tabs" role="tablist" aria-label={t("top.filter")}>
        {PHONE_ORDER.map((s) => (
          <button
            key={s}
            role="tab"
            aria-selected={current === s}
            class={"tab" + (current === s ? " tab-on" : "")}
            onClick={(e) => {
              setTab(s);
              (e.currentTarget as HTMLElement).scrollIntoView({ block: "nearest", inline: "nearest" });
            }}
          >
            <span class={"dot dot-" + s} />
            {t(`status.${s}` as TextId)}
            <span class="count">{groups[s].length}</span>
          </button>
        ))}
      </nav>
      <main class="board">
        {STATUSES.map((s) => (
          <Column
            key={s}
            status={s}
            cards={groups[s]}
            events={props.events}
            eventsAt={props.eventsAt}
            taskById={taskById}
            catById={catById}
            active={current === s}
            boardEmpty={props.cards.length === 0}
            goneDeps={goneDeps}
          />
        ))}
      </main>
    </div>
  );
}
