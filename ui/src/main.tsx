import { render } from "preact";
import { App } from "./App";
import { loadConfig, loadTasks, startLive } from "./live";
import { setState } from "./store";
import { loadFeatureBundle } from "./features_api";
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
  // Feature scripts extend the page once it is there, after the first paint.
  requestAnimationFrame(() => setTimeout(loadFeatureBundle, 0));
  loadTasks().catch(() => undefined);
}

void boot();
