// A small connected or unconnected envelope and the page opened behind the shell's
// bridge script over a fake native side (see harness.mjs), for the page's user-input tests.
import { openPage } from "./harness.mjs";
export { withBrowser } from "./harness.mjs";

export function project(id, name, extra = {}) {
  return { id, name, code: null, color: "#3b82f6", client_id: 1, client_name: "Harbour", is_billable: true, ...extra };
}

export function envelope({ connected = true, serverUrl = "https://ovik.example", lang = "de", theme = "dark", state = {} } = {}) {
  const now = Date.now();
  const base = {
    server_time: new Date(now).toISOString(),
    user: { id: 5, name: "Ada", email: "ada@example.com", timezone: "UTC" },
    workspace: { id: 1, name: "Studio" },
    workspaces: [{ id: 1, name: "Studio" }],
    can_create_projects: true,
    clients: [{ id: 1, name: "Harbour", color: null }],
    running: {
      id: 70, project_id: 11, project_name: "Web Shop", project_color: "#ff0000", client_name: "Harbour",
      description: "Running", started_at: new Date(now - 60000).toISOString(), ended_at: null, is_running: true,
      duration_seconds: 60, tags: [], can_edit: true,
    },
    today_total_seconds: 3600,
    today_entries: [],
    pending_signals: [],
    projects: [project(11, "Web Shop"), project(12, "Backoffice")],
  };
  return {
    settings: { server_url: serverUrl, connected, lang, theme, version: "0.4.0", autostart: false },
    state: connected ? { ...base, ...state } : null,
    error: null,
  };
}

const COMMANDS = [
  "refresh_state", "switch_workspace", "start_timer", "stop_timer", "update_entry", "delete_entry",
  "accept_signal", "dismiss_signal", "set_autostart", "disconnect", "oauth_login", "connect_with_token",
];

// Every command answers `env` unless `extra` says otherwise.
export async function shellPage({ browser, server }, env, extra = {}) {
  const answers = { get_envelope: env, hide_popover: null, open_web_app: null, save_preferences: env.settings };
  for (const name of COMMANDS) answers[name] = env;
  answers.create_project = { envelope: env, project_id: 0 };
  Object.assign(answers, extra);
  const page = await openPage(browser.context, server.url, { shell: { answers } });
  // booted: the envelope asked for and both events subscribed
  await page.waitForFunction(() => window.__shell.calls.length >= 3 && document.querySelector("#app header"));
  return page;
}

export const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
export const commands = (page) => page.evaluate(() => window.__shell.calls.map((c) => c.cmd));
export const callsOf = (page, cmd) =>
  page.evaluate((name) => window.__shell.calls.filter((c) => c.cmd === name).map((c) => c.args), cmd);
export const clearCalls = (page) => page.evaluate(() => (window.__shell.calls.length = 0));
export const emitState = (page, env) => page.evaluate((e) => window.ovikBridgeEvents.emit("ovik:state", e), env);
