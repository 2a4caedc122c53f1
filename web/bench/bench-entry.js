// The page's own script plus a handle for the benchmark to call render directly.
import "../src/main.js";
import { render, uiState } from "../src/state.js";
import { renderMain } from "../src/views-main.js";
import { bindHandlers } from "../src/actions.js";
import { groupProjects } from "../src/texts.js";

window.__ovikBench = { render, uiState, renderMain, bindHandlers, groupProjects };
