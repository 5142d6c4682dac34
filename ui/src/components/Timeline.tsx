import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { t, getLang } from "../i18n";
import type { Timeline as TL, TimelineCard } from "../types";
import { get } from "../api";
import { Modal } from "./ui";
import { close, go } from "../router";

const DAY = 86400;

export interface TimelineRow {
  taskId: number;
  title: string;
  color: string;
  category: string;
  days: TimelineCard[][];
}

/** Rows of tasks that had cards in the window, each with its cards placed on their day. */
export function timelineRows(tl: TL): TimelineRow[] {
  const cats = new Map(tl.categories.map((c) => [c.id, c]));
  const rows = new Map<number, TimelineRow>();
  const n = Math.max(1, Math.round((tl.end - tl.start) / DAY));
  for (const c of tl.cards) {
    const ts = c.started_at ?? c.created_at ?? 0;
    const day = Math.floor((ts - tl.start) / DAY);
    if (day < 0 || day >= n) continue;
    let row = rows.get(c.task_id);
    if (!row) {
      const task = tl.tasks.find((x) => x.id === c.task_id);
      const cat = task ? cats.get(task.category_id) : undefined;
      row = {
        taskId: c.task_id,
        title: task?.title ?? `#${c.task_id}`,
        color: cat?.color ?? "#94a3b8",
        category: cat?.name ?? "",
        days: Array.from({ length: n }, () => []),
      };
      rows.set(c.task_id, row);
    }
    row.days[day].push(c);
  }
  return [...rows.values()].sort((a, b) => a.category.localeCompare(b.category) || a.title.localeCompare(b.title));
}

export function Timeline() {
  const [days, setDays] = useState(7);
  const [tl, setTl] = useState<TL | null>(null);
  const [err, setErr] = useState(false);
  useEffect(() => {
    let gone = false;
    get<TL>(`/api/timeline?days=${days}`)
      .then((a) => {
        if (gone) return;
        if (a.status === 200 && a.data && Array.isArray(a.data.cards)) setTl(a.data);
        else setErr(true);
      })
      .catch(() => !gone && setErr(true));
    return () => {
      gone = true;
    };
  }, [days]);
  const rows = tl ? timelineRows(tl) : [];
  const n = tl ? Math.max(1, Math.round((tl.end - tl.start) / DAY)) : days;
  const fmt = new Intl.DateTimeFormat(getLang(), { month: "numeric", day: "numeric", weekday: "short" });
  const today = tl ? Math.min(n - 1, Math.max(0, Math.floor((tl.now - tl.start) / DAY))) : -1;
  const scroller = useRef<HTMLDivElement>(null);
  // Today is what matters: a narrow screen opens with today's column in view, not the oldest day.
  useLayoutEffect(() => {
    const box = scroller.current;
    const col = box?.querySelector<HTMLElement>("th.tl-today");
    if (!box || !col) return;
    const right = col.offsetLeft + col.offsetWidth;
    if (right > box.clientWidth) box.scrollLeft = right - box.clientWidth + 8;
  }, [tl, rows.length]);
  return (
    <Modal title={t("timeline.title")} onClose={close} wide label={t("timeline.title")}>
      <div class="row seg" role="group">
        {[7, 14, 30].map((d) => (
          <button key={d} class={"btn btn-xs" + (d === days ? " btn-on" : "")} aria-pressed={d === days} onClick={() => setDays(d)}>
            {t("timeline.days", { n: d })}
          </button>
        ))}
      </div>
      {err && <p class="err">{t("err.notFound")}</p>}
      {tl && rows.length === 0 && <p class="muted">{t("timeline.empty")}</p>}
      {tl && rows.length > 0 && (
        <div class="tl-scroll" ref={scroller}>
          <table class="tl">
            <thead>
              <tr>
                <th />
                {Array.from({ length: n }, (_, i) => (
                  <th key={i} class={i === today ? "tl-today" : undefined} aria-current={i === today ? "date" : undefined}>
                    {fmt.format(new Date((tl.start + i * DAY + DAY / 2) * 1000))}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {rows.map((r) => (
                <tr key={r.taskId}>
                  <th class="tl-task" style={{ "--cat": r.color }}>
                    <span class="dot" style={{ background: r.color }} />
                    {r.title}
                    {r.category && <span class="muted"> · {r.category}</span>}
                  </th>
                  {r.days.map((cs, i) => (
                    <td key={i} class={i === today ? "tl-today" : undefined}>
                      {cs.map((c) => (
                        <button key={c.id} class={"tl-card badge-" + c.status} title={`#${c.id} ${c.title}`} onClick={() => go(`card/${c.id}`)}>
                          #{c.id}
                        </button>
                      ))}
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </Modal>
  );
}
