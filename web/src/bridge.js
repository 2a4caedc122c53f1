// The page's one road to the native core: the shell's bridge inside the desktop
// program, the preview backend in an ordinary browser.
import { applyEnvelope, render, renderIfHeldWhileHidden, tick, uiState, watchComposition } from "./state.js";
import { previewCall } from "./preview.js";

const bridge = () => window.ovikBridge;

export function shellCallback(fn, once = false) {
  return bridge().registerCallback(fn, once);
}

export function shellInvoke(command, args = {}, options) {
  return bridge().invoke(command, args, options);
}

export async function shellListen(event, handler, _options) {
  const handlerId = shellCallback(handler);
  const eventId = await shellInvoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: handlerId });
  return () => shellUnlisten(event, eventId);
}

export async function shellUnlisten(event, eventId) {
  window.ovikBridgeEvents.unregisterListener(event, eventId);
  await shellInvoke("plugin:event|unlisten", { event, eventId });
}

export const inShell =
  typeof window !== "undefined" && typeof window.ovikBridge === "object" && window.ovikBridge !== null;

function detectMac() {
  if (typeof navigator === "undefined") return false;
  const platform = navigator.platform || "";
  return /mac/i.test(platform !== "" ? platform : navigator.userAgent || "");
}
export const isMac = detectMac();

export function call(command, args = {}) {
  return inShell ? shellInvoke(command, args) : previewCall(command, args);
}

function errorText(reason) {
  if (typeof reason === "string") return reason;
  if (reason && reason.message) return String(reason.message);
  return String(reason);
}

export async function busyRun(action) {
  uiState.busy = true;
  uiState.error = null;
  render();
  try {
    const answer = await action();
    if (answer) applyEnvelope(answer);
  } catch (reason) {
    uiState.error = errorText(reason);
  }
  uiState.busy = false;
  uiState.oauthPending = false;
  render();
}

export async function boot() {
  watchComposition(document);
  applyEnvelope(await call("get_envelope"));
  if (inShell) {
    await shellListen("ovik:state", (event) => applyEnvelope(event?.payload));
    await shellListen("ovik:focus-composer", () => document.getElementById("composer-input")?.focus());
  }
  document.addEventListener("visibilitychange", followVisibility);
  followVisibility();
}

// A hidden page shows nothing and runs no timer; shown, it renders what it held back,
// ticks at once and then every second.
let ticker = null;

function followVisibility() {
  if (document.hidden) {
    clearInterval(ticker);
    ticker = null;
  } else if (ticker === null) {
    renderIfHeldWhileHidden();
    tick();
    ticker = setInterval(tick, 1000);
  }
}

export function onEscapeKey(event) {
  if (event.key === "Escape" && inShell) {
    // Used up here: a key the page leaves unhandled goes back to the toolkit, which by
    // then has hidden the window and swallows the next key instead.
    event.preventDefault();
    call("hide_popover").catch(() => {});
  }
}
