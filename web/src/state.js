// The page's one state object, how an envelope becomes page state, and the render loop.
import { DEFAULT_SERVER_URL, FALLBACK_VERSION } from "./config.js";
import { elapsedSince, formatClock, formatHours, textFor } from "./texts.js";
import { connectForm, renderConnect, renderFooter, renderHeader, renderSettings } from "./views-frame.js";
import { renderMain } from "./views-main.js";
import { bindHandlers } from "./actions.js";

export const uiState = {
  settings: {
    server_url: DEFAULT_SERVER_URL,
    connected: false,
    lang: "de",
    theme: "dark",
    version: FALLBACK_VERSION,
    autostart: false,
  },
  data: null,
  error: null,
  view: "main",
  busy: false,
  oauthPending: false,
  composerText: "",
  selectedProjectId: null,
  signalProjects: new Map(),
  editingEntryId: null,
  editProjectId: null,
  editDescription: "",
  editDuration: "",
  confirmDeleteId: null,
  creatingProject: false,
  newProjectName: "",
  newProjectClientId: null,
  newProjectBillable: true,
  serverInput: DEFAULT_SERVER_URL,
  tokenInput: "",
};

// The document only exists in the browser; the pure parts also run under node.
export function byId(id) {
  return typeof document === "undefined" ? null : document.getElementById(id);
}

export function listOf(value) {
  return Array.isArray(value) ? value : [];
}

export function applyEnvelope(envelope) {
  if (!envelope) return;
  const savedBefore = savedServer();
  const wasConnected = uiState.settings?.connected === true;
  if (envelope.settings) uiState.settings = envelope.settings;
  uiState.data = envelope.state ?? null;
  uiState.error = typeof envelope.error === "string" && envelope.error !== "" ? envelope.error : null;
  // The connect view's field keeps what the user is typing; the periodic envelopes
  // only overwrite it when the saved address changed or a connect succeeded.
  const connected = uiState.settings?.connected === true;
  if (savedServer() !== savedBefore || (connected && !wasConnected)) uiState.serverInput = savedServer();
  if (connected) connectForm.tokenOpen = false;
  repairSelection();
  applyDocumentPrefs();
  render();
}

function savedServer() {
  const serverUrl = uiState.settings?.server_url;
  return typeof serverUrl === "string" && serverUrl !== "" ? serverUrl : DEFAULT_SERVER_URL;
}

function repairSelection() {
  const projects = listOf(uiState.data?.projects);
  if (!uiState.data || projects.length === 0) {
    uiState.selectedProjectId = null;
    return;
  }
  const selected = Number(uiState.selectedProjectId ?? 0);
  if (projects.some((p) => Number(p.id) === selected)) return;
  const runningProject = Number(uiState.data.running?.project_id ?? 0);
  uiState.selectedProjectId = uiState.data.running && runningProject !== 0 && !Number.isNaN(runningProject)
    ? uiState.data.running.project_id
    : projects[0].id;
}

export function applyDocumentPrefs() {
  if (typeof document === "undefined") return;
  const root = document.documentElement;
  root.setAttribute("data-theme", uiState.settings?.theme === "light" ? "light" : "dark");
  root.setAttribute("lang", uiState.settings?.lang === "en" ? "en" : "de");
}

export function render() {
  const app = byId("app");
  if (!app) return;
  const focused = document.activeElement;
  const focusedId = focused && focused.id ? focused.id : "";
  const caret = focused && typeof focused.selectionStart === "number" ? focused.selectionStart : null;

  let body;
  if (!uiState.settings?.connected) body = renderConnect();
  else if (uiState.view === "settings") body = renderSettings();
  else body = renderMain();
  app.innerHTML = `${renderHeader()}<main class="content">${body}</main>${renderFooter()}`;

  bindHandlers();

  if (focusedId === "") return;
  const target = document.getElementById(focusedId);
  if (!target) return;
  target.focus();
  if (caret !== null && typeof target.setSelectionRange === "function") {
    try {
      target.setSelectionRange(caret, caret);
    } catch {
      // some field types refuse a selection; the focus is what matters
    }
  }
}

export function runningElapsed() {
  const running = uiState.data?.running;
  if (!running) return 0;
  return elapsedSince(running.started_at, running.duration_seconds);
}

export function todayTotal() {
  const base = Number(uiState.data?.today_total_seconds ?? 0) || 0;
  const running = uiState.data?.running;
  if (!running) return base;
  const counted = Number(running.duration_seconds ?? 0) || 0;
  return base + Math.max(0, runningElapsed() - counted);
}

export function todayPillText() {
  return `${textFor("today_prefix")} ${formatHours(todayTotal())}`;
}

export function tick() {
  const clock = byId("live-clock");
  if (clock && uiState.data?.running) clock.textContent = formatClock(runningElapsed());
  const pill = byId("today-total");
  if (pill && uiState.data) pill.textContent = todayPillText();
}
