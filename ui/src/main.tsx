import { render } from "preact";
import { App } from "./App";
import { loadConfig, loadTasks, startLive } from "./live";
import { setState } from "./store";
import "./styles.css";

async function boot(): Promise<void> {
  render(<App />, document.getElementById("app")!);
  // The server may still be starting (desktop shell); keep asking until it answers.
  for (let wait = 500; ; wait = Math.min(wait * 2, 5000)) {
    try {
      await loadConfig();
      setState({ offline: false });
      break;
    } catch {
      setState({ offline: true });
      await new Promise((r) => setTimeout(r, wait));
    }
  }
  startLive();
  loadTasks().catch(() => undefined);
}

void boot();
