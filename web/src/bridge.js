// The page's one road to the native core: the shell's bridge inside the desktop
// program, the preview backend in an ordinary browser.
import { uiState } from "./state.js";
import { applyEnvelope } from "./envelope.js";
import { requestRender } from "./scheduler.js";
import { isMac } from "./platform.js";
import { previewCall } from "./preview.js";

export { isMac };

// The desktop shell injects its bridge object before the page's own scripts run.
export const inShell =
  typeof window !== "undefined" && typeof window.ovikBridge === "object" && window.ovikBridge !== null;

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
  requestRender();
  try {
    const answer = await action();
    if (answer) applyEnvelope(answer);
  } catch (reason) {
    uiState.error = errorText(reason);
  }
  uiState.busy = false;
  uiState.oauthPending = false;
  requestRender();
}

export function onEscapeKey(event) {
  if (event.key === "Escape" && inShell) {
    // Used up here: a key the page leaves unhandled goes back to the toolkit, which by
    // then has hidden the window and swallows the next key instead.
    event.preventDefault();
    call("hide_popover").catch(() => {});
  }
}
