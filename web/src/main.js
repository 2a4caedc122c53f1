// Entry of the page's script: the bridge and state modules are evaluated through the
// imports, then the Escape key is wired and the page boots.
import { boot, onEscapeKey } from "./bridge.js";
import "./state.js";
import "./preview.js";

window.addEventListener("keydown", onEscapeKey);
boot();
