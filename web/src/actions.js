// Every control of the page: its listener, the state it changes and the command it sends.
// A listener asks for a render through the scheduler.
import { formatEditDuration, textFor } from "./texts.js";
import { connectForm, uiState } from "./state.js";
import { applyDocumentPrefs } from "./envelope.js";
import { busyRun, call } from "./bridge.js";
import { parseComposer, replaceAutocompleteQuery } from "./composer.js";
import { byId, on, onEach, onElement, startBinding } from "./binding.js";
import { holdRender, requestRender } from "./scheduler.js";
import { listOf, usable } from "./values.js";

const numberOrNull = (value) => {
  const n = Number(value);
  return usable(n) ? n : null;
};
const ignore = () => {};

export function bindHandlers() {
  startBinding();
  bindHeaderAndFooter();
  bindConnect();
  bindSettings();
  bindComposer();
  bindMain();
  bindNewProject();
  bindEditForm();
}

function bindHeaderAndFooter() {
  on("workspace-select", "change", (_e, select) => {
    const workspaceId = Number(select.value);
    if (!usable(workspaceId)) return;
    uiState.selectedProjectId = null;
    uiState.composerText = "";
    uiState.editingEntryId = null;
    uiState.confirmDeleteId = null;
    uiState.creatingProject = false;
    uiState.newProjectClientId = null;
    busyRun(() => call("switch_workspace", { workspaceId }));
  });
  on("btn-refresh", "click", () => busyRun(() => call("refresh_state")));
  on("btn-settings", "click", () => {
    uiState.view = uiState.view === "settings" ? "main" : "settings";
    requestRender();
  });
  on("btn-lang", "click", () => {
    const lang = uiState.settings.lang === "de" ? "en" : "de";
    // a new object: the one the state came in is also the bridge's, for answers to refer to
    uiState.settings = { ...uiState.settings, lang };
    applyDocumentPrefs();
    requestRender();
    call("save_preferences", { lang }).catch(ignore);
  });
  on("btn-theme", "click", () => {
    const theme = uiState.settings.theme === "dark" ? "light" : "dark";
    uiState.settings = { ...uiState.settings, theme };
    applyDocumentPrefs();
    requestRender();
    call("save_preferences", { theme }).catch(ignore);
  });
  on("btn-open-web", "click", () => {
    call("open_web_app", { path: "/" }).catch(ignore);
  });
}

function bindConnect() {
  on("input-server", "input", (_e, input) => {
    uiState.serverInput = input.value;
  });
  onEach("data-preset-url", "click", (_e, _button, url) => {
    uiState.serverInput = url;
    requestRender();
  });
  // Noted at the click itself (the section toggles right after it), so a render that
  // comes before the toggle event cannot lose it.
  onElement(document.querySelector(".connect-wrap details > summary"), "click", (_e, summary) => {
    connectForm.tokenOpen = !summary.parentElement.open;
  });
  on("input-token", "input", (_e, input) => {
    uiState.tokenInput = input.value;
  });
  on("btn-oauth-login", "click", () => {
    uiState.oauthPending = true;
    busyRun(() => call("oauth_login", { serverUrl: uiState.serverInput }));
  });
  on("btn-token-login", "click", () => {
    busyRun(() => call("connect_with_token", { serverUrl: uiState.serverInput, token: uiState.tokenInput }));
  });
}

function bindSettings() {
  on("btn-back", "click", () => {
    uiState.view = "main";
    requestRender();
  });
  on("btn-autostart", "click", () => {
    const enabled = !(uiState.settings.autostart === true);
    busyRun(() => call("set_autostart", { enabled }));
  });
  on("btn-disconnect", "click", () => {
    uiState.view = "main";
    uiState.selectedProjectId = null;
    uiState.tokenInput = "";
    busyRun(() => call("disconnect"));
  });
}

function bindMain() {
  on("btn-stop", "click", () => busyRun(() => call("stop_timer")));
  onEach("data-quick-start", "click", (_e, _chip, value) => {
    const projectId = Number(value);
    uiState.selectedProjectId = projectId;
    busyRun(() => call("start_timer", { projectId, description: "", tags: [] }));
  });
  onEach("data-signal-project", "change", (_e, select, value) => {
    uiState.signalProjects.set(Number(value), Number(select.value));
  });
  onEach("data-accept-signal", "click", (_e, _button, value) => {
    const signalId = Number(value);
    const select = [...document.querySelectorAll("[data-signal-project]")].find(
      (s) => Number(s.getAttribute("data-signal-project")) === signalId,
    );
    const projectId = select ? Number(select.value) : null;
    busyRun(() => call("accept_signal", { signalId, projectId }));
  });
  onEach("data-dismiss-signal", "click", (_e, _button, value) => {
    busyRun(() => call("dismiss_signal", { signalId: Number(value) }));
  });
  onEach("data-restart-project", "click", (_e, button, value) => {
    const projectId = Number(value);
    const description = button.getAttribute("data-restart-desc") ?? "";
    busyRun(() => call("start_timer", { projectId, description, tags: [] }));
  });
  onEach("data-edit-entry", "click", (_e, _button, value) => {
    const id = Number(value);
    const data = uiState.data;
    const candidates = [data?.running, ...listOf(data?.today_entries)].filter(Boolean);
    const entry = candidates.find((e) => Number(e.id) === id);
    if (!entry) return;
    uiState.editingEntryId = entry.id;
    uiState.editProjectId = entry.project_id;
    uiState.editDescription = entry.description ? entry.description : "";
    uiState.editDuration = entry === data?.running ? "" : formatEditDuration(entry.duration_seconds);
    uiState.confirmDeleteId = null;
    requestRender();
    byId("edit-description")?.focus();
  });
}

