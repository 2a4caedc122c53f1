// The page's state: the one state object and what the connect view keeps besides it.
// Nothing here renders; the render loop (render.js) reads it.
import { DEFAULT_SERVER_URL, FALLBACK_VERSION } from "./config.js";

export const uiState = {
  settings: {
    server_url: DEFAULT_SERVER_URL,
    connected: false,
    lang: "de",
    theme: "dark",
    version: FALLBACK_VERSION,
    autostart: false,
  },
  data: null,
  error: null,
  view: "main",
  busy: false,
  oauthPending: false,
  composerText: "",
  selectedProjectId: null,
  signalProjects: new Map(),
  editingEntryId: null,
  editProjectId: null,
  editDescription: "",
  editDuration: "",
  confirmDeleteId: null,
  creatingProject: false,
  newProjectName: "",
  newProjectClientId: null,
  newProjectBillable: true,
  serverInput: DEFAULT_SERVER_URL,
  tokenInput: "",
};

// What the connect view shows that no property of uiState holds: whether the user opened
// the token section. It stays open across renders until the connect view is left.
export const connectForm = { tokenOpen: false };
