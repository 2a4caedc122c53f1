// Header and footer around every view, the connect view and the settings view: each
// takes the page's state and returns its markup.
import { DEFAULT_SERVER_URL, FALLBACK_VERSION, LOCAL_SERVER_URL, hostOf } from "./config.js";
import { escapeHtml as esc, textFor, todayPillText } from "./texts.js";
import { listOf } from "./values.js";
import { isMac } from "./platform.js";

const t = (key) => esc(textFor(key));
const disabledWhileBusy = (state) => (state.busy ? " disabled" : "");
const shortcutText = () => (isMac ? "⌘⇧T" : "Ctrl+Shift+T");
// one line, ended with an ellipsis: a long address must stay inside the settings card
const CUT_STYLE = "overflow:hidden;text-overflow:ellipsis;white-space:nowrap;";

export function renderHeader(state) {
  const data = state.data;
  const workspace = data?.workspace ?? null;
  const title = workspace?.name ? workspace.name : hostOf(DEFAULT_SERVER_URL);
  const currentId = Number(workspace?.id);
  const workspaces = listOf(data?.workspaces);
  const userName = data?.user?.name;
  const subLine = userName ? userName : state.settings?.connected ? "Verbunden" : "Drelmo Companion";

  let titleMarkup;
  if (workspaces.length > 1) {
    const options = workspaces
      .map((w) => {
        const mark = Number(w.id) === currentId ? " selected" : "";
        return `<option value="${esc(w.id)}"${mark}>${esc(w.name)}</option>`;
      })
      .join("");
    titleMarkup = `<select id="workspace-select" class="workspace-select" aria-label="${t("workspace_switch")}"${disabledWhileBusy(state)}>${options}</select>`;
  } else {
    titleMarkup = `<div class="brand-title">${esc(title)}</div>`;
  }

  const pill = data ? `<span id="today-total" class="today-pill">${esc(todayPillText(data))}</span>` : "";
  const buttons = state.settings?.connected
    ? `<button type="button" class="icon-btn" id="btn-refresh" title="${t("refresh")}" aria-label="${t("refresh")}">↻</button>` +
      `<button type="button" class="icon-btn" id="btn-settings" title="${t("settings_title")}" aria-label="${t("settings_title")}">⚙</button>`
    : "";

  return (
    `<header class="topbar">` +
    `<div class="brand"><div class="brand-mark" aria-hidden="true">Ov</div>` +
    `<div class="brand-meta">${titleMarkup}<div class="brand-sub">${esc(subLine)}</div></div></div>` +
    `<div class="topbar-actions">${pill}${buttons}</div>` +
    `</header>`
  );
}

export function renderFooter(state) {
  const lang = state.settings?.lang === "de" ? "DE · EN" : "EN · DE";
  const theme = state.settings?.theme === "dark" ? "☀" : "☾";
  return (
    `<footer class="footer">` +
    `<span><span class="kbd">${shortcutText()}</span></span>` +
    `<div class="footer-controls">` +
    `<button type="button" class="mini-link" id="btn-lang">${lang}</button>` +
    `<button type="button" class="mini-link" id="btn-theme">${theme}</button>` +
    `<button type="button" class="mini-link" id="btn-open-web">${t("open_web")}</button>` +
    `</div></footer>`
  );
}

// `connect`: what the connect view keeps besides the state (state.js).
export function renderConnect(state, connect) {
  const banner = state.error ? `<div class="error-banner">${esc(state.error)}</div>` : "";
  const oauthCaption = state.oauthPending ? t("connecting_oauth") : t("connect_oauth");
  return (
    `<div class="connect-wrap">` +
    `<div class="connect-hero"><div class="brand-mark" aria-hidden="true">Ov</div>` +
    `<h1>${t("connect_title")}</h1><p>${t("connect_sub")}</p></div>` +
    banner +
    `<div class="card">` +
    `<label class="field-label" for="input-server">${t("server_label")}</label>` +
    `<input id="input-server" class="input" type="url" value="${esc(state.serverInput)}" placeholder="${esc(DEFAULT_SERVER_URL)}">` +
    `<div class="server-presets">` +
    `<button type="button" class="btn btn-secondary btn-xs" data-preset-url="${esc(DEFAULT_SERVER_URL)}">${esc(hostOf(DEFAULT_SERVER_URL))}</button>` +
    `<button type="button" class="btn btn-secondary btn-xs" data-preset-url="${esc(LOCAL_SERVER_URL)}">${esc(hostOf(LOCAL_SERVER_URL))} (Lokal)</button>` +
    `</div>` +
    `<button type="button" id="btn-oauth-login" class="btn btn-primary" style="width:100%;margin-top:12px;"${disabledWhileBusy(state)}>${oauthCaption}</button>` +
    `<details class="divider-details" style="margin-top:12px;"${connect.tokenOpen ? " open" : ""}><summary>${t("manual_summary")}</summary>` +
    `<div style="margin-top:10px;">` +
    `<label class="field-label" for="input-token">${t("token_label")}</label>` +
    `<input id="input-token" class="input" type="password" value="${esc(state.tokenInput)}" placeholder="${t("token_placeholder")}">` +
    `<button type="button" id="btn-token-login" class="btn btn-secondary" style="width:100%;margin-top:8px;"${disabledWhileBusy(state)}>${t("connect_token")}</button>` +
    `</div></details>` +
    `</div></div>`
  );
}

export function renderSettings(state) {
  const user = state.data?.user;
  const version = state.settings?.version ? state.settings.version : FALLBACK_VERSION;
  const autostart = state.settings?.autostart === true ? "true" : "false";
  return (
    `<div>` +
    `<button type="button" id="btn-back" class="btn btn-secondary btn-xs" style="margin-bottom:10px;">${t("back")}</button>` +
    `<div class="card" style="display:flex;flex-direction:column;gap:12px;">` +
    `<div><div class="eyebrow">${t("account_label")}</div>` +
    `<div style="margin-top:4px;font-weight:600;">${esc(user?.name ? user.name : "—")}</div>` +
    `<div style="font-size:12px;color:var(--ink-muted);">${esc(user?.email ?? "")}</div>` +
    `<div style="font-size:11px;color:var(--accent-strong);margin-top:2px;${CUT_STYLE}">${esc(state.settings?.server_url ?? "")}</div></div>` +
    `<div><div class="eyebrow">${t("shortcut_label")}</div>` +
    `<div style="margin-top:4px;display:flex;align-items:center;justify-content:space-between;gap:8px;">` +
    `<span class="kbd">${shortcutText()}</span>` +
    `<span style="font-size:11px;color:var(--ink-muted);">Ovik Bar v${esc(version)}</span></div></div>` +
    `<div class="toggle-row"><div><div class="toggle-title">${t("autostart_label")}</div>` +
    `<div class="toggle-sub">${t("autostart_sub")}</div></div>` +
    `<button type="button" id="btn-autostart" role="switch" aria-checked="${autostart}" aria-label="${t("autostart_label")}" class="switch"${disabledWhileBusy(state)}>` +
    `<span class="switch-thumb" aria-hidden="true"></span></button></div>` +
    `<button type="button" id="btn-disconnect" class="btn btn-danger-ghost" style="width:100%;"${disabledWhileBusy(state)}>${t("disconnect")}</button>` +
    `</div></div>`
  );
}
