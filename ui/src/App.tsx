import { useEffect, useMemo, useState } from "preact/hooks";
import { t, getLang, setLang, onLangChange } from "./i18n";
import { useStore } from "./store";
import { useRoute, go } from "./router";
import { Board } from "./components/Board";
import type { BoardFilter } from "./components/Board";
import { CardDetail } from "./components/CardDetail";
import { NewCard } from "./components/NewCard";
import { Settings } from "./components/Settings";
import { AccountScreen } from "./components/AccountScreen";
import { TasksPanel } from "./components/TasksPanel";
import { Timeline } from "./components/Timeline";
import { Activity } from "./components/Activity";
import { Usage } from "./components/Usage";
import { SessionReader, Sessions } from "./components/Sessions";
import { Agents } from "./components/Agents";
import { ConfirmHost, Toasts } from "./components/ui";

const PANEL_KEY = "mossdeck.tasksPanel";

function TopBar(props: {
  filter: BoardFilter;
  setFilter: (f: BoardFilter) => void;
  panel: boolean;
  togglePanel: () => void;
}) {
  const config = useStore((s) => s.config);
  const cards = useStore((s) => s.cards);
  const offline = useStore((s) => s.offline);
  const tasks = useStore((s) => s.tasks);
  const categories = useStore((s) => s.categories);
  const running = cards.filter((c) => c.status === "running").length;
  const review = cards.filter((c) => c.status === "review").length;
  const folder = (config?.workdir ?? "").split(/[\\/]/).filter(Boolean).pop() ?? "";
  const f = props.filter;
  const chip = f.taskId ? tasks.find((x) => x.id === f.taskId)?.title : f.categoryId ? categories.find((x) => x.id === f.categoryId)?.name : "";
  return (
    <header class="top">
      <div class="brand">
        <span class="logo" aria-hidden="true" />
        <span class="brand-name">Mossdeck</span>
        {folder && (
          <span class="folder" title={config?.workdir}>
            {folder}
          </span>
        )}
      </div>
      <div class="top-status" aria-live="polite">
        {running > 0 && (
          <span class="pill pill-run">
            <span class="pulse" />
            {t("top.running", { n: running })}
          </span>
        )}
        {review > 0 && (
          <button class="pill pill-review" onClick={() => document.querySelector<HTMLElement>(".col-review .tile")?.focus()}>
            {t("status.review")} {review}
          </button>
        )}
        {offline && <span class="pill pill-err">{t("top.offline")}</span>}
      </div>
      <div class="search">
        <input
          type="search"
          value={f.text}
          placeholder={t("top.search")}
          aria-label={t("top.search")}
          onInput={(e) => props.setFilter({ ...f, text: (e.currentTarget as HTMLInputElement).value })}
        />
        {chip && (
          <button class="chip chip-filter" onClick={() => props.setFilter({ ...f, taskId: 0, categoryId: 0 })} title={t("top.clearFilter")}>
            {chip} ×
          </button>
        )}
      </div>
      <nav class="top-actions">
        <button class={"btn btn-ghost" + (props.panel ? " btn-on" : "")} onClick={props.togglePanel} aria-pressed={props.panel}>
          <span class="ico">☰</span>
          <span class="lbl">{t("top.tasks")}</span>
        </button>
        <button class="btn btn-ghost" onClick={() => go("timeline")}>
          <span class="ico">▦</span>
          <span class="lbl">{t("top.timeline")}</span>
        </button>
        <button class="btn btn-ghost" onClick={() => go("sessions")} aria-label={t("top.sessions")}>
          <span class="ico">☷</span>
          <span class="lbl">{t("top.sessions")}</span>
        </button>
        <button class="btn btn-ghost" onClick={() => go("agents")} aria-label={t("top.agents")}>
          <span class="ico">☺</span>
          <span class="lbl">{t("top.agents")}</span>
        </button>
        <button class="btn btn-ghost" onClick={() => go("usage")} aria-label={t("top.usage")}>
          <span class="ico">▤</span>
          <span class="lbl">{t("top.usage")}</span>
        </button>
        <button class="btn btn-ghost" onClick={() => go("activity")}>
          <span class="ico">≋</span>
          <span class="lbl">{t("top.activity")}</span>
        </button>
        <button class="btn btn-ghost" onClick={() => go("settings")} aria-label={t("top.settings")}>
          <span class="ico">⚙</span>
          <span class="lbl">{t("top.settings")}</span>
        </button>
        <button class="btn btn-primary new-btn" onClick={() => go("new")} data-action="new-card">
          + <span class="lbl">{t("top.new")}</span>
        </button>
      </nav>
    </header>
  );
}

