// One long user session, driven step by step through the page as shipped (patching
// render) and through the whole-replace render it replaced; after every step both show
// the same markup, values, chosen options, focus and caret, and have sent the same commands.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { buildBoth } from "./reference-build.mjs";

const dist = await mkdtemp(path.join(tmpdir(), "ovik-sameness-"));
await buildBoth(dist);
process.env.OVIK_WEB_DIST_DIR = dist;
const { policyTrouble } = await import("./harness.mjs");
const { bigEnvelope, withBrowser, shellPage } = await import("./fixtures.mjs");

const session = withBrowser();
after(() => rm(dist, { recursive: true, force: true }));

// A start time that does not read as one keeps the clock and the pill still, so both
// pages show the same texts whenever their ticks run.
function state({ projects = 40, signals = 4, running = true } = {}) {
  const env = bigEnvelope({ projects, clients: 8, entries: 12, signals });
  env.state.projects[3].name = `<b>"Tricky" & 'Co'</b>`;
  env.state.projects[5].color = null;
  env.state.running = running ? { ...env.state.running, started_at: "not a time" } : null;
  for (const e of env.state.today_entries) e.started_at = "not a time";
  return env;
}

// What the user sees and where the keyboard is.
function snapshot() {
  const app = document.getElementById("app");
  const fields = [...app.querySelectorAll("input, select")].map((f) =>
    f.localName === "select" ? `${f.selectedIndex}:${f.value}` : `${f.value}|${f.checked}`,
  );
  const active = document.activeElement;
  return {
    markup: app.innerHTML,
    fields,
    root: [document.documentElement.getAttribute("data-theme"), document.documentElement.lang],
    focus: active?.id ?? "",
    caret: active && typeof active.selectionStart === "number" ? [active.selectionStart, active.selectionEnd] : null,
    commands: window.__shell.calls.map((c) => JSON.stringify(c)),
  };
}

function firstDifference(a, b) {
  let i = 0;
  while (i < a.length && a[i] === b[i]) i++;
  return `at ${i}: …${a.slice(Math.max(0, i - 80), i + 80)}… vs …${b.slice(Math.max(0, i - 80), i + 80)}…`;
}