function firstClientId() {
  return listOf(uiState.data?.clients)[0]?.id ?? null;
}

function bindNewProject() {
  on("btn-toggle-new-project", "click", () => {
    uiState.creatingProject = !uiState.creatingProject;
    const chosen = uiState.newProjectClientId;
    if (uiState.creatingProject && (chosen === null || Number(chosen) === 0) && listOf(uiState.data?.clients).length > 0) {
      uiState.newProjectClientId = firstClientId();
    }
    requestRender();
    if (uiState.creatingProject) byId("new-project-name")?.focus();
  });
  on("new-project-name", "input", (_e, input) => {
    uiState.newProjectName = input.value;
  });
  // The panel lies inside the composer form: Enter in any of its fields (the name and
  // the billable box) would submit the composer and start a timer. It creates the
  // project instead, as a form's Enter would; the buttons keep their own Enter.
  on("new-project-panel", "keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing || event.target.tagName !== "INPUT") return;
    event.preventDefault();
    byId("btn-save-new-project")?.click();
  });
  on("new-project-client", "change", (_e, select) => {
    uiState.newProjectClientId = numberOrNull(select.value);
  });
  on("new-project-billable", "change", (_e, box) => {
    uiState.newProjectBillable = box.checked;
  });
  on("btn-cancel-new-project", "click", () => {
    uiState.creatingProject = false;
    uiState.newProjectName = "";
    requestRender();
  });
  on("btn-save-new-project", "click", () => {
    const name = uiState.newProjectName.trim();
    const clientId = Number(uiState.newProjectClientId ?? firstClientId());
    if (name === "") {
      uiState.error = textFor("need_project_name");
      requestRender();
      return;
    }
    if (!usable(clientId)) return;
    busyRun(async () => {
      const answer = await call("create_project", { name, clientId, isBillable: Boolean(uiState.newProjectBillable) });
      uiState.creatingProject = false;
      uiState.newProjectName = "";
      const projectId = Number(answer?.project_id ?? 0);
      if (usable(projectId)) uiState.selectedProjectId = answer.project_id;
      return answer?.envelope ?? answer;
    });
  });
}

function bindEditForm() {
  on("edit-project", "change", (_e, select) => {
    uiState.editProjectId = numberOrNull(select.value);
  });
  on("edit-description", "input", (_e, input) => {
    uiState.editDescription = input.value;
  });
  on("edit-duration", "input", (_e, input) => {
    uiState.editDuration = input.value;
  });
  on("btn-cancel-edit", "click", () => {
    uiState.editingEntryId = null;
    uiState.confirmDeleteId = null;
    requestRender();
  });
  on("btn-delete-entry", "click", () => {
    const entryId = Number(uiState.editingEntryId);
    if (!usable(entryId)) return;
    if (Number(uiState.confirmDeleteId) !== entryId) {
      uiState.confirmDeleteId = entryId;
      requestRender();
      return;
    }
    uiState.editingEntryId = null;
    uiState.confirmDeleteId = null;
    busyRun(() => call("delete_entry", { entryId }));
  });
  on("edit-entry-form", "submit", (event) => {
    event.preventDefault();
    const entryId = Number(uiState.editingEntryId);
    if (!usable(entryId)) return;
    const args = {
      entryId,
      projectId: numberOrNull(uiState.editProjectId),
      description: uiState.editDescription,
      duration: uiState.editDuration === "" ? null : uiState.editDuration,
    };
    uiState.editingEntryId = null;
    uiState.confirmDeleteId = null;
    busyRun(() => call("update_entry", args));
  });
}

function bindComposer() {
  on("composer-input", "input", (event, input) => {
    uiState.composerText = input.value;
    const parsed = parseComposer(uiState.composerText, listOf(uiState.data?.projects));
    if (parsed.matchedProject) uiState.selectedProjectId = parsed.matchedProject.id;
    // mid-composition the text is kept; the render follows at compositionend
    if (event.isComposing) holdRender();
    else requestRender();
  });

  on("composer-project", "change", (_e, select) => {
    const id = Number(select.value);
    uiState.selectedProjectId = id === 0 || Number.isNaN(id) ? null : id;
  });

  onEach("data-pick-project", "click", (_e, _item, value) => {
    const id = Number(value);
    const project = listOf(uiState.data?.projects).find((p) => Number(p.id) === id);
    if (!project) return;
    uiState.selectedProjectId = project.id;
    uiState.composerText = replaceAutocompleteQuery(uiState.composerText, project.name);
    requestRender();
    const field = byId("composer-input");
    if (field) {
      field.focus();
      const end = field.value.length;
      field.setSelectionRange(end, end);
    }
  });

  on("composer-form", "submit", (event) => {
    event.preventDefault();
    const parsed = parseComposer(uiState.composerText, listOf(uiState.data?.projects));
    const matchedId = parsed.matchedProject ? Number(parsed.matchedProject.id) : 0;
    const projectId = matchedId !== 0 && !Number.isNaN(matchedId) ? matchedId : Number(uiState.selectedProjectId ?? 0);
    if (projectId === 0 || Number.isNaN(projectId)) {
      uiState.error = textFor("need_project");
      requestRender();
      return;
    }
    uiState.composerText = "";
    busyRun(() => call("start_timer", { projectId, description: parsed.description, tags: parsed.tags }));
  });
}
