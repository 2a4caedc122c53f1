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
const { choose, policyTrouble, reach } = await import("./harness.mjs");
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

// What the user sees and where the keyboard is; `focusRecord` is the record of the focused
// control, `chosenRecord` the one it had when it got the focus. A project select of the
// shipped page holds only its shown option unless the user is at it: its whole list is
// compared once it has one, except while the user is at it (it keeps the rows it shows
// then, where the whole replace gives the select new ones).
function snapshot() {
  const app = document.getElementById("app");
  const copy = app.cloneNode(true);
  for (const select of copy.querySelectorAll("select")) select.replaceChildren();
  const fields = [...app.querySelectorAll("input")].map((f) => `${f.value}|${f.checked}`);
  const selects = [...app.querySelectorAll("select")].map((s) => ({
    value: s.value,
    shown: s.selectedOptions[0]?.textContent ?? null,
    whole: s.querySelector("[data-ovik-selected]") === null,
    index: s.selectedIndex,
    options: s.innerHTML,
    inUse: s === document.activeElement,
  }));
  const active = document.activeElement;
  const focused = active && active !== document.body ? active : null;
  return {
    markup: copy.innerHTML,
    fields,
    selects,
    root: [document.documentElement.getAttribute("data-theme"), document.documentElement.lang],
    focus: active?.id ?? "",
    focusRecord: focused ? window.__recordOf(focused) : null,
    chosenRecord: focused ? window.__chosenRecord : null,
    caret: active && typeof active.selectionStart === "number" ? [active.selectionStart, active.selectionEnd] : null,
    commands: window.__shell.calls.map((c) => JSON.stringify(c)),
  };
}

async function reachSelects(page) {
  const selects = page.locator("select.select");
  for (let i = 0; i < (await selects.count()); i++) await reach(page, selects.nth(i));
}

function firstDifference(a, b) {
  let i = 0;
  while (i < a.length && a[i] === b[i]) i++;
  return `at ${i}: …${a.slice(Math.max(0, i - 80), i + 80)}… vs …${b.slice(Math.max(0, i - 80), i + 80)}…`;
}

// The page as shipped and the whole-replace page side by side, driven alike. After each
// step both show the same and have sent the same commands. The focus may differ in one
// way only: the whole replace drops the focus of a control without an id, where the
// shipped page may keep it on the very record the user had focused.
async function pairOfPages(env, answers) {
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
  // The record a key on a control acts on is in its data attributes; it is noted as the
  // control gets the focus.
  await both((page) =>
    page.evaluate(() => {
      window.__recordOf = (element) =>
        [...element.attributes].filter((a) => a.name.startsWith("data-")).map((a) => `${a.name}=${a.value}`).join(" ");
      document.addEventListener("focusin", (e) => (window.__chosenRecord = window.__recordOf(e.target)), true);
    }),
  );

  let steps = 0;
  // `act` runs on each page in turn; a step of the outside world (`once`) runs once for both.
  const step = async (name, act, once = null) => {
    if (once) await once();
    else for (const page of pages) await act(page);
    await settle();
    const [mine, theirs] = await both((page) => page.evaluate(snapshot));
    if (mine.focusRecord !== theirs.focusRecord) {
      assert.ok(
        theirs.focusRecord === null && mine.focusRecord === mine.chosenRecord,
        `step "${name}": the focus is on ${JSON.stringify(mine.focusRecord)}, the user chose ${JSON.stringify(mine.chosenRecord)}`,
      );
      theirs.focusRecord = mine.focusRecord;
    }
    delete mine.chosenRecord;
    delete theirs.chosenRecord;
    assert.equal(mine.selects.length, theirs.selects.length, `step "${name}": selects`);
    mine.selects.forEach((select, i) => {
      const { index, options, shown } = theirs.selects[i];
      if (!select.whole) Object.assign(select, { whole: true, index, options });
      else if (select.inUse) Object.assign(select, { index, options, shown });
    });
    for (const select of [...mine.selects, ...theirs.selects]) delete select.inUse;
    for (const key of Object.keys(theirs)) {
      const a = JSON.stringify(mine[key]);
      const b = JSON.stringify(theirs[key]);
      assert.ok(a === b, `step "${name}", ${key} differs ${firstDifference(a, b)}`);
    }
    steps++;
  };
  const close = async () => {
    for (const page of pages) assert.deepEqual(await policyTrouble(page), { violations: [], errors: [] });
    await both((page) => page.close());
  };
  return { pages, both, emit, release, step, close, steps: () => steps };
}

