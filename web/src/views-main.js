// The main view: running timer, composer, quick start, work suggestions, today's entries.
// Built from the page's state given, as its blocks of markup.
import { DEFAULT_DOT_COLOR } from "./config.js";
import { escapeHtml as esc, formatClock, formatHours, runningElapsed, textFor } from "./texts.js";
import { projectSelectOptions as projectOptions } from "./option-lists.js";
import { listOf } from "./values.js";
import { autocompleteCandidates } from "./composer.js";

const t = (key) => esc(textFor(key));
const disabledWhileBusy = (state) => (state.busy ? " disabled" : "");
const ELLIPSIS_STYLE = "overflow:hidden;text-overflow:ellipsis;white-space:nowrap;";

// A colour goes into a style attribute, where markup escaping does not stop CSS: only
// a plain hex colour is used, anything else shows the default.
const PLAIN_COLOR = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;

function dotColor(color) {
  return typeof color === "string" && PLAIN_COLOR.test(color) ? color : DEFAULT_DOT_COLOR;
}

function dot(color) {
  return `<span class="dot" style="background:${dotColor(color)}"></span>`;
}

function descriptionLine(entry) {
  const description = entry.description;
  return description === null || description === undefined || description === "" ? entry.client_name : description;
}

const isEditable = (entry) => entry.can_edit !== false;
const sameId = (a, b) => a !== null && a !== undefined && Number(a) === Number(b);

function editButton(entry) {
  return `<button type="button" class="icon-btn" data-edit-entry="${esc(entry.id)}" title="${t("edit")}" aria-label="${t("edit")}">✎</button>`;
}

// The main view's six blocks in their order, each [name, markup]; a block whose
// condition fails is empty.
export function mainBlocks(state) {
  const data = state.data;
  const projects = listOf(data?.projects);
  const running = data?.running ?? null;
  const signals = listOf(data?.pending_signals);
  const finished = listOf(data?.today_entries).filter((e) => e.is_running !== true);
  const clients = listOf(data?.clients);
  const canCreate = data?.can_create_projects === true && clients.length > 0;
  const hasError = typeof state.error === "string" && state.error !== "";
  return [
    ["error", hasError ? `<div class="error-banner">${esc(state.error)}</div>` : ""],
    ["running", running ? renderRunningCard(state, running, projects) : ""],
    ["composer", renderComposer(state, projects, clients, canCreate)],
    ["quick start", renderQuickStart(state, projects)],
    ["signals", signals.length > 0 ? renderSignals(state, signals, projects) : ""],
    ["entries", renderEntries(state, finished, projects)],
  ];
}

function renderRunningCard(state, running, projects) {
  let html =
    `<section class="card running-card"><div class="running-top">` +
    `<span class="live-badge"><span class="pulse-dot"></span>${t("live_running")}</span>` +
    `<span id="live-clock" class="running-clock">${formatClock(runningElapsed(state.data))}</span></div>`;
  if (sameId(state.editingEntryId, running.id)) {
    html += `<div style="margin-top:8px;">${renderEditForm(running, projects, state)}</div>`;
  } else {
    html +=
      `<div class="running-body"><div class="running-info">` +
      `<div class="running-project">${dot(running.project_color)}<span style="${ELLIPSIS_STYLE}">${esc(running.project_name)}</span></div>` +
      `<div class="running-desc">${esc(descriptionLine(running))}</div></div>` +
      `<div style="display:flex;align-items:center;gap:4px;flex-shrink:0;">` +
      (isEditable(running) ? editButton(running) : "") +
      `<button type="button" id="btn-stop" class="btn btn-stop"${disabledWhileBusy(state)}>${t("stop")}</button>` +
      `</div></div>`;
  }
  return html + `</section>`;
}

