import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { App } from "../src/App";
import { setLang } from "../src/i18n";
import { getState, setState } from "../src/store";
import { mockServer, mount, resetStore } from "./helpers";

beforeEach(() => setLang("ko"));
afterEach(() => (document.body.innerHTML = ""));

describe("settings file warning", () => {
  it("shows what the server says about a settings file it could not use, and nothing otherwise", () => {
    mockServer();
    resetStore();
    const plain = mount(<App />);
    expect(plain.root.querySelector(".notice-warn")).toBeNull();
    plain.unmount();

    const text = "The settings file /home/u/.mossdeck/console_config.json could not be read (not valid JSON). It was kept as /home/u/.mossdeck/console_config.json.broken-20260101-120000, and Mossdeck started with default settings.";
    setState({ config: { ...getState().config!, settings_warning: text } });
    const warned = mount(<App />);
    const notice = warned.root.querySelector<HTMLElement>(".notice-warn");
    expect(notice?.getAttribute("role")).toBe("alert");
    expect(notice?.textContent).toBe(text);
  });
});
