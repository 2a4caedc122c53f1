// The render loop: the view chosen from the state, built by the views and committed into
// the container "app"; the handlers bound; the one-second tick. It installs itself as the
// page's renderer (scheduler.js), so that no view or handler imports it.
import { connectForm, uiState } from "./state.js";
import { formatClock, runningElapsed, todayPillText } from "./texts.js";
import { renderConnect, renderFooter, renderHeader, renderSettings } from "./views-frame.js";
import { mainBlocks } from "./views-main.js";
import { bindHandlers } from "./actions.js";
import { byId } from "./binding.js";
import { commitView } from "./dom-patch.js";
import { holdRender, releaseHeld, setRenderer } from "./scheduler.js";

// While an input method or a dead key composes text, rebuilding the field breaks the
// composition; the render waits for its end.
let composing = false;

export function watchComposition(target) {
  target.addEventListener("compositionstart", () => (composing = true), true);
  target.addEventListener(
    "compositionend",
    () => {
      composing = false;
      if (releaseHeld()) render();
    },
    true,
  );
}

let shownView = "";

function currentView() {
  if (!uiState.settings?.connected) return "connect";
  return uiState.view === "settings" ? "settings" : "main";
}

// Each view's content as blocks; an unchanged block is left as it stands.
const BODIES = {
  connect: (state) => [["connect", renderConnect(state, connectForm)]],
  settings: (state) => [["settings", renderSettings(state)]],
  main: mainBlocks,
};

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
  releaseHeld();
  const view = currentView();
  // A pushed state must not pull the list back to the top; a new view starts at the top.
  const before = app.querySelector("main.content");
  const sameView = view === shownView;
  const scrollTop = before && sameView ? before.scrollTop : 0;
  shownView = view;
  const state = uiState;
  commitView(
    app,
    { header: () => renderHeader(state), body: () => BODIES[view](state), footer: () => renderFooter(state) },
    bindHandlers,
  );
  const after = app.querySelector("main.content");
  if (after && (after !== before || !sameView) && after.scrollTop !== scrollTop) after.scrollTop = scrollTop;
}

setRenderer(render);

export function tick() {
  const clock = byId("live-clock");
  if (clock && uiState.data?.running) setText(clock, formatClock(runningElapsed(uiState.data)));
  const pill = byId("today-total");
  if (pill && uiState.data) setText(pill, todayPillText(uiState.data));
}

function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}