function renderComposer(state, projects, clients, canCreate) {
  const candidates = autocompleteCandidates(state.composerText, projects);
  const autocomplete = candidates.length
    ? `<div class="autocomplete">` +
      candidates
        .map(
          (p) =>
            `<button type="button" class="autocomplete-item" data-pick-project="${esc(p.id)}">` +
            `<span style="display:flex;align-items:center;gap:6px;min-width:0;">${dot(p.color)}` +
            `<span style="font-weight:600;${ELLIPSIS_STYLE}">${esc(p.name)}</span></span>` +
            // a long client name is cut too, so the project name keeps its room
            `<span style="font-size:11px;color:var(--ink-muted);flex-shrink:0;max-width:45%;${ELLIPSIS_STYLE}">${esc(p.client_name)}</span></button>`,
        )
        .join("") +
      `</div>`
    : "";
  const startDisabled = state.busy || projects.length === 0 ? " disabled" : "";
  const plus = canCreate
    ? `<button type="button" id="btn-toggle-new-project" class="btn btn-secondary" style="padding:0 10px;" title="${t("new_project")}" aria-label="${t("new_project")}">+</button>`
    : "";
  return (
    `<form id="composer-form" class="card composer">` +
    `<div class="composer-input-wrap">` +
    `<input id="composer-input" class="input" type="text" value="${esc(state.composerText)}" placeholder="${t("composer_placeholder")}" autocomplete="off">` +
    autocomplete +
    `</div>` +
    `<div class="composer-row">` +
    `<select id="composer-project" class="select" aria-label="${t("choose_project")}">${projectOptions(projects, state.selectedProjectId)}</select>` +
    plus +
    `<button type="submit" class="btn btn-primary"${startDisabled}>${t("start")}</button>` +
    `</div>` +
    (state.creatingProject && canCreate ? renderNewProjectPanel(state, clients) : "") +
    `</form>`
  );
}

function renderNewProjectPanel(state, clients) {
  const chosen = state.newProjectClientId;
  const options = clients
    .map((c, index) => {
      const selected = chosen === null ? index === 0 : Number(c.id) === Number(chosen);
      return `<option value="${esc(c.id)}"${selected ? " selected" : ""}>${esc(c.name)}</option>`;
    })
    .join("");
  return (
    `<div id="new-project-panel" class="new-project-panel">` +
    `<div class="new-project-head"><span>${t("new_project_title")}</span></div>` +
    `<input id="new-project-name" class="input" type="text" value="${esc(state.newProjectName)}" placeholder="${t("project_name_placeholder")}" autocomplete="off">` +
    `<select id="new-project-client" class="select" aria-label="${t("client_label")}">${options}</select>` +
    `<div class="edit-actions">` +
    `<label class="check-row"><input type="checkbox" id="new-project-billable"${state.newProjectBillable ? " checked" : ""}><span>${t("billable_label")}</span></label>` +
    `<div class="edit-actions-right">` +
    `<button type="button" id="btn-cancel-new-project" class="btn btn-secondary btn-xs"${disabledWhileBusy(state)}>${t("cancel")}</button>` +
    `<button type="button" id="btn-save-new-project" class="btn btn-primary btn-xs"${disabledWhileBusy(state)}>${t("create")}</button>` +
    `</div></div></div>`
  );
}

function renderQuickStart(state, projects) {
  if (projects.length === 0) return `<div class="empty-hint">${t("no_projects")}</div>`;
  const chips = projects
    .slice(0, 6)
    .map(
      (p) =>
        `<button type="button" class="chip" data-quick-start="${esc(p.id)}"${disabledWhileBusy(state)}>` +
        `${dot(p.color)}<span class="chip-label">${esc(p.name)}</span></button>`,
    )
    .join("");
  return (
    `<section><div class="section-head"><span class="eyebrow">${t("quick_start")}</span></div>` +
    `<div class="chips">${chips}</div></section>`
  );
}

function signalPreset(state, signal, projects) {
  const candidates = [
    state.signalProjects.get(Number(signal.signal_id)),
    signal.suggested_project_id,
    projects[0]?.id,
  ];
  const preset = candidates.find((c) => c !== null && c !== undefined);
  return preset === undefined ? "" : preset;
}

