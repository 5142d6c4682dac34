import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { t, getLang, setLang, onLangChange } from "./i18n";
import type { TextId } from "./i18n";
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
import { ChatDrawer } from "./components/ChatDrawer";
import { Agents } from "./components/Agents";
import { Vault } from "./components/Vault";
import { Schedules } from "./components/Schedules";
import { ConfirmHost, Modal, Select, Toasts, plainOption } from "./components/ui";
import { typingInField } from "./components/CardDetail";
import { MAIN_DESK, activeFilters, keepFilter, parseFilter } from "./filter";
import { noticesBetween, setFavicon, show } from "./notify";
import type { Card } from "./types";
import { serverText } from "./server_texts";
import { Features, FeaturePanelSheet, useFeaturePanels } from "./components/Features";
import { Office } from "./components/Office";
import { setMissingTextSink } from "./i18n";
import { reportMissingTexts } from "./feedback_api";

setMissingTextSink(reportMissingTexts);
import { Assets } from "./components/Assets";
import { UpdateBadge } from "./components/Update";
import { FolderSwitcher } from "./components/FolderSwitcher";
import { Accounts } from "./components/Accounts";
import { useAccounts } from "./accounts_api";

const PANEL_KEY = "mossdeck.tasksPanel";

function TopBar(props: {
  filter: BoardFilter;
  setFilter: (f: BoardFilter) => void;
  panel: boolean;
  togglePanel: () => void;
  openHelp: () => void;
  chat: boolean;
  toggleChat: () => void;
}) {
  const config = useStore((s) => s.config);
  const cards = useStore((s) => s.cards);
  const offline = useStore((s) => s.offline);
  const tasks = useStore((s) => s.tasks);
  const categories = useStore((s) => s.categories);
  const running = cards.filter((c) => c.status === "running").length;
  const review = cards.filter((c) => c.status === "review").length;
  const f = props.filter;
  const chip = f.taskId ? tasks.find((x) => x.id === f.taskId)?.title : f.categoryId ? categories.find((x) => x.id === f.categoryId)?.name : "";
  const agents = [...new Set(cards.map((c) => c.agent).filter((a): a is string => !!a))].sort();
  const models = [...new Set([...(config?.models ?? []), ...cards.filter((c) => !c.agent && c.model).map((c) => c.model as string)])];
  const mainLabel = serverText(config?.main_agent?.label || "") || t("filter.mainDesk");
  const n = activeFilters(f);
  const featurePanels = useFeaturePanels();
  const accounts = useAccounts();
  return (
    <header class="top">
      <div class="brand">
        <span class="logo" aria-hidden="true" />
        <span class="brand-name">Mossdeck</span>
        <FolderSwitcher />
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
        <details class="filters">
          <summary class={"btn btn-ghost btn-xs" + (n ? " btn-on" : "")} aria-label={t("top.filter")}>
            ▾ {t("top.filter")}
            {n > 0 && <span class="count">{n}</span>}
          </summary>
          <div class="filters-box">
            <label class="field">
              <span class="field-label">{t("filter.agent")}</span>
              <Select
                name="filter-agent"
                value={f.agent}
                onChange={(agent) => props.setFilter({ ...f, agent })}
                options={[
                  { value: "", label: t("filter.any") },
                  { value: MAIN_DESK, label: mainLabel },
                  ...(f.agent && f.agent !== MAIN_DESK && !agents.includes(f.agent) ? [plainOption(f.agent)] : []),
                  ...agents.map(plainOption),
                ]}
              />
            </label>
            <label class="field">
              <span class="field-label">{t("filter.model")}</span>
              <Select
                name="filter-model"
                value={f.model}
                onChange={(model) => props.setFilter({ ...f, model })}
                options={[{ value: "", label: t("filter.any") }, ...(f.model && !models.includes(f.model) ? [plainOption(f.model)] : []), ...models.map(plainOption)]}
              />
            </label>
            <label class="field">
              <span class="field-label">{t("filter.task")}</span>
              <Select
                name="filter-task"
                value={String(f.taskId)}
                onChange={(v) => props.setFilter({ ...f, taskId: Number(v) })}
                options={[{ value: "0", label: t("filter.any") }, ...tasks.filter((x) => x.status === "active" || x.id === f.taskId).map((x) => ({ value: String(x.id), label: x.title }))]}
              />
            </label>
            <label class="field">
              <span class="field-label">{t("filter.category")}</span>
              <Select
                name="filter-category"
                value={String(f.categoryId)}
                onChange={(v) => props.setFilter({ ...f, categoryId: Number(v) })}
                options={[{ value: "0", label: t("filter.any") }, ...categories.map((x) => ({ value: String(x.id), label: x.name }))]}
              />
            </label>
            {n > 0 && (
              <button class="btn btn-ghost btn-xs" onClick={() => props.setFilter({ ...f, agent: "", model: "", taskId: 0, categoryId: 0 })}>
                {t("top.clearFilter")}
              </button>
            )}
          </div>
        </details>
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
        <button class="btn btn-ghost" onClick={() => go("schedules")} aria-label={t("top.schedules")} data-action="schedules">
          <span class="ico">⏰</span>
          <span class="lbl">{t("top.schedules")}</span>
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
        <button class="btn btn-ghost" onClick={() => go("office")} aria-label={t("top.office")} data-action="office">
          <span class="ico">🏢</span>
          <span class="lbl">{t("top.office")}</span>
        </button>
        <button class="btn btn-ghost" onClick={() => go("vault")} aria-label={t("top.vault")}>
          <span class="ico">🔑</span>
          <span class="lbl">{t("top.vault")}</span>
        </button>
        <button class="btn btn-ghost" onClick={() => go("activity")}>
          <span class="ico">≋</span>
          <span class="lbl">{t("top.activity")}</span>
        </button>
        <button class="btn btn-ghost" onClick={() => go("features")} aria-label={t("top.features")}>
          <span class="ico">✚</span>
          <span class="lbl">{t("top.features")}</span>
        </button>
        <button class="btn btn-ghost" onClick={() => go("assets")} aria-label={t("top.assets")} data-action="assets">
          <span class="ico">❐</span>
          <span class="lbl">{t("top.assets")}</span>
        </button>
        {accounts && (
          <button class="btn btn-ghost" onClick={() => go("accounts")} aria-label={t("accounts.top")} data-action="accounts">
            <span class="ico">👥</span>
            <span class="lbl">{t("accounts.top")}</span>
          </button>
        )}
        {featurePanels.map((p) => (
          <button key={p.id} class="btn btn-ghost" data-panel={p.id} onClick={() => go("panel/" + encodeURIComponent(p.id))} aria-label={p.title}>
            <span class="ico">{p.icon || "◆"}</span>
            <span class="lbl">{p.title}</span>
          </button>
        ))}
        {/* Icon only: the bar keeps its width at common window sizes. */}
        <button class={"btn btn-ghost" + (props.chat ? " btn-on" : "")} onClick={props.toggleChat} aria-label={t("chat.open")} title={t("chat.open")} aria-pressed={props.chat} data-action="chat">
          <span class="ico">💬</span>
        </button>
        <button class="btn btn-ghost btn-help" onClick={props.openHelp} aria-label={t("keys.title")} title={t("keys.title")} aria-keyshortcuts="?">
          <span class="ico">?</span>
        </button>
        <button class="btn btn-ghost" onClick={() => go("settings")} aria-label={t("top.settings")}>
          <span class="ico">⚙</span>
          <span class="lbl">{t("top.settings")}</span>
          <UpdateBadge />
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
  const [filter, setFilterState] = useState<BoardFilter>(() => parseFilter(location.search));
  const setFilter = (f: BoardFilter) => {
    setFilterState(f);
    keepFilter(f);
  };
  const [help, setHelp] = useState(false);
  const [chat, setChat] = useState(false);
  const before = useRef<Card[] | null>(null);
  const [panel, setPanel] = useState(() => localStorage.getItem(PANEL_KEY) === "1");
  const [newTask, setNewTask] = useState(0);

  useEffect(() => onLangChange(() => setLangState(getLang())), []);
  useEffect(() => {
    if (config) setLang(config.language);
  }, [config?.language]);
  useEffect(() => {
    const waiting = cards.filter((c) => c.status === "review").length;
    document.title = waiting ? `(${waiting}) Mossdeck` : "Mossdeck";
    setFavicon(waiting);
    // The first answer of the board is what is, not what happened: it tells nothing.
    if (cardsState !== "ok") return;
    for (const n of noticesBetween(before.current, cards, config?.shell_notifies === true)) show(n, (id) => go(id ? `card/${id}` : ""));
    before.current = cards;
  }, [cards, cardsState]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const el = e.target as HTMLElement;
      if (e.ctrlKey || e.metaKey || e.altKey || typingInField(el)) return;
      if (e.key === "?") {
        e.preventDefault();
        setHelp((h) => !h);
        return;
      }
      if (document.querySelector(".layer")) return;
      if (e.key === "n") {
        e.preventDefault();
        go("new");
      } else if (e.key === "/") {
        e.preventDefault();
        document.querySelector<HTMLInputElement>(".search input")?.focus();
      } else if (/^(j|k|ArrowDown|ArrowUp)$/.test(e.key) && !el.closest?.(".tile")) {
        // From anywhere outside the cards, the first card of the board takes the focus.
        const first = Array.from(document.querySelectorAll<HTMLElement>(".board .tile")).find((x) => x.offsetParent !== null);
        if (first) {
          e.preventDefault();
          first.focus();
        }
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
      case "vault":
        return <Vault />;
      case "session":
        return <SessionReader key={route.project + "/" + route.sid} project={route.project} sid={route.sid} />;
      case "schedules":
        return <Schedules />;
      case "features":
        return <Features />;
      case "panel":
        return <FeaturePanelSheet key={route.id} id={route.id} />;
      case "office":
        return <Office />;
      case "assets":
        return <Assets />;
      case "accounts":
        return <Accounts />;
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
      <TopBar filter={filter} setFilter={setFilter} panel={panel} togglePanel={togglePanel} openHelp={() => setHelp(true)} chat={chat} toggleChat={() => setChat(!chat)} />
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
        {chat && <ChatDrawer onClose={() => setChat(false)} />}
      </div>
      <button class="fab" onClick={() => go("new")} aria-label={t("top.new")}>
        +
      </button>
      {sheet}
      {help && <KeyHelp onClose={() => setHelp(false)} />}
      <Toasts />
      <ConfirmHost />
    </div>
  );
}

const KEYS: [string, TextId][] = [
  ["j ↓ / k ↑", "keys.move"],
  ["h ← / l →", "keys.column"],
  ["Enter", "keys.open"],
  ["Shift+← / →", "keys.park"],
  ["n", "keys.new"],
  ["/", "keys.search"],
  ["a", "keys.answer"],
  ["r", "keys.retry"],
  ["c", "keys.continue"],
  ["s", "keys.stop"],
  ["y", "keys.approve"],
  ["d", "keys.done"],
  ["Esc", "keys.close"],
  ["?", "keys.help"],
];

/** The help sheet of the keys; none acts while the user types in a field. */
function KeyHelp(props: { onClose: () => void }) {
  return (
    <Modal title={t("keys.title")} onClose={props.onClose} label={t("keys.title")}>
      <dl class="keys">
        {KEYS.flatMap(([k, id]) => [
          <dt key={`k-${id}`}>
            <kbd>{k}</kbd>
          </dt>,
          <dd key={`d-${id}`}>{t(id)}</dd>,
        ])}
      </dl>
      <p class="muted">{t("keys.typing")}</p>
    </Modal>
  );
}
