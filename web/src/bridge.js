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

// The message a browser sign-in ended with. It often ends while the popover is hidden
// (the browser has the focus): pushed states do not clear it, it stays until the user
// starts something or another message takes its place.
let signInMessage = null;

function applyPushedState(envelope) {
  const keep = signInMessage !== null && uiState.error === signInMessage && envelope && !envelope.error;
  if (!keep) signInMessage = null;
  applyEnvelope(keep ? { ...envelope, error: signInMessage } : envelope);
}

export async function busyRun(action) {
  const signIn = uiState.oauthPending;
  signInMessage = null;
  uiState.busy = true;
  uiState.error = null;
  render();
  try {
    const answer = await action();
    if (answer) applyEnvelope(answer);
  } catch (reason) {
    uiState.error = errorText(reason);
    if (signIn) signInMessage = uiState.error;
  }
  uiState.busy = false;
  uiState.oauthPending = false;
  render();
}

export async function boot() {
  watchComposition(document);
  applyEnvelope(await call("get_envelope"));
  if (inShell) {
    await shellListen("ovik:state", (event) => applyPushedState(event?.payload));
    await shellListen("ovik:focus-composer", () => document.getElementById("composer-input")?.focus());
  }
  document.addEventListener("visibilitychange", followVisibility);
  // Sent by the shell just before it shows the hidden page.
  window.addEventListener("ovik:showing", () => {
    renderIfHeldWhileHidden(true);
    tick();
  });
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
    call("hide_popover").catch(() => {});
  }
}