test("the patching render shows what the whole-replace render shows, step by step", { timeout: 600000 }, async () => {
  const env = state();
  const answers = { start_timer: { hold: true }, accept_signal: { hold: true }, set_autostart: { hold: true }, connect_with_token: { hold: true } };
  const shipped = await shellPage(session.browser.context, session.server.url, env, answers);
  const reference = await shellPage(session.browser.context, `${session.server.url}reference.html`, env, answers);
  const pages = [shipped, reference];
  const both = (act) => Promise.all(pages.map((page) => act(page)));
  const emit = (payload) => both((page) => page.evaluate((p) => window.ovikBridgeEvents.emit("ovik:state", p), payload));
  const release = (cmd, value) =>
    both(async (page) => {
      await page.waitForFunction((c) => window.__shell.held.some((h) => h.cmd === c), cmd);
      await page.evaluate(([c, v]) => window.__shell.release(c, v), [cmd, value]);
    });
  const settle = () => both((page) => page.evaluate(() => new Promise((r) => setTimeout(r, 0))));

  let steps = 0;
  // `act` runs on each page in turn; a step of the outside world (`once`) runs once for both.
  const step = async (name, act, once = null) => {
    if (once) await once();
    else for (const page of pages) await act(page);
    await settle();
    const [mine, theirs] = await both((page) => page.evaluate(snapshot));
    for (const key of Object.keys(theirs)) {
      const a = JSON.stringify(mine[key]);
      const b = JSON.stringify(theirs[key]);
      assert.ok(a === b, `step "${name}", ${key} differs ${firstDifference(a, b)}`);
    }
    steps++;
  };
  const typeEach = async (name, text) => {
    for (const ch of text) await step(`${name}: ${ch}`, (page) => page.keyboard.type(ch));
  };

  await step("start", () => {});
  // the two pages do render differently: one keeps the field, the other replaces it
  await both((page) => page.evaluate(() => (document.getElementById("composer-input").__kept = true)));
  await step("pushed state at the start", null, () => emit(env));
  const kept = await both((page) => page.evaluate(() => document.getElementById("composer-input").__kept === true));
  assert.deepEqual(kept, [true, false]);
  await step("focus the composer", (page) => page.click("#composer-input"));
  await typeEach("type", "Fix @gam");
  await step("caret left", (page) => page.keyboard.press("ArrowLeft"));
  await step("caret home", (page) => page.keyboard.press("Home"));
  await typeEach("type at the start", "A ");
  await step("caret end", (page) => page.keyboard.press("End"));
  await step("pick an autocomplete item", (page) => page.locator("[data-pick-project]").nth(1).click());
  await typeEach("type on", "#tag x");
  await step("backspace", (page) => page.keyboard.press("Backspace"));
  await step("select a range", (page) => page.evaluate(() => document.getElementById("composer-input").setSelectionRange(2, 6)));
  await step("pushed state, unchanged", null, () => emit(env));
  await step("choose in the composer's select", (page) => page.selectOption("#composer-project", "7"));
  await step("pushed state, unchanged again", null, () => emit(env));

  const changed = state({ projects: 45, signals: 3 });
  changed.state.projects.reverse();
  changed.state.workspace = { id: 1, name: "Renamed" };
  await step("pushed state with other projects", null, () => emit(changed));
  await step("choose a suggestion's project", (page) => page.locator("[data-signal-project]").first().selectOption("12"));
  await step("pushed state keeps the suggestion's choice", null, () => emit(changed));
  await step("accept a suggestion (busy)", (page) => page.locator("[data-accept-signal]").first().click());
  await step("its answer arrives", null, () => release("accept_signal", env));
  await step("dismiss a suggestion", (page) => page.locator("[data-dismiss-signal]").last().click());

  await step("open an entry's edit form", (page) => page.locator(".entry-row [data-edit-entry]").nth(1).click());
  await typeEach("type a description", " ok");
  await step("choose the entry's project", (page) => page.selectOption("#edit-project", "9"));
  await step("change the duration", (page) => page.fill("#edit-duration", "2:15"));
  await step("pushed state with the form open", null, () => emit(env));
  await step("arm delete", (page) => page.click("#btn-delete-entry"));
  await step("cancel", (page) => page.click("#btn-cancel-edit"));
  await step("open the running entry's form", (page) => page.click('.running-card [data-edit-entry]'));
  await step("save it", (page) => page.locator('#edit-entry-form button[type="submit"]').click());
  await step("open another entry's form", (page) => page.locator(".entry-row [data-edit-entry]").first().click());
  await step("save with Enter", (page) => page.press("#edit-description", "Enter"));

  await step("open the new-project panel", (page) => page.click("#btn-toggle-new-project"));
  await typeEach("type its name", "Neu");
  await step("choose its client", (page) => page.selectOption("#new-project-client", "3"));
  await step("untick billable", (page) => page.uncheck("#new-project-billable"));
  await step("pushed state with the panel open", null, () => emit(changed));
  await step("blank name", (page) => page.fill("#new-project-name", "  "));
  await step("create refuses it", (page) => page.click("#btn-save-new-project"));
  await step("name again", (page) => page.fill("#new-project-name", "Neu"));
  await step("create", (page) => page.click("#btn-save-new-project"));

  await step("language", (page) => page.click("#btn-lang"));
  await step("theme", (page) => page.click("#btn-theme"));
  await step("start from the composer (busy)", (page) => page.press("#composer-input", "Enter"));
  await step("pushed state while busy", null, () => emit(changed));
  await step("the start's answer", null, () => release("start_timer", env));
  await step("focus a chip", (page) => page.locator("[data-quick-start]").nth(2).focus());
  await step("pushed state while a chip has the focus", null, () => emit(env));
  await step("quick start (busy)", (page) => page.locator("[data-quick-start]").first().click());
  await step("its answer", null, () => release("start_timer", state({ running: false })));
  await step("restart an entry", (page) => page.locator("[data-restart-project]").first().click());
  await step("its answer", null, () => release("start_timer", env));
  const failed = structuredClone(env);
  failed.error = "Dienst nicht erreichbar";
  await step("pushed state with an error", null, () => emit(failed));
  await step("stop", (page) => page.click("#btn-stop"));
  await step("settings", (page) => page.click("#btn-settings"));
  await step("autostart (busy)", (page) => page.click("#btn-autostart"));
  await step("its answer", null, () => release("set_autostart", { ...env, settings: { ...env.settings, autostart: true } }));
  await step("back", (page) => page.click("#btn-back"));
  await step("switch workspace", (page) => page.selectOption("#workspace-select", "2"));

  const disconnected = { settings: { ...env.settings, connected: false }, state: null, error: null };
  await step("disconnected by a pushed state", null, () => emit(disconnected));
  await step("focus the server field", (page) => page.click("#input-server"));
  await typeEach("type an address", "/x");
  await step("a preset", (page) => page.locator("[data-preset-url]").last().click());
  await step("open the token section", (page) => page.click("summary"));
  await step("focus the token field", (page) => page.click("#input-token"));
  await typeEach("type a token", "ovik_1");
  await step("connect with the token (busy)", (page) => page.click("#btn-token-login"));
  await step("connected", null, () => release("connect_with_token", env));
  await step("pushed state after connecting", null, () => emit(env));

  assert.ok(steps > 60);
  for (const page of pages) assert.deepEqual(await policyTrouble(page), { violations: [], errors: [] });
  await both((page) => page.close());
});
