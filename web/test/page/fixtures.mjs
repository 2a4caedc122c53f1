// States and a shell page shared by the page tests on typing, scrolling and speed.
import { openPage } from "./harness.mjs";
export { withBrowser } from "./harness.mjs";

const iso = (ms) => new Date(ms).toISOString();

function entry(id, project, { running = false, now = Date.now(), description = `Entry ${id}` } = {}) {
  return {
    id, project_id: project.id, project_name: project.name, project_color: project.color, client_name: project.client_name,
    description, started_at: iso(now - 3600000), ended_at: running ? null : iso(now), is_running: running,
    duration_seconds: 1800, tags: [], can_edit: id % 7 !== 3,
  };
}

// A workspace of the given size; the default is the size the speed goal is set for.
export function bigEnvelope({ projects = 2000, clients = 300, entries = 200, signals = 50, now = Date.now() } = {}) {
  const clientList = Array.from({ length: clients }, (_, i) => ({ id: i + 1, name: `Client ${String(i).padStart(3, "0")}`, color: null }));
  const projectList = Array.from({ length: projects }, (_, i) => ({
    id: i + 1,
    name: `Project ${i} ${["Alpha", "Beta", "Gamma", "Delta"][i % 4]}`,
    code: `P${i}`,
    color: ["#11837a", "#3b82f6", "#f59e0b"][i % 3],
    client_id: (i % clients) + 1,
    client_name: clientList[i % clients].name,
    is_billable: true,
  }));
  const at = (i) => projectList[i % projects];
  return {
    settings: { server_url: "https://app.ovik.io", connected: true, lang: "de", theme: "dark", version: "0.4.0", autostart: false },
    state: {
      server_time: iso(now),
      user: { id: 1, name: "Bench", email: "bench@example.com", timezone: "UTC" },
      workspace: { id: 1, name: "Bench" },
      workspaces: [{ id: 1, name: "Bench" }, { id: 2, name: "Other" }],
      can_create_projects: true,
      clients: clientList,
      running: entry(5000, at(4), { running: true, now }),
      today_total_seconds: 20000,
      today_entries: Array.from({ length: entries }, (_, i) => entry(i + 1, at(i + 1), { now, description: i % 5 === 0 ? null : `Entry ${i + 1}` })),
      pending_signals: Array.from({ length: signals }, (_, i) => ({
        signal_id: i + 1, source: "git_commit", source_label: "Git", title: `Signal ${i}`, description: null,
        started_at: iso(now - 3600000), ended_at: iso(now), duration_seconds: 1800 + i * 60,
        suggested_project_id: i % 4 === 0 ? null : at(i * 37).id, suggested_project_name: null,
      })),
      projects: projectList,
    },
    error: null,
  };
}

const COMMANDS = [
  "get_envelope", "refresh_state", "switch_workspace", "start_timer", "stop_timer", "update_entry", "delete_entry",
  "accept_signal", "dismiss_signal", "set_autostart", "disconnect", "oauth_login", "connect_with_token",
];

// The page behind the shell's bridge script; every command answers `env` unless told otherwise.
export async function shellPage(context, url, env, extra = {}) {
  const answers = { hide_popover: null, open_web_app: null, save_preferences: env.settings };
  for (const name of COMMANDS) answers[name] = env;
  answers.create_project = { envelope: env, project_id: env.state?.projects?.[0]?.id ?? 0 };
  Object.assign(answers, extra);
  const page = await openPage(context, url, { shell: { answers } });
  await page.waitForFunction(() => window.__shell.calls.some((c) => c.args?.event === "ovik:focus-composer"), null, { timeout: 60000 });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  return page;
}

export const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.ovikBridgeEvents.emit(e, p), [event, payload]);

export const commands = (page) =>
  page.evaluate(() => window.__shell.calls.filter((c) => !c.cmd.startsWith("plugin:") && c.cmd !== "get_envelope"));
