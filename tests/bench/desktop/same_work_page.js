// The same-work floor's script, in place of the program's own in its built page: the
// program's views build the view from the answer (an envelope's JSON text) at once, the
// select with its stand-in as the program renders it, and one innerHTML writes it. No
// bridge, no patching, no handlers: Enter in the composer asks the window for the
// running day, and the answer comes at once.
import { applyEnvelope } from "../../../web/src/envelope.js";
import { withOptionStandIns } from "../../../web/src/option-lists.js";
import { uiState } from "../../../web/src/state.js";
import { renderFooter, renderHeader } from "../../../web/src/views-frame.js";
import { mainBlocks } from "../../../web/src/views-main.js";

function show(text) {
  applyEnvelope(JSON.parse(text));
  const markup = withOptionStandIns(() => {
    const blocks = mainBlocks(uiState).map(([, block]) => block);
    return `${renderHeader(uiState)}<main class="content">${blocks.join("")}</main>${renderFooter(uiState)}`;
  });
  document.getElementById("app").innerHTML = markup;
  // as the program's render keeps the focus in the composer
  document.getElementById("composer-input").focus();
}

const ask = (what) => window.webkit.messageHandlers.floor.postMessage(what).then(show);

document.addEventListener("keydown", (event) => {
  if (event.key !== "Enter" || event.target.id !== "composer-input") return;
  event.preventDefault();
  ask("start");
});

// The window's SIGUSR2: the stopped day again.
window.reset = () => ask("stopped");
window.reset();
