import { t, getLang } from "../i18n";
import { useStore } from "../store";
import { Modal } from "./ui";
import { close, go } from "../router";

export function Activity() {
  const log = useStore((s) => s.events.log);
  return (
    <Modal title={t("activity.title")} onClose={close} side label={t("activity.title")}>
      {log.length === 0 && <p class="muted">{t("activity.empty")}</p>}
      <ol class="log">
        {log
          .slice()
          .reverse()
          .map((e, i) => (
            <li key={`${e.ts}-${i}`}>
              <span class="log-time">{new Date(e.ts * 1000).toLocaleTimeString(getLang())}</span>
              {e.card_id === "chat" ? (
                <span class="chip">{t("activity.chat")}</span>
              ) : (
                <button class="linkish cid" onClick={() => go(`card/${e.card_id}`)}>
                  #{e.card_id}
                </button>
              )}
              {e.agent && <span class="chip chip-agent">{e.agent}</span>}
              <b>{e.tool}</b> <span class="live-target">{e.target}</span>
            </li>
          ))}
      </ol>
    </Modal>
  );
}
