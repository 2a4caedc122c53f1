// Entry of the page's script: the render loop installs itself, the Escape key is wired
// and the page boots.
import { applyPushedState, call, inShell, onEscapeKey, shellListen } from "./bridge.js";
import { applyEnvelope } from "./envelope.js";
import { renderIfHeldWhileHidden, tick, watchComposition } from "./render.js";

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

window.addEventListener("keydown", onEscapeKey);
boot();
