import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { uiState } from "../../src/state.js";
import { applyEnvelope } from "../../src/envelope.js";
import { runningElapsed, todayTotal } from "../../src/texts.js";
import { DEFAULT_SERVER_URL } from "../../src/config.js";

const settings = (extra = {}) => ({
  server_url: "https://ovik.example",
  connected: true,
  lang: "de",
  theme: "dark",
  version: "0.4.0",
  autostart: false,
  ...extra,
});
const projects = [
  { id: 3, name: "Zebra", client_name: "" },
  { id: 7, name: "Alpha", client_name: "" },
];
const state = (extra = {}) => ({ projects, running: null, today_entries: [], pending_signals: [], ...extra });

beforeEach(() => {
  uiState.settings = settings();
  uiState.data = null;
  uiState.error = null;
  uiState.selectedProjectId = null;
  uiState.serverInput = "";
  uiState.tokenInput = "";
});

test("uiState starts with exactly its twenty properties", async () => {
  // a fresh copy of the module shows the initial values
  const fresh = await import(`../../src/state.js?fresh=${Date.now()}`);
  assert.deepEqual(Object.keys(fresh.uiState).sort(), [
    "busy", "composerText", "confirmDeleteId", "creatingProject", "data", "editDescription",
    "editDuration", "editProjectId", "editingEntryId", "error", "newProjectBillable",
    "newProjectClientId", "newProjectName", "oauthPending", "selectedProjectId", "serverInput",
    "settings", "signalProjects", "tokenInput", "view",
  ]);
  assert.equal(fresh.uiState.settings.version, "0.3.0");
  assert.equal(fresh.uiState.serverInput, DEFAULT_SERVER_URL);
  assert.equal(fresh.uiState.newProjectBillable, true);
});

test("applyEnvelope with nothing changes nothing", () => {
  uiState.data = state();
  uiState.error = "kept";
  for (const envelope of [null, undefined]) {
    applyEnvelope(envelope);
    assert.equal(uiState.error, "kept");
    assert.ok(uiState.data);
  }
});

test("applyEnvelope keeps settings it is not given and replaces data and error", () => {
  uiState.settings = settings({ lang: "en" });
  uiState.tokenInput = "ovik_typed";
  applyEnvelope({ state: state(), error: "" });
  assert.equal(uiState.settings.lang, "en");
  assert.equal(uiState.error, null);
  assert.ok(uiState.data);
  assert.equal(uiState.tokenInput, "ovik_typed");

  applyEnvelope({ settings: settings({ server_url: "" }), state: null, error: "Server antwortete mit HTTP 500" });
  assert.equal(uiState.data, null);
  assert.equal(uiState.error, "Server antwortete mit HTTP 500");
  assert.equal(uiState.selectedProjectId, null);
});

// The typed address survives the envelopes that keep arriving while not connected.
test("applyEnvelope replaces the typed server address only when the saved one changes or a connect succeeds", () => {
  const steps = [
    { name: "no settings", envelope: { state: null }, want: "https://typed" },
    { name: "same saved address", envelope: { settings: settings({ connected: false }) }, want: "https://typed" },
    { name: "saved address changed", envelope: { settings: settings({ connected: false, server_url: "https://b.example" }) }, want: "https://b.example" },
    { name: "saved address emptied", envelope: { settings: settings({ connected: false, server_url: "" }) }, want: DEFAULT_SERVER_URL },
    { name: "empty again", envelope: { settings: settings({ connected: false, server_url: "" }) }, want: "https://typed" },
    { name: "connect succeeded", envelope: { settings: settings({ connected: false, server_url: "" }) }, connect: true, want: DEFAULT_SERVER_URL },
    { name: "still connected", envelope: { settings: settings({ connected: true, server_url: "" }) }, want: "https://typed" },
  ];
  uiState.settings = settings({ connected: false });
  for (const step of steps) {
    uiState.serverInput = "https://typed";
    if (step.connect) step.envelope.settings.connected = true;
    applyEnvelope(step.envelope);
    assert.equal(uiState.serverInput, step.want, step.name);
  }
});

test("applyEnvelope repairs the composer's selection against the new projects", () => {
  const running = (projectId) => ({ id: 99, project_id: projectId, started_at: "x", duration_seconds: 0 });
  const cases = [
    { name: "listed selection stays", before: 7, data: state(), want: 7 },
    { name: "listed selection given as text stays", before: "7", data: state(), want: "7" },
    { name: "running project wins", before: 9, data: state({ running: running(7) }), want: 7 },
    { name: "first in the core's order", before: 9, data: state(), want: 3 },
    { name: "no selection picks the first", before: null, data: state(), want: 3 },
    { name: "running project need not be listed", before: 9, data: state({ running: running(12) }), want: 12 },
    { name: "running project 0 counts as none", before: 9, data: state({ running: running(0) }), want: 3 },
    { name: "no projects, no selection", before: 7, data: state({ projects: [] }), want: null },
    { name: "missing project list", before: 7, data: { running: null }, want: null },
    { name: "no state", before: 7, data: null, want: null },
  ];
  for (const c of cases) {
    uiState.selectedProjectId = c.before;
    applyEnvelope({ settings: settings(), state: c.data, error: null });
    assert.equal(uiState.selectedProjectId, c.want, c.name);
  }
});

test("running clock and today's total", (t) => {
  const now = Date.parse("2026-03-01T12:00:00Z");
  t.mock.method(Date, "now", () => now);
  const withRunning = (running, total = 1000) => {
    uiState.data = state({ running, today_total_seconds: total });
  };

  uiState.data = state({ today_total_seconds: null });
  assert.equal(runningElapsed(), 0);
  assert.equal(todayTotal(), 0);

  // measured run below the service's count: the total stays at the base
  withRunning({ started_at: "2026-03-01T11:59:00Z", duration_seconds: 100 });
  assert.equal(runningElapsed(), 60);
  assert.equal(todayTotal(), 1000);

  // measured run beyond it: the total grows by the difference
  withRunning({ started_at: "2026-03-01T11:00:00Z", duration_seconds: 3000 });
  assert.equal(runningElapsed(), 3600);
  assert.equal(todayTotal(), 1600);

  // an unreadable start shows the service's duration and does not grow the total
  withRunning({ started_at: "garbage", duration_seconds: 4980 });
  assert.equal(runningElapsed(), 4980);
  assert.equal(todayTotal(), 1000);

  // a start in the future shows zero
  withRunning({ started_at: "2026-03-01T12:10:00Z", duration_seconds: 0 });
  assert.equal(runningElapsed(), 0);
  assert.equal(todayTotal(), 1000);
});
