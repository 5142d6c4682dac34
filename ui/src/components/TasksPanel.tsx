import { useEffect, useState } from "preact/hooks";
import { t } from "../i18n";
import { useStore } from "../store";
import type { Category, Task } from "../types";
import { Select, confirmAction } from "./ui";
import { taskOp, errorText } from "../actions";
import { get, post } from "../api";
import { loadTasks } from "../live";
import { toast } from "../store";
import type { BoardFilter } from "./Board";

export const CAT_PALETTE = ["#d97757", "#5b8def", "#3fb950", "#c678dd", "#e3b341", "#2dd4bf", "#f472b6", "#f97316"];

function Swatches(props: { value?: string; onPick: (c: string) => void }) {
  return (
    <div class="swatches" role="group" aria-label={t("tasks.color")}>
      {CAT_PALETTE.map((c) => (
        <button
          key={c}
          class={"swatch" + (props.value === c ? " swatch-on" : "")}
          style={{ background: c }}
          aria-label={c}
          aria-pressed={props.value === c}
          onClick={() => props.onPick(c)}
        />
      ))}
    </div>
  );
}

function CategoryRow(props: { cat: Category; active: number; filter: BoardFilter; setFilter: (f: BoardFilter) => void }) {
  const { cat } = props;
  const [open, setOpen] = useState(false);
  const on = props.filter.categoryId === cat.id;
  const remove = async () => {
    if (!(await confirmAction(t("tasks.deleteCatConfirm", { name: cat.name })))) return;
    try {
      const a = await post(`/api/categories/${cat.id}/delete`, {});
      if (a.data?.error === "not empty") toast(t("tasks.notEmpty", { n: a.data.count ?? 0 }), "error");
      else if (a.data?.error) toast(errorText(a.data.error), "error");
      if (on) props.setFilter({ ...props.filter, categoryId: 0 });
    } catch {
      toast(t("err.network"), "error");
    }
    await loadTasks();
  };
  return (
    <li class={"cat" + (on ? " cat-on" : "")}>
      <div class="row">
        <button class="dotbtn" style={{ background: cat.color }} title={t("tasks.color")} aria-label={t("tasks.color")} onClick={() => setOpen(!open)} />
        <button class="linkish grow" onClick={() => props.setFilter({ ...props.filter, categoryId: on ? 0 : cat.id, taskId: 0 })} title={t("tasks.filterBy")}>
          {cat.name} <span class="muted">{props.active}</span>
        </button>
        <button class="btn btn-ghost btn-xs" onClick={remove} aria-label={t("tasks.delete")} title={t("tasks.delete")}>
          ×
        </button>
      </div>
      {open && (
        <Swatches
          value={cat.color}
          onPick={(color) => {
            setOpen(false);
            void taskOp(`/api/categories/${cat.id}/edit`, { color });
          }}
        />
      )}
    </li>
  );
}

function TaskRow(props: { task: Task; cat?: Category; filter: BoardFilter; setFilter: (f: BoardFilter) => void; onNewCard: (id: number) => void }) {
  const x = props.task;
  const on = props.filter.taskId === x.id;
  const archived = x.status === "archived";
  const remove = async () => {
    if (!(await confirmAction(t("tasks.deleteConfirm", { title: x.title })))) return;
    await taskOp(`/api/tasks/${x.id}/delete`);
    if (on) props.setFilter({ ...props.filter, taskId: 0 });
  };
  return (
    <li class={"task" + (on ? " task-on" : "") + (archived ? " task-done" : "")} style={props.cat ? { "--cat": props.cat.color } : undefined}>
      <button class="linkish task-title" onClick={() => props.setFilter({ ...props.filter, taskId: on ? 0 : x.id, categoryId: 0 })} title={t("tasks.filterBy")}>
        {x.title}
      </button>
      <div class="row task-meta">
        {props.cat && <span class="muted">{props.cat.name}</span>}
        <span class="muted">{t("tasks.cards", { n: x.card_count ?? 0 })}</span>
        <span class="grow" />
        {/* The row's buttons stay together on one line. */}
        <span class="task-acts">
          {!archived && (
            <button class="btn btn-ghost btn-xs" onClick={() => props.onNewCard(x.id)} title={t("top.new")} aria-label={t("top.new")}>
              +
            </button>
          )}
          <button class="btn btn-ghost btn-xs" onClick={() => void taskOp(`/api/tasks/${x.id}/${archived ? "reopen" : "complete"}`)}>
            {archived ? t("tasks.reopen") : "✓ " + t("tasks.complete")}
          </button>
          <button class="btn btn-ghost btn-xs" onClick={remove} aria-label={t("tasks.delete")} title={t("tasks.delete")}>
            ×
          </button>
        </span>
      </div>
    </li>
  );
}

