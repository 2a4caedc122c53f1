// Fixed values shared by the page's modules. Kept free of imports so that every
// module can read them while the others are still being evaluated.

// Must stay equal to the core's DEFAULT_SERVER_URL.
export const DEFAULT_SERVER_URL = "https://app.ovik.io";
// Second server preset of the connect view: a service running on the developer's machine.
export const LOCAL_SERVER_URL = "http://ovik.test";
// Shown until an envelope carries the program's own version.
export const FALLBACK_VERSION = "0.3.0";
// Dot colour of a project or entry without a colour of its own.
export const DEFAULT_DOT_COLOR = "#11837a";

export function hostOf(url) {
  try {
    return new URL(url).hostname;
  } catch {
    return String(url ?? "");
  }
}