test("the patching render shows what the whole-replace render shows, step by step", { timeout: 600000 }, async () => {
  const env = state();
  const answers = { start_timer: { hold: true }, accept_signal: { hold: true }, set_autostart: { hold: true }, connect_with_token: { hold: true } };
  const { both, emit, release, step, close, steps } = await pairOfPages(env, answers);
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
  await step("reach every project select", reachSelects);
  await step("choose in the composer's select", (page) => choose(page, "#composer-project", "7"));
  await step("pushed state, unchanged again", null, () => emit(env));

  const changed = state({ projects: 45, signals: 3 });
  changed.state.projects.reverse();
  changed.state.workspace = { id: 1, name: "Renamed" };
  await step("pushed state with other projects", null, () => emit(changed));
  await step("reach every project select again", reachSelects);
  // the lists the user opened follow a renamed project, also where nothing else changed
  const renamed = structuredClone(changed);
  renamed.state.projects.find((p) => p.id === 30).name = "Umbenannt";
  await step("pushed state with a project renamed", null, () => emit(renamed));
  await step("pushed state with it renamed back", null, () => emit(changed));
  // the composer's own project renamed while the user is at its select; picked again, left
  const chosenRenamed = structuredClone(changed);
  chosenRenamed.state.projects.find((p) => p.id === 7).name = "Sieben neu";
  await step("focus the composer's select", (page) => reach(page, "#composer-project"));
  await step("pushed state renaming its project", null, () => emit(chosenRenamed));
  await step("choose its project again", (page) => choose(page, "#composer-project", "7"));
  await step("leave the composer's select", (page) => page.focus("#btn-refresh"));
  await step("pushed state, unchanged after the rename", null, () => emit(chosenRenamed));
  await step("choose a suggestion's project", (page) => choose(page, "[data-signal-project]", "12"));
  await step("pushed state keeps the suggestion's choice", null, () => emit(changed));
  await step("accept a suggestion (busy)", (page) => page.locator("[data-accept-signal]").first().click());
  await step("its answer arrives", null, () => release("accept_signal", env));
  await step("dismiss a suggestion", (page) => page.locator("[data-dismiss-signal]").last().click());

  await step("open an entry's edit form", (page) => page.locator(".entry-row [data-edit-entry]").nth(1).click());
  await typeEach("type a description", " ok");
  await step("choose the entry's project", (page) => choose(page, "#edit-project", "9"));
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

  assert.ok(steps() > 60);
  await close();
});

// A small day whose lists the cases below reorder.
function day({ projects = [1, 2, 3, 4, 5, 6, 7, 8], signals = [], entries = [], running = false } = {}) {
  const env = bigEnvelope({ projects: 8, clients: 3, entries: 0, signals: 0 });
  const byId = new Map(env.state.projects.map((p) => [p.id, p]));
  env.state.projects = projects.map((id) => byId.get(id));
  env.state.pending_signals = signals.map((id) => ({
    signal_id: id, source: "git_commit", source_label: "Git", title: `Signal ${id}`, description: null,
    started_at: "not a time", ended_at: "not a time", duration_seconds: 1800 + id, suggested_project_id: 2, suggested_project_name: null,
  }));
  const entry = (id, isRunning = false) => {
    const p = byId.get((id % 8) + 1);
    return {
      id, project_id: p.id, project_name: p.name, project_color: p.color, client_name: p.client_name, description: `Entry ${id}`,
      started_at: "not a time", ended_at: null, is_running: isRunning, duration_seconds: 1800, tags: [], can_edit: true,
    };
  };
  env.state.today_entries = entries.map((id) => entry(id));
  env.state.running = running ? entry(running, true) : null;
  return env;
}

