// Texts in both languages, escaping for markup, time formats, the running clock and
// project grouping.
import { uiState } from "./state.js";

export const texts = {
  de: {
    connect_title: "Ovik Bar verbinden",
    connect_sub: "Starte Timer, übernimm Drisk-Signale und sieh deine Tageszeit direkt aus der Menüleiste.",
    server_label: "Ovik-Server",
    connect_oauth: "Mit Ovik im Browser anmelden →",
    connecting_oauth: "Warte auf Freigabe im Browser…",
    manual_summary: "Alternativ mit API-Token verbinden",
    token_label: "API-Token (ovik_…)",
    token_placeholder: "ovik_… aus Einstellungen → Agent & API",
    connect_token: "Mit Token verbinden",
    live_running: "Live-Timer läuft",
    stop: "Stoppen",
    start: "Starten",
    composer_placeholder: "Woran arbeitest du? (@Projekt #Tag)",
    choose_project: "Projekt wählen…",
    quick_start: "Schnellstart",
    drisk_signals: "Drisk-Signale",
    accept: "Übernehmen",
    today_entries: "Heute erfasst",
    no_entries: "Heute noch keine abgeschlossenen Einträge.",
    no_projects: "Keine aktiven Projekte im Workspace gefunden.",
    today_prefix: "Heute",
    settings_title: "Einstellungen",
    back: "← Zurück",
    account_label: "Verbundenes Konto",
    shortcut_label: "Globaler Shortcut",
    disconnect: "Verbindung trennen",
    open_web: "Im Browser ↗",
    refresh: "Aktualisieren",
    workspace_switch: "Workspace wechseln",
    need_project: "Bitte wähle zuerst ein Projekt oder tippe @Projekt.",
    edit: "Bearbeiten",
    save: "Speichern",
    cancel: "Abbrechen",
    delete: "Löschen",
    confirm_delete: "Wirklich löschen?",
    duration_placeholder: "z. B. 1:30",
    desc_placeholder: "Beschreibung…",
    locked_hint: "Abgerechnet / gesperrt",
    new_project: "Neues Projekt",
    new_project_title: "Neues Projekt anlegen",
    project_name_placeholder: "Projektname…",
    client_label: "Kunde",
    billable_label: "Abrechenbar",
    create: "Anlegen",
    need_project_name: "Bitte gib einen Projektnamen ein.",
    autostart_label: "Beim Systemstart öffnen",
    autostart_sub: "Startet Ovik Bar automatisch beim Anmelden in der Menüleiste.",
  },
  en: {
    connect_title: "Connect Ovik Bar",
    connect_sub: "Start timers, accept Drisk Signals, and track your day straight from your menu bar.",
    server_label: "Ovik server",
    connect_oauth: "Sign in with Ovik in browser →",
    connecting_oauth: "Waiting for browser approval…",
    manual_summary: "Or connect with an API token",
    token_label: "API token (ovik_…)",
    token_placeholder: "ovik_… from Settings → Agent & API",
    connect_token: "Connect with token",
    live_running: "Live timer running",
    stop: "Stop",
    start: "Start",
    composer_placeholder: "What are you working on? (@Project #tag)",
    choose_project: "Choose project…",
    quick_start: "Quick start",
    drisk_signals: "Drisk signals",
    accept: "Accept",
    today_entries: "Tracked today",
    no_entries: "No completed entries yet today.",
    no_projects: "No active projects found in this workspace.",
    today_prefix: "Today",
    settings_title: "Settings",
    back: "← Back",
    account_label: "Connected account",
    shortcut_label: "Global shortcut",
    disconnect: "Disconnect",
    open_web: "Open web ↗",
    refresh: "Refresh",
    workspace_switch: "Switch workspace",
    need_project: "Please pick a project first or type @Project.",
    edit: "Edit",
    save: "Save",
    cancel: "Cancel",
    delete: "Delete",
    confirm_delete: "Confirm delete?",
    duration_placeholder: "e.g. 1:30",
    desc_placeholder: "Description…",
    locked_hint: "Invoiced / locked",
    new_project: "New project",
    new_project_title: "Create new project",
    project_name_placeholder: "Project name…",
    client_label: "Client",
    billable_label: "Billable",
    create: "Create",
    need_project_name: "Please enter a project name.",
    autostart_label: "Launch at login",
    autostart_sub: "Starts Ovik Bar automatically in your menu bar / system tray.",
  },
};

export function currentLang() {
  return uiState.settings?.lang === "en" ? "en" : "de";
}

export function textFor(key) {
  const own = texts[currentLang()][key];
  if (own) return own;
  const german = texts.de[key];
  return german === undefined ? key : german;
}

