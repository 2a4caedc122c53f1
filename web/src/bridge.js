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

export async function call(command, args = {}) {
  if (!inShell) return previewCall(command, args);
  const answer = await shellInvoke(command, args);
  // undefined: the answer was a state this page was sent but no longer knows; the newest
  // is asked for instead.
  return answer === undefined ? shellInvoke("get_envelope") : answer;
}

function errorText(reason) {
  if (typeof reason === "string") return reason;
  if (reason && reason.message) return String(reason.message);
  return String(reason);
}

// The message a browser sign-in ended with. It often ends while the popover is hidden
// (the browser has the focus): pushed states that say not connected do not clear it, it
// stays until the user starts something or another message takes its place. Connected
// after all (the grant was saved, the refresh after it failed), it goes.
let signInMessage = null;

// The object the state shown came from last: an event's payload or an answer.
let shownFrom = null;

export function applyPushedState(envelope) {
  const keep =
    signInMessage !== null &&
    uiState.error === signInMessage &&
    envelope &&
    !envelope.error &&
    envelope.settings?.connected !== true;
  if (!keep) signInMessage = null;
  shownFrom = envelope;
  applyEnvelope(keep ? { ...envelope, error: signInMessage } : envelope);
}

export async function busyRun(action) {
  const signIn = uiState.oauthPending;
  const shownBefore = shownFrom;
  signInMessage = null;
  uiState.busy = true;
  uiState.error = null;
  // The command goes out first: the busy view is rendered while it runs, not before.
  let pending;
  try {
    pending = action();
  } catch (reason) {
    pending = Promise.reject(reason);
  }
  requestRender();
  let failed = false;
  try {
    const answer = await pending;
    if (answer) {
      // One render for the answer and the end of the wait, not one each. An answer that
      // is the very state an event brought while the command ran is shown already: only
      // the wait ends.
      settle();
      if (answer === shownFrom && answer !== shownBefore) {
        requestRender();
      } else {
        shownFrom = answer;
        applyEnvelope(answer);
      }
      return;
    }
  } catch (reason) {
    uiState.error = errorText(reason);
    if (signIn) signInMessage = uiState.error;
    failed = true;
  }
  settle();
  requestRender();
  // The banner stands at the top of the list, which may be scrolled far down (a form that
  // closed there): the user must see why nothing changed.
  if (failed) globalThis.document?.querySelector(".error-banner")?.scrollIntoView({ block: "nearest" });
}

function settle() {
  uiState.busy = false;
  uiState.oauthPending = false;
}

// A key the page leaves unhandled goes back to the toolkit; one that gets there after the
// window hid makes it swallow the next key the user types, after the next show. So the keys
// that come just before a hide are used up here: Escape, which hides the popover, and a
// modifier alone, as the shortcut's Ctrl and Shift come before the toolkit takes its letter
// and hides the window. (Neither has an action of its own in the page.)
const MODIFIERS = new Set(["Control", "Shift", "Alt", "Meta", "AltGraph"]);

export function onEscapeKey(event) {
  if (!inShell) return;
  if (event.key === "Escape") {
    event.preventDefault();
    call("hide_popover").catch(() => {});
  } else if (MODIFIERS.has(event.key)) {
    event.preventDefault();
  }
}