// A key on a control without an id acts on the record the user focused, or on nothing:
// a pushed state that moves the rows must not hand the focus to a neighbour's control.
test("a key acts on the record whose control has the focus, or on nothing", { timeout: 600000 }, async () => {
  const cases = [
    {
      name: "dismiss of signal 502, signal 501 gone",
      before: day({ signals: [501, 502, 503] }), focus: '[data-dismiss-signal="502"]',
      after: day({ signals: [502, 503] }), key: "Space",
    },
    {
      name: "accept of signal 502, signal 499 on top",
      before: day({ signals: [501, 502, 503] }), focus: '[data-accept-signal="502"]',
      after: day({ signals: [499, 501, 502, 503] }), key: "Enter",
    },
    {
      name: "restart of entry 102, entry 100 on top",
      before: day({ entries: [101, 102, 103] }), focus: '[data-restart-desc="Entry 102"]',
      after: day({ entries: [100, 101, 102, 103] }), key: "Enter",
    },
    {
      name: "quick start of project 3, projects reordered",
      before: day(), focus: '[data-quick-start="3"]',
      after: day({ projects: [6, 5, 4, 3, 2, 1, 7, 8] }), key: "Enter",
    },
    {
      name: "the signal's select, signal 501 gone",
      before: day({ signals: [501, 502, 503] }), focus: '[data-signal-project="502"]',
      after: day({ signals: [502, 503] }), key: "ArrowDown",
    },
  ];
  for (const c of cases) {
    const pair = await pairOfPages(c.before, {});
    await pair.step(`${c.name}: focus`, (page) => page.focus(c.focus));
    await pair.step(`${c.name}: pushed state`, null, () => pair.emit(c.after));
    await pair.step(`${c.name}: ${c.key}`, (page) => page.keyboard.press(c.key));
    await pair.close();
  }

  // Enter on an entry's restart while a timer runs; the answer lists the stopped entry first.
  const pair = await pairOfPages(day({ entries: [101, 102], running: 5000 }), { start_timer: { hold: true } });
  await pair.step("focus the restart of entry 101", (page) => page.focus('[data-restart-desc="Entry 101"]'));
  await pair.step("Enter restarts it", (page) => page.keyboard.press("Enter"));
  await pair.step("the answer", null, () => pair.release("start_timer", day({ entries: [5000, 101, 102], running: 5001 })));
  await pair.step("Enter again", (page) => page.keyboard.press("Enter"));
  await pair.close();
});

// A project select of the shipped page shows, closed, what the whole list shows, and
// holds the whole list once reached: a listed choice, one not listed, none (the first
// project in the service's order), an id two projects share, a running project that is
// not listed, and an edit form whose entry's project is not listed.
test("a project select shows what its whole list shows, before and after it is reached", { timeout: 600000 }, async () => {
  const env = day({ signals: [1, 2, 3, 4], entries: [101], running: 5000 });
  const presets = [5, 999, null, 3];
  env.state.pending_signals.forEach((signal, i) => (signal.suggested_project_id = presets[i]));
  env.state.projects.push({ ...env.state.projects[2], name: "Zweites Projekt 3" });
  env.state.running.project_id = 99;
  env.state.today_entries[0] = { ...env.state.today_entries[0], project_id: 98, project_name: "Archiv" };
  const pair = await pairOfPages(env, {});
  await pair.step("open the form of an entry whose project is not listed", (page) => page.click('[data-edit-entry="101"]'));
  await pair.step("closed", () => {});
  await pair.step("reached", reachSelects);
  await pair.close();
});
