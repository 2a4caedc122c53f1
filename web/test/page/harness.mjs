// Shared pieces of the page tests: a static server on 127.0.0.1 that serves the built
// page under its security policy, and Debian's Chromium driven by playwright-core.
import { after, before } from "node:test";
import { createHash } from "node:crypto";
import { mkdtemp, mkdir, readFile, rm } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const webRoot = path.resolve(here, "../..");
// Read when a server starts, so that a benchmark can build the page first.
const distDir = () => process.env.OVIK_WEB_DIST_DIR || path.join(webRoot, "dist");
// Pictures for a person to look at; run by hand, under the default build's folder.
export const outputDir =
  process.env.OVIK_TEST_OUTPUT_DIR || path.join(webRoot, "../build/default/test-output/web");

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8" };

// The document's policy: the configured text with the script's hash added to script-src.
export async function pagePolicy() {
  const policy = await readFile(path.join(webRoot, "content-security-policy.txt"), "utf8");
  const script = await readFile(path.join(distDir(), "assets/index-Bo0hqbgY.js"));
  const hash = `'sha256-${createHash("sha256").update(script).digest("base64")}'`;
  return policy.replace(/script-src([^;]*);/, (_m, sources) => `script-src${sources} ${hash};`);
}

export async function startServer() {
  const policy = await pagePolicy();
  const server = createServer(async (req, res) => {
    let p = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
    if (p === "/" || p.includes("..")) p = "/index.html";
    let file = path.join(distDir(), p);
    let body;
    try {
      body = await readFile(file);
    } catch {
      file = path.join(distDir(), "index.html");
      body = await readFile(file);
    }
    const ext = path.extname(file);
    const headers = { "Content-Type": TYPES[ext] || "application/octet-stream", "Cache-Control": "no-store" };
    if (ext === ".html") headers["Content-Security-Policy"] = policy;
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, policy, close: () => new Promise((r) => server.close(r)) };
}

export async function launchBrowser() {
  const home = await mkdtemp(path.join(tmpdir(), "ovik-web-test-"));
  const profile = path.join(home, "profile");
  await mkdir(profile);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
    ],
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, "config"),
      XDG_CACHE_HOME: path.join(home, "cache"),
      XDG_DATA_HOME: path.join(home, "data"),
    },
    viewport: { width: 384, height: 580 },
    locale: "de-DE",
  });
  // Every page records what the policy refused and every uncaught error.
  await context.addInitScript(() => {
    window.__violations = [];
    window.__errors = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
    window.addEventListener("error", (e) => window.__errors.push(String(e.message)));
  });
  return {
    context,
    close: async () => {
      await context.close();
      await rm(home, { recursive: true, force: true });
    },
  };
}

// Opens the page; with `shell` set, a stand-in of the desktop shell's bridge is
// injected first, exactly as the shell's user script would be.
export async function openPage(context, url, { shell = null } = {}) {
  const page = await context.newPage();
  if (shell) {
    await page.addInitScript(standInBridge, shell);
    await page.addInitScript({ content: await shellBridgeScript() });
  }
  await page.goto(url);
  return page;
}

export async function screenshot(page, name) {
  await mkdir(outputDir, { recursive: true });
  const file = path.join(outputDir, name);
  await page.screenshot({ path: file });
  return file;
}

// As a user reaches a select and stays at it: it has the focus, and a project select its
// whole list once that has come in. `select` is a locator, or a selector on `page`.
export async function reach(page, select) {
  const target = typeof select === "string" ? page.locator(select).first() : select;
  await target.focus();
  const handle = await target.elementHandle();
  await page.waitForFunction((s) => s.querySelector("[data-ovik-selected]") === null, handle, { timeout: 60000 });
  await handle.dispose();
  return target;
}

// As a user chooses: the select is reached and the option chosen.
export async function choose(page, select, value) {
  await (await reach(page, select)).selectOption(value);
}

export async function policyTrouble(page) {
  return page.evaluate(() => ({ violations: window.__violations, errors: window.__errors }));
}

// The desktop shell's injected script, as the shell builds it (links not intercepted).
async function shellBridgeScript() {
  const file = new URL("../../../src/shell/gtk/bridge_script.js", import.meta.url);
  return (await readFile(file, "utf8")).replaceAll("__OVIK_OPENER__", "false");
}

// Runs inside the page: a fake native side that records every invoke and answers from
// `window.__shell.answers`, behind the message handler the shell's bridge script calls.
function standInBridge(config) {
  const shell = {
    calls: [],
    answers: config.answers || {},
    held: [],
    nextEventId: 100,
  };
  window.__shell = shell;

  // The native side: answers by command name. An answer may be
  // {reject: value}, {hold: true} (settled later through release), {shellRef: n} or
  // any JSON value.
  function native(cmd, args) {
    shell.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
    if (cmd === "plugin:event|listen") return Promise.resolve(shell.nextEventId++);
    if (cmd === "plugin:event|unlisten") return Promise.resolve(null);
    const answer = shell.answers[cmd];
    if (answer && answer.hold) {
      return new Promise((resolve, reject) => shell.held.push({ cmd, resolve, reject }));
    }
    if (answer && "reject" in answer) return Promise.reject(answer.reject);
    if (answer === undefined) return Promise.reject(`Command ${cmd} not found`);
    return Promise.resolve(JSON.parse(JSON.stringify(answer)));
  }
  shell.release = (cmd, value, rejected = false) => {
    const i = shell.held.findIndex((h) => h.cmd === cmd);
    const [h] = shell.held.splice(i, 1);
    if (rejected) h.reject(value);
    else h.resolve(value);
  };

  // The message handler the desktop shell registers; the shell's own bridge script
  // (added after this one) builds window.ovikBridge on top of it.
  window.webkit = {
    messageHandlers: {
      // the page drew its first frame after it was shown
      ovikDrawn: {
        postMessage() {
          shell.drawn = (shell.drawn ?? 0) + 1;
        },
      },
      ovik: {
        postMessage({ cmd, args }) {
          // {shellRef: n}: the shell's answer that refers to the event of serial n.
          return native(cmd, args).then(
            (value) => JSON.stringify(value?.shellRef !== undefined ? { ok: true, ref: value.shellRef } : { ok: true, value }),
            (error) => JSON.stringify({ ok: false, error }));
        },
      },
    },
  };
}

// One page server and one browser for the file's tests, there once `before` has run.
export function withBrowser() {
  const shared = { server: null, browser: null };
  before(async () => {
    shared.server = await startServer();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  return shared;
}