export function escapeHtml(value) {
  const text = value === null || value === undefined ? "" : String(value);
  return text
    .replaceAll("&", "&amp;")
    .replaceAll("<", "&lt;")
    .replaceAll(">", "&gt;")
    .replaceAll('"', "&quot;");
}

// Whole seconds, cut towards minus infinity, anything unreadable as 0.
function wholeSeconds(value, lowerBound) {
  const n = Number(value);
  const whole = Number.isFinite(n) ? Math.floor(n) : 0;
  return Math.max(lowerBound, whole);
}

const two = (n) => String(n).padStart(2, "0");

export function formatClock(seconds) {
  const s = wholeSeconds(seconds, 0);
  return `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
}

export function formatHours(seconds) {
  const s = wholeSeconds(seconds, 0);
  return `${Math.floor(s / 3600)}:${two(Math.floor((s % 3600) / 60))} h`;
}

export function formatEditDuration(seconds) {
  const s = wholeSeconds(seconds, 60);
  return `${Math.floor(s / 3600)}:${two(Math.floor((s % 3600) / 60))}`;
}

const RFC3339 =
  /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$/;

// Milliseconds since the epoch of an RFC 3339 date-time, or NaN.
export function parseRfc3339(text) {
  const m = RFC3339.exec(String(text ?? ""));
  if (!m) return NaN;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number);
  const millis = m[7] ? Number(m[7].slice(0, 3).padEnd(3, "0")) : 0;
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return NaN;
  const daysInMonth = new Date(Date.UTC(year, month, 0)).getUTCDate();
  if (day < 1 || day > daysInMonth) return NaN;
  let offsetMinutes = 0;
  if (!m[8]) {
    const offHours = Number(m[10]);
    const offMinutes = Number(m[11]);
    if (offHours > 23 || offMinutes > 59) return NaN;
    offsetMinutes = (m[9] === "-" ? -1 : 1) * (offHours * 60 + offMinutes);
  }
  // A leap second counts as the last second of its minute.
  const utc = Date.UTC(year, month - 1, day, hour, minute, Math.min(second, 59), millis);
  return utc - offsetMinutes * 60000;
}

export function elapsedSince(startedAt, fallbackSeconds = 0, nowMs = Date.now()) {
  const start = parseRfc3339(startedAt ?? "");
  if (Number.isNaN(start)) return wholeSeconds(fallbackSeconds, 0);
  return Math.max(0, Math.floor((nowMs - start) / 1000));
}

// Whole seconds the running entry of `data` has run.
export function runningElapsed(data = uiState.data) {
  const running = data?.running;
  if (!running) return 0;
  return elapsedSince(running.started_at, running.duration_seconds);
}

// Seconds tracked today, the running entry included.
export function todayTotal(data = uiState.data) {
  const base = Number(data?.today_total_seconds ?? 0) || 0;
  const running = data?.running;
  if (!running) return base;
  const counted = Number(running.duration_seconds ?? 0) || 0;
  return base + Math.max(0, runningElapsed(data) - counted);
}

export function todayPillText(data = uiState.data) {
  return `${textFor("today_prefix")} ${formatHours(todayTotal(data))}`;
}

let collator = null;
function compareText(a, b) {
  collator ??= new Intl.Collator(undefined, { sensitivity: "base" });
  return collator.compare(a, b);
}

export function groupProjects(projects = []) {
  const groups = new Map();
  for (const project of projects ?? []) {
    const key = String(project?.client_name ?? "").trim() || "—";
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(project);
  }
  return [...groups.entries()]
    .sort(([a], [b]) => compareText(a, b))
    .map(([clientName, members]) => ({
      clientName,
      projects: [...members].sort((x, y) => compareText(String(x?.name ?? ""), String(y?.name ?? ""))),
    }));
}

export function projectOptions(projects, selectedId) {
  return optionsOfGroups(groupProjects(projects ?? []), selectedId);
}

// The option markup of grouped projects (see projectOptions).
export function optionsOfGroups(groups, selectedId) {
  if (groups.length === 0) {
    return `<option value="">${escapeHtml(textFor("choose_project"))}</option>`;
  }
  const selected = Number(selectedId ?? 0);
  return groups
    .map((group) => {
      const options = group.projects
        .map((p) => {
          const mark = Number(p.id) === selected ? " selected" : "";
          return `<option value="${escapeHtml(p.id)}"${mark}>${escapeHtml(p.name)}</option>`;
        })
        .join("");
      return `<optgroup label="${escapeHtml(group.clientName)}">${options}</optgroup>`;
    })
    .join("");
}
