// How an envelope from the core becomes page state, and the document's theme and language.
import { DEFAULT_SERVER_URL } from "./config.js";
import { connectForm, uiState } from "./state.js";
import { listOf } from "./values.js";
import { requestRender } from "./scheduler.js";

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
  requestRender();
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