export function TasksPanel(props: { filter: BoardFilter; setFilter: (f: BoardFilter) => void; onNewCard: (taskId: number) => void; onClose: () => void }) {
  const tasks = useStore((s) => s.tasks);
  const categories = useStore((s) => s.categories);
  const [catName, setCatName] = useState("");
  const [catColor, setCatColor] = useState<string | undefined>(undefined);
  const [title, setTitle] = useState("");
  const [detail, setDetail] = useState("");
  const [catId, setCatId] = useState("0");
  const [archived, setArchived] = useState<Task[] | null>(null);
  const catById = new Map(categories.map((c) => [c.id, c]));

  useEffect(() => {
    void loadTasks().catch(() => undefined);
  }, []);
  const showArchived = async (on: boolean) => {
    if (!on) return setArchived(null);
    const a = await get<Task[]>("/api/tasks?all=1").catch(() => null);
    setArchived(a && Array.isArray(a.data) ? a.data.filter((x) => x.status === "archived") : []);
  };
  useEffect(() => {
    if (archived) void showArchived(true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tasks]);

  const addCat = async (e: Event) => {
    e.preventDefault();
    if (!catName.trim()) return;
    const r = await taskOp("/api/categories", { name: catName.trim(), color: catColor ?? "" });
    if (r) {
      setCatName("");
      setCatColor(undefined);
    }
  };
  const addTask = async (e: Event) => {
    e.preventDefault();
    if (!title.trim()) return toast(t("tasks.titleRequired"), "error");
    const r = await taskOp("/api/tasks", { title: title.trim(), detail, category_id: catId });
    if (r) {
      setTitle("");
      setDetail("");
    }
  };
  const activeCount = (id: number) => tasks.filter((x) => x.category_id === id && x.status === "active").length;
  return (
    <aside class="panel" aria-label={t("tasks.title")}>
      <header class="panel-head">
        <h2>{t("tasks.title")}</h2>
        <button class="x" onClick={props.onClose} aria-label={t("detail.close")}>
          ×
        </button>
      </header>
      <section>
        <h3>{t("tasks.categories")}</h3>
        <ul class="cats">
          {categories.map((c) => (
            <CategoryRow key={c.id} cat={c} active={activeCount(c.id)} filter={props.filter} setFilter={props.setFilter} />
          ))}
        </ul>
        <form class="inline-form" onSubmit={addCat}>
          <input value={catName} placeholder={t("tasks.newCategory")} aria-label={t("tasks.newCategory")} onInput={(e) => setCatName((e.currentTarget as HTMLInputElement).value)} />
          <button class="btn" type="submit" disabled={!catName.trim()}>
            {t("tasks.add")}
          </button>
        </form>
        {catName.trim() && <Swatches value={catColor ?? CAT_PALETTE[categories.length % CAT_PALETTE.length]} onPick={setCatColor} />}
      </section>
      <section>
        <h3>{t("tasks.tasks")}</h3>
        {tasks.length === 0 && <p class="muted">{t("tasks.empty")}</p>}
        <ul class="tasks">
          {tasks.map((x) => (
            <TaskRow key={x.id} task={x} cat={catById.get(x.category_id)} filter={props.filter} setFilter={props.setFilter} onNewCard={props.onNewCard} />
          ))}
        </ul>
        <form class="stack-form" onSubmit={addTask}>
          <input value={title} placeholder={t("tasks.newTask")} aria-label={t("tasks.newTask")} onInput={(e) => setTitle((e.currentTarget as HTMLInputElement).value)} />
          <textarea rows={2} value={detail} placeholder={t("tasks.detail")} aria-label={t("tasks.detail")} onInput={(e) => setDetail((e.currentTarget as HTMLTextAreaElement).value)} />
          <div class="row">
            <Select
              value={catId}
              label={t("tasks.categories")}
              onChange={setCatId}
              options={[{ value: "0", label: t("tasks.noCategory") }, ...categories.map((c) => ({ value: String(c.id), label: c.name }))]}
            />
            <button class="btn btn-primary" type="submit" disabled={!title.trim()}>
              {t("tasks.add")}
            </button>
          </div>
        </form>
        <label class="switch small">
          <input type="checkbox" checked={archived !== null} onChange={(e) => void showArchived((e.currentTarget as HTMLInputElement).checked)} />
          <span>{t("tasks.showArchived")}</span>
        </label>
        {archived && (
          <ul class="tasks">
            {archived.map((x) => (
              <TaskRow key={x.id} task={x} cat={catById.get(x.category_id)} filter={props.filter} setFilter={props.setFilter} onNewCard={props.onNewCard} />
            ))}
          </ul>
        )}
      </section>
    </aside>
  );
}