function renderSignals(state, signals, projects) {
  const rows = signals
    .map(
      (s) =>
        `<div class="signal-row"><div class="signal-top">` +
        `<span class="signal-badge">${esc(s.source_label)}</span>` +
        `<span class="signal-title" title="${esc(s.title)}">${esc(s.title)}</span>` +
        `<span class="signal-dur">${formatHours(s.duration_seconds)}</span></div>` +
        `<div class="signal-actions">` +
        `<select class="select" data-signal-project="${esc(s.signal_id)}">${projectOptions(projects, signalPreset(state, s, projects))}</select>` +
        `<button type="button" class="btn btn-primary btn-xs" data-accept-signal="${esc(s.signal_id)}"${disabledWhileBusy(state)}>${t("accept")}</button>` +
        `<button type="button" class="btn btn-secondary btn-xs" data-dismiss-signal="${esc(s.signal_id)}" aria-label="Verwerfen"${disabledWhileBusy(state)}>×</button>` +
        `</div></div>`,
    )
    .join("");
  return (
    `<section><div class="section-head"><span class="eyebrow">${t("drisk_signals")} (${signals.length})</span></div>` +
    `<div class="list">${rows}</div></section>`
  );
}

function renderEntries(state, finished, projects) {
  let body;
  if (finished.length === 0) {
    body = `<div class="empty-hint">${t("no_entries")}</div>`;
  } else {
    body =
      `<div class="list">` +
      finished
        .slice(0, 8)
        .map((entry) => (sameId(state.editingEntryId, entry.id) ? renderEditForm(entry, projects, state) : renderEntryRow(entry)))
        .join("") +
      `</div>`;
  }
  return `<section><div class="section-head"><span class="eyebrow">${t("today_entries")}</span></div>${body}</section>`;
}

function renderEntryRow(entry) {
  const description = entry.description ? entry.description : "";
  const editOrLock = isEditable(entry)
    ? editButton(entry)
    : `<span class="lock-badge" title="${t("locked_hint")}">🔒</span>`;
  return (
    `<div class="entry-row"><div class="entry-main">` +
    `<div class="entry-project">${dot(entry.project_color)}<span style="${ELLIPSIS_STYLE}">${esc(entry.project_name)}</span></div>` +
    `<div class="entry-desc">${esc(descriptionLine(entry))}</div></div>` +
    `<div class="entry-right"><span class="entry-dur">${formatHours(entry.duration_seconds)}</span>` +
    editOrLock +
    `<button type="button" class="icon-btn" data-restart-project="${esc(entry.project_id)}" data-restart-desc="${esc(description)}" title="${t("start")}" aria-label="${t("start")}">▶</button>` +
    `</div></div>`
  );
}

// The name the form's select shows for its project when no listed project has that id (it
// was archived or removed): the entry's own project by the name the entry carries, else
// the id itself. The form then sends what it shows.
function ownProjectName(entry, projectId) {
  if (projectId === null || projectId === undefined) return null;
  const name = sameId(projectId, entry.project_id) ? entry.project_name : null;
  return typeof name === "string" && name !== "" ? name : String(projectId);
}

export function renderEditForm(entry, projects, state) {
  const armed = sameId(state.confirmDeleteId, entry.id);
  const duration =
    entry.is_running === false
      ? `<input id="edit-duration" class="input edit-dur-input" type="text" value="${esc(state.editDuration)}" placeholder="${t("duration_placeholder")}" aria-label="${t("duration_placeholder")}">`
      : "";
  return (
    `<form id="edit-entry-form" class="edit-panel" data-edit-id="${esc(entry.id)}">` +
    `<div class="edit-row"><select id="edit-project" class="select" aria-label="${t("choose_project")}">${projectOptions(projects, state.editProjectId, ownProjectName(entry, state.editProjectId))}</select>${duration}</div>` +
    `<input id="edit-description" class="input" type="text" value="${esc(state.editDescription)}" placeholder="${t("desc_placeholder")}">` +
    `<div class="edit-actions">` +
    `<button type="button" id="btn-delete-entry" class="btn btn-danger-ghost btn-xs"${disabledWhileBusy(state)}>${armed ? t("confirm_delete") : t("delete")}</button>` +
    `<div class="edit-actions-right">` +
    `<button type="button" id="btn-cancel-edit" class="btn btn-secondary btn-xs"${disabledWhileBusy(state)}>${t("cancel")}</button>` +
    `<button type="submit" class="btn btn-primary btn-xs"${disabledWhileBusy(state)}>${t("save")}</button>` +
    `</div></div></form>`
  );
}
