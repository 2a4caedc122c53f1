// In-memory stand-in for the core, so the page can be worked on in an ordinary browser.
import { DEFAULT_SERVER_URL } from "./config.js";

const iso = (ms) => new Date(ms).toISOString();

export function createPreviewEnvelope(loadMs = Date.now()) {
  const projects = [
    { id: 1, name: "Website Relaunch", code: "WEB", color: "#11837a", client_name: "Lumen Labs", is_billable: true },
    { id: 2, name: "API Integration", code: "API", color: "#3b82f6", client_name: "Lumen Labs", is_billable: true },
    { id: 3, name: "Brand Workshop", code: "BRW", color: "#f59e0b", client_name: "Hafenkontor", is_billable: true },
  ];
  return {
    settings: { server_url: DEFAULT_SERVER_URL, connected: true, lang: "de", theme: "dark" },
    state: {
      server_time: iso(loadMs),
      user: { id: 1, name: "Mara Lindqvist", email: "mara@example.com", timezone: "Europe/Berlin" },
      workspace: { id: 1, name: "Studio Nordlicht" },
      workspaces: [
        { id: 1, name: "Studio Nordlicht" },
        { id: 2, name: "Nebenprojekt (privat)" },
      ],
      can_create_projects: true,
      clients: [
        { id: 1, name: "Hafenkontor", color: "#f59e0b" },
        { id: 2, name: "Lumen Labs", color: "#11837a" },
      ],
      running: {
        id: 99,
        project_id: 1,
        project_name: projects[0].name,
        project_color: "#11837a",
        client_name: projects[0].client_name,
        description: "Landing page polish",
        started_at: iso(loadMs - 4980 * 1000),
        ended_at: null,
        is_running: true,
        duration_seconds: 4980,
        tags: ["desktop"],
      },
      today_total_seconds: 19200,
      today_entries: [
        {
          id: 98,
          project_id: 2,
          project_name: projects[1].name,
          project_color: "#3b82f6",
          client_name: projects[1].client_name,
          description: "Webhook retries",
          started_at: iso(loadMs - 12000 * 1000),
          ended_at: iso(loadMs - 6600 * 1000),
          is_running: false,
          duration_seconds: 5400,
          tags: ["api"],
        },
      ],
      pending_signals: [
        {
          signal_id: 12,
          source: "git_commit",
          source_label: "Git",
          title: "PR #214: Retry webhooks with backoff",
          description: null,
          started_at: iso(loadMs - 3600 * 1000),
          ended_at: iso(loadMs - 1800 * 1000),
          duration_seconds: 1800,
          suggested_project_id: 2,
          suggested_project_name: projects[1].name,
        },
      ],
      projects,
    },
    error: null,
  };
}

let previewEnvelope = createPreviewEnvelope();

// Tests start from a fresh demo record.
export function resetPreview(loadMs = Date.now()) {
  previewEnvelope = createPreviewEnvelope(loadMs);
}

const copy = () => structuredClone(previewEnvelope);

function applyCommand(command, args) {
  const env = previewEnvelope;
  const state = env.state;
  switch (command) {
    case "get_envelope":
    case "refresh_state":
      return copy();
    case "switch_workspace": {
      const target = state.workspaces.find((w) => w.id === args.workspaceId);
      if (target) state.workspace = target;
      return copy();
    }
    case "create_project": {
      const client = state.clients.find((c) => c.id === args.clientId) ?? state.clients[0];
      const id = Date.now();
      state.projects.unshift({
        id,
        name: args.name,
        code: null,
        color: client.color,
        client_id: client.id,
        client_name: client.name,
        is_billable: Boolean(args.isBillable),
      });
      return { envelope: copy(), project_id: id };
    }
    case "save_preferences":
      Object.assign(env.settings, args);
      return structuredClone(env.settings);
    case "set_autostart":
      env.settings.autostart = Boolean(args.enabled);
      return copy();
    case "stop_timer":
      state.running = null;
      return copy();
    case "start_timer": {
      const project = state.projects.find((p) => p.id === args.projectId) ?? state.projects[0];
      state.running = {
        id: Date.now(),
        project_id: project.id,
        project_name: project.name,
        project_color: project.color,
        client_name: project.client_name,
        description: args.description || "",
        started_at: iso(Date.now()),
        ended_at: null,
        is_running: true,
        duration_seconds: 0,
        tags: args.tags || [],
      };
      return copy();
    }
    case "accept_signal":
    case "dismiss_signal":
      state.pending_signals = state.pending_signals.filter((s) => s.signal_id !== args.signalId);
      return copy();
    case "update_entry": {
      const project = state.projects.find((p) => p.id === args.projectId);
      const targets = [state.running, ...state.today_entries].filter((e) => e && e.id === args.entryId);
      for (const entry of targets) {
        if (project) {
          entry.project_id = project.id;
          entry.project_name = project.name;
          entry.project_color = project.color;
        }
        if (typeof args.description === "string") entry.description = args.description;
      }
      return copy();
    }
    case "delete_entry":
      if (state.running && state.running.id === args.entryId) state.running = null;
      state.today_entries = state.today_entries.filter((e) => e.id !== args.entryId);
      return copy();
    case "disconnect":
      env.settings.connected = false;
      return copy();
    case "oauth_login":
    case "connect_with_token":
      env.settings.connected = true;
      return copy();
    default:
      return null;
  }
}

export function previewCall(command, args = {}) {
  // The change happens now; the answer arrives after the call has returned, as from the shell.
  const answer = applyCommand(command, args ?? {});
  return Promise.resolve(answer);
}