export function App() {
  const config = useStore((s) => s.config);
  const cards = useStore((s) => s.cards);
  const cardsState = useStore((s) => s.cardsState);
  const events = useStore((s) => s.events);
  const eventsAt = useStore((s) => s.eventsAt);
  const tasks = useStore((s) => s.tasks);
  const categories = useStore((s) => s.categories);
  const offline = useStore((s) => s.offline);
  const route = useRoute();
  const [lang, setLangState] = useState(getLang());
  const [filter, setFilter] = useState<BoardFilter>({ text: "", taskId: 0, categoryId: 0 });
  const [panel, setPanel] = useState(() => localStorage.getItem(PANEL_KEY) === "1");
  const [newTask, setNewTask] = useState(0);

  useEffect(() => onLangChange(() => setLangState(getLang())), []);
  useEffect(() => {
    if (config) setLang(config.language);
  }, [config?.language]);
  useEffect(() => {
    document.title = cards.some((c) => c.status === "review")
      ? `(${cards.filter((c) => c.status === "review").length}) Mossdeck`
      : "Mossdeck";
  }, [cards]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const el = e.target as HTMLElement;
      if (e.ctrlKey || e.metaKey || e.altKey || /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName) || document.querySelector(".layer")) return;
      if (e.key === "n") {
        e.preventDefault();
        go("new");
      } else if (e.key === "/") {
        e.preventDefault();
        document.querySelector<HTMLInputElement>(".search input")?.focus();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const togglePanel = () => {
    localStorage.setItem(PANEL_KEY, panel ? "0" : "1");
    setPanel(!panel);
  };
  const sheet = useMemo(() => {
    switch (route.view) {
      case "card":
        return <CardDetail key={route.id} id={route.id} />;
      case "new":
        return <NewCard taskId={newTask} />;
      case "settings":
        return <Settings />;
      case "timeline":
        return <Timeline />;
      case "activity":
        return <Activity />;
      case "usage":
        return <Usage />;
      case "sessions":
        return <Sessions />;
      case "agents":
        return <Agents />;
      case "session":
        return <SessionReader key={route.project + "/" + route.sid} project={route.project} sid={route.sid} />;
      case "board":
        return null;
    }
  }, [route, newTask]);

  if (!config) {
    return (
      <div class="splash">
        <span class="logo" aria-hidden="true" />
        <p>{offline ? t("top.offline") : t("board.loading")}</p>
      </div>
    );
  }
  if (!config.acct_confirmed) return <AccountScreen key={lang} config={config} />;
  return (
    <div class={"app" + (panel ? " with-panel" : "")} key={lang}>
      <TopBar filter={filter} setFilter={setFilter} panel={panel} togglePanel={togglePanel} />
      {config.settings_warning && (
        <div class="notice notice-warn" role="alert">
          {config.settings_warning}
        </div>
      )}
      <div class="main">
        {panel && (
          <TasksPanel
            filter={filter}
            setFilter={setFilter}
            onClose={togglePanel}
            onNewCard={(id) => {
              setNewTask(id);
              go("new");
            }}
          />
        )}
        {cardsState === "missing" ? (
          <div class="notice notice-big">{t("board.notReady")}</div>
        ) : (
          <Board cards={cards} events={events} eventsAt={eventsAt} tasks={tasks} categories={categories} filter={filter} />
        )}
      </div>
      <button class="fab" onClick={() => go("new")} aria-label={t("top.new")}>
        +
      </button>
      {sheet}
      <Toasts />
      <ConfirmHost />
    </div>
  );
}
