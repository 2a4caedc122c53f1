// The page's one state object, how an envelope becomes page state, and the render loop.
import { DEFAULT_SERVER_URL, FALLBACK_VERSION } from "./config.js";
import { elapsedSince, formatClock, formatHours, textFor } from "./texts.js";
import { connectForm, renderConnect, renderFooter, renderHeader, renderSettings } from "./views-frame.js";
import { renderMain } from "./views-main.js";
import { bindHandlers } from "./actions.js";
import { commitView } from "./dom-patch.js";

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
  // Writing an unchanged value still restyles the whole page.
  setIfChanged(root, "data-theme", uiState.settings?.theme === "light" ? "light" : "dark");
  setIfChanged(root, "lang", uiState.settings?.lang === "en" ? "en" : "de");
}

function setIfChanged(element, name, value) {
  if (element.getAttribute(name) !== value) element.setAttribute(name, value);
}

// While an input method or a dead key composes text, rebuilding the field breaks the
// composition; the render waits for its end.
let composing = false;
let renderHeld = false;

export function holdRender() {
  renderHeld = true;
}

export function watchComposition(target) {
  target.addEventListener("compositionstart", () => (composing = true), true);
  target.addEventListener(
    "compositionend",
    () => {
      composing = false;
      if (!renderHeld) return;
      renderHeld = false;
      render();
    },
    true,
  );
}

let shownView = "";

function currentView() {
  if (!uiState.settings?.connected) return "connect";
  return uiState.view === "settings" ? "settings" : "main";
}

const VIEWS = { connect: renderConnect, settings: renderSettings, main: renderMain };

// A pushed state re-renders nothing while the page is hidden (each would only make
// garbage for the collector); the view catches up when the page is shown.
let renderWhenShown = false;

// evenIfHidden: the shell is about to show the page, so its first frame is current.
export function renderIfHeldWhileHidden(evenIfHidden = false) {
  if (!renderWhenShown) return;
  renderWhenShown = false;
  render(evenIfHidden);
}

export function render(evenIfHidden = false) {
  const app = byId("app");
  if (!app) return;
  if (document.hidden && shownView !== "" && evenIfHidden !== true) {
    renderWhenShown = true;
    return;
  }
  renderWhenShown = false;
  if (composing) {
    holdRender();
    return;
  }
  renderHeld = false;
  const view = currentView();
  // A pushed state must not pull the list back to the top; a new view starts at the top.
  const before = app.querySelector("main.content");
  const sameView = view === shownView;
  const scrollTop = before && sameView ? before.scrollTop : 0;
  shownView = view;
  commitView(app, () => `${renderHeader()}<main class="content">${VIEWS[view]()}</main>${renderFooter()}`, bindHandlers);
  const after = app.querySelector("main.content");
  if (after && (after !== before || !sameView) && after.scrollTop !== scrollTop) after.scrollTop = scrollTop;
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
  if (clock && uiState.data?.running) setText(clock, formatClock(runningElapsed()));
  const pill = byId("today-total");
  if (pill && uiState.data) setText(pill, todayPillText());
}

function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}
