// The page inside a stand-in of the desktop shell's bridge: start-up, events, Escape,
// the exact argument objects of every command, the busy flag and rejection texts.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { choose, launchBrowser, openPage, policyTrouble, reach, startServer } from "./harness.mjs";

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const NASTY = `<img src=x onerror="window.__pwned=1"> & "quoted" 'single'`;

function envelope({ connected = true, lang = "de", projects, running = "default" } = {}) {
  const list = projects ?? [
    { id: 11, name: "Web Shop", code: "WS", color: "#ff0000", client_id: 1, client_name: "Harbour", is_billable: true },
    { id: 12, name: NASTY, code: null, color: null, client_id: 2, client_name: NASTY, is_billable: false },
  ];
  const now = Date.now();
  return {
    settings: { server_url: "https://ovik.example", connected, lang, theme: "dark", version: "0.4.0", autostart: false },
    state: {
      server_time: new Date(now).toISOString(),
      user: { id: 5, name: NASTY, email: "u@example.com", timezone: "UTC" },
      workspace: { id: 1, name: NASTY },
      workspaces: [{ id: 1, name: NASTY }, { id: 2, name: "Zwei" }],
      can_create_projects: true,
      clients: [{ id: 1, name: "Harbour", color: null }, { id: 2, name: NASTY, color: null }],
      running:
        running === "default"
          ? {
              id: 70, project_id: 11, project_name: "Web Shop", project_color: "#ff0000", client_name: "Harbour",
              description: NASTY, started_at: new Date(now - 60000).toISOString(), ended_at: null, is_running: true,
              duration_seconds: 60, tags: [], can_edit: true,
            }
          : running,
      today_total_seconds: 3600,
      today_entries: [
        {
          id: 71, project_id: 12, project_name: NASTY, project_color: null, client_name: NASTY, description: NASTY,
          started_at: new Date(now - 9000000).toISOString(), ended_at: new Date(now - 8000000).toISOString(),
          is_running: false, duration_seconds: 5400, tags: ["x"], can_edit: true,
        },
        {
          id: 72, project_id: 11, project_name: "Web Shop", project_color: "#ff0000", client_name: "Harbour", description: null,
          started_at: new Date(now - 7000000).toISOString(), ended_at: new Date(now - 6000000).toISOString(),
          is_running: false, duration_seconds: 600, tags: [], can_edit: false,
        },
      ],
      pending_signals: [
        {
          signal_id: 31, source: "calendar", source_label: NASTY, title: NASTY, description: null,
          started_at: "2026-01-01T10:00:00Z", ended_at: "2026-01-01T11:00:00Z", duration_seconds: 3600,
          suggested_project_id: null, suggested_project_name: null,
        },
      ],
      projects: list,
    },
    error: null,
  };
}

const ALL_COMMANDS = [
  "refresh_state", "switch_workspace", "create_project", "start_timer", "stop_timer", "update_entry",
  "delete_entry", "accept_signal", "dismiss_signal", "set_autostart", "disconnect", "oauth_login",
  "connect_with_token",
];

async function shellPage(env = envelope(), extra = {}) {
  const answers = { get_envelope: env, hide_popover: null, open_web_app: null, save_preferences: env.settings };
  for (const name of ALL_COMMANDS) answers[name] = env;
  answers.create_project = { envelope: env, project_id: 12 };
  Object.assign(answers, extra);
  const page = await openPage(browser.context, server.url, { shell: { answers } });
  await page.waitForFunction(() => window.__shell.calls.length >= 1);
  await settle(page);
  await settle(page);
  return page;
}

const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
const calls = (page) => page.evaluate(() => window.__shell.calls);
const lastCall = async (page) => (await calls(page)).at(-1);
const clearCalls = (page) => page.evaluate(() => (window.__shell.calls.length = 0));
const focusedId = (page) => page.evaluate(() => document.activeElement?.id ?? "");
const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.ovikBridgeEvents.emit(e, p), [event, payload]);

test("boot asks for the envelope, subscribes to both events and follows them", async () => {
  const page = await shellPage();
  const [first, listenState, listenFocus, ...rest] = await calls(page);
  assert.deepEqual(first, { cmd: "get_envelope", args: {} });
  assert.equal(listenState.cmd, "plugin:event|listen");
  assert.equal(
    JSON.stringify(listenState.args),
    JSON.stringify({ event: "ovik:state", target: { kind: "Any" }, handler: listenState.args.handler }),
  );
  assert.equal(
    JSON.stringify(listenFocus.args),
    JSON.stringify({ event: "ovik:focus-composer", target: { kind: "Any" }, handler: listenFocus.args.handler }),
  );
  assert.ok(Number.isInteger(listenState.args.handler) && Number.isInteger(listenFocus.args.handler));
  assert.notEqual(listenState.args.handler, listenFocus.args.handler);
  assert.deepEqual(rest, []);

  // "ovik:state" payloads are applied; a null payload changes nothing
  const next = envelope({ lang: "en" });
  next.state.workspaces = [{ id: 1, name: "Renamed" }];
  next.state.workspace = { id: 1, name: "Renamed" };
  await emit(page, "ovik:state", next);
  assert.equal(await page.locator(".brand-title").textContent(), "Renamed");
  assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
  await emit(page, "ovik:state", null);
  assert.equal(await page.locator(".brand-title").textContent(), "Renamed");

  // a render while text is selected in the composer keeps the focus, the range collapsed to its start
  await page.click("#composer-input");
  await page.keyboard.type("abcdef");
  await page.evaluate(() => document.getElementById("composer-input").setSelectionRange(2, 5));
  await emit(page, "ovik:state", next);
  assert.deepEqual(
    await page.evaluate(() => {
      const input = document.activeElement;
      return [input.id, input.value, input.selectionStart, input.selectionEnd];
    }),
    ["composer-input", "abcdef", 2, 2],
  );

  // "ovik:focus-composer" focuses the composer even when another field has the focus
  await page.click("#btn-toggle-new-project");
  assert.equal(await focusedId(page), "new-project-name");
  await emit(page, "ovik:focus-composer", null);
  assert.equal(await focusedId(page), "composer-input");

  // ... and does nothing on the settings view
  await page.click("#btn-settings");
  await page.click("#btn-back");
  await page.click("#btn-settings");
  await emit(page, "ovik:focus-composer", null);
  assert.equal(await focusedId(page), "btn-settings");
  await page.click("#btn-back");

  // Escape hides the popover, also from inside a text field, and nothing else happens
  await clearCalls(page);
  await page.click("#composer-input");
  await page.keyboard.type("x");
  await page.keyboard.press("Escape");
  await page.keyboard.press("Escape");
  await settle(page);
  assert.deepEqual(await calls(page), [
    { cmd: "hide_popover", args: {} },
    { cmd: "hide_popover", args: {} },
  ]);
  assert.equal(await page.inputValue("#composer-input"), "abcdefx");
  assert.deepEqual(await policyTrouble(page), { violations: [], errors: [] });
  await page.close();
});

test("a failed first envelope leaves the page empty and subscribes to nothing", async () => {
  const page = await shellPage(envelope(), { get_envelope: { reject: "bridge down" } });
  await settle(page);
  assert.equal(await page.evaluate(() => document.getElementById("app").innerHTML), "");
  assert.deepEqual((await calls(page)).map((c) => c.cmd), ["get_envelope"]);
  await page.keyboard.press("Escape");
  await settle(page);
  assert.equal((await lastCall(page)).cmd, "hide_popover");
  await page.close();
});

test("every control sends its command with the exact argument object", async () => {
  const page = await shellPage();
  const cases = [
    ["chip", async () => page.click('[data-quick-start="11"]'), "start_timer", { projectId: 11, description: "", tags: [] }],
    [
      "composer with @project and tags",
      async () => {
        await page.click("#composer-input");
        await page.keyboard.type("Fix @ws #a #a #42 done");
        await page.keyboard.press("Enter");
      },
      "start_timer",
      { projectId: 11, description: "Fix #42 done", tags: ["a"] },
    ],
    ["restart", async () => page.click('[data-restart-project="12"]'), "start_timer", { projectId: 12, description: NASTY, tags: [] }],
    ["restart without description", async () => page.click('[data-restart-project="11"]'), "start_timer", { projectId: 11, description: "", tags: [] }],
    [
      "accept with the select's project",
      async () => {
        await choose(page, "[data-signal-project]", "12");
        await page.click("[data-accept-signal]");
      },
      "accept_signal",
      { signalId: 31, projectId: 12 },
    ],
    ["dismiss", async () => page.click("[data-dismiss-signal]"), "dismiss_signal", { signalId: 31 }],
    ["stop", async () => page.click("#btn-stop"), "stop_timer", {}],
    ["refresh", async () => page.click("#btn-refresh"), "refresh_state", {}],
    [
      "save a finished entry with an emptied duration",
      async () => {
        await page.click('.entry-row [data-edit-entry="71"]');
        await page.fill("#edit-duration", "");
        await page.fill("#edit-description", "");
        await page.keyboard.press("Enter");
      },
      "update_entry",
      { entryId: 71, projectId: 12, description: "", duration: null },
    ],
    [
      "save a finished entry with its prefilled duration",
      async () => {
        await page.click('.entry-row [data-edit-entry="71"]');
        await choose(page, "#edit-project", "11");
        await page.click('#edit-entry-form button[type="submit"]');
      },
      "update_entry",
      { entryId: 71, projectId: 11, description: NASTY, duration: "1:30" },
    ],
    [
      "save the running entry",
      async () => {
        await page.click('.running-card [data-edit-entry="70"]');
        await page.click('#edit-entry-form button[type="submit"]');
      },
      "update_entry",
      { entryId: 70, projectId: 11, description: NASTY, duration: null },
    ],
    [
      "delete after arming",
      async () => {
        await page.click('.entry-row [data-edit-entry="71"]');
        await page.click("#btn-delete-entry");
        await page.click("#btn-delete-entry");
      },
      "delete_entry",
      { entryId: 71 },
    ],
    [
      "create a project",
      async () => {
        await page.click("#btn-toggle-new-project");
        await page.keyboard.type("  Neu  ");
        await page.selectOption("#new-project-client", "2");
        await page.uncheck("#new-project-billable");
        await page.click("#btn-save-new-project");
      },
      "create_project",
      { name: "Neu", clientId: 2, isBillable: false },
    ],
    ["switch workspace", async () => page.selectOption("#workspace-select", "2"), "switch_workspace", { workspaceId: 2 }],
    ["language", async () => page.click("#btn-lang"), "save_preferences", { lang: "en" }],
    ["theme", async () => page.click("#btn-theme"), "save_preferences", { theme: "light" }],
    ["open web", async () => page.click("#btn-open-web"), "open_web_app", { path: "/" }],
    [
      "autostart",
      async () => {
        await page.click("#btn-settings");
        await page.click("#btn-autostart");
      },
      "set_autostart",
      { enabled: true },
    ],
    ["disconnect", async () => page.click("#btn-disconnect"), "disconnect", {}],
  ];
  for (const [name, act, cmd, args] of cases) {
    await clearCalls(page);
    await act();
    await settle(page);
    assert.deepEqual(await calls(page), [{ cmd, args }], name);
    // key order matters to nobody but is part of the contract
    assert.equal(JSON.stringify((await calls(page))[0].args), JSON.stringify(args), name);
  }
  await page.close();

  const connect = await shellPage(envelope({ connected: false }));
  await connect.fill("#input-server", "https://mine.example/");
  await connect.click("#btn-oauth-login");
  await settle(connect);
  assert.deepEqual(await lastCall(connect), { cmd: "oauth_login", args: { serverUrl: "https://mine.example/" } });
  await connect.fill("#input-server", "https://x.example");
  await connect.click(".divider-details summary");
  await connect.fill("#input-token", "ovik_abc");
  await connect.click("#btn-token-login");
  await settle(connect);
  assert.deepEqual(await lastCall(connect), {
    cmd: "connect_with_token",
    args: { serverUrl: "https://x.example", token: "ovik_abc" },
  });
  await connect.close();
});

// Ids and classes of the controls that must be disabled while a command runs, and of
// those that must stay usable.
const DISABLED_MAIN = [
  "#workspace-select", "#btn-stop", '#composer-form button[type="submit"]', ".chip", "[data-accept-signal]",
  "[data-dismiss-signal]", "#btn-cancel-new-project", "#btn-save-new-project", "#btn-delete-entry",
  "#btn-cancel-edit", '#edit-entry-form button[type="submit"]',
];
const ENABLED_MAIN = [
  "#btn-refresh", "#btn-settings", "#btn-lang", "#btn-theme", "#btn-open-web", "#btn-toggle-new-project",
  "[data-edit-entry]", "[data-restart-project]", ".autocomplete-item", "#composer-input", "#composer-project",
  "#new-project-name", "#new-project-client", "#new-project-billable", "#edit-project", "#edit-description",
  "#edit-duration", "[data-signal-project]",
];

async function disabledStates(page, selectors) {
  return page.evaluate((list) => {
    const out = {};
    for (const s of list) {
      const found = [...document.querySelectorAll(s)];
      out[s] = found.length === 0 ? "missing" : found.every((e) => e.disabled) ? "disabled" : found.some((e) => e.disabled) ? "mixed" : "enabled";
    }
    return out;
  }, selectors);
}
const all = (selectors, state) => Object.fromEntries(selectors.map((s) => [s, state]));

test("the busy flag disables exactly the command buttons, and lets the rest work", async () => {
  const page = await shellPage(envelope(), { start_timer: { hold: true }, refresh_state: { hold: true } });
  await page.click('.entry-row [data-edit-entry="71"]');
  await page.click("#btn-toggle-new-project");
  await page.click("#composer-input");
  await page.keyboard.type("@we");
  assert.deepEqual(await disabledStates(page, DISABLED_MAIN), all(DISABLED_MAIN, "enabled"));

  await page.click('.chip[data-quick-start="11"]');
  await settle(page);
  assert.deepEqual(await disabledStates(page, DISABLED_MAIN), all(DISABLED_MAIN, "disabled"));
  assert.deepEqual(await disabledStates(page, ENABLED_MAIN), all(ENABLED_MAIN, "enabled"));

  // Enter in the composer starts nothing while busy; a refresh still goes out
  await page.click("#composer-input");
  await page.keyboard.press("Enter");
  await page.click("#btn-refresh");
  await settle(page);
  assert.deepEqual((await calls(page)).slice(3).map((c) => c.cmd), ["start_timer", "refresh_state"]);

  // the first command to end clears the flag for both
  await page.evaluate(() => window.__shell.release("refresh_state", null));
  await settle(page);
  assert.deepEqual(await disabledStates(page, DISABLED_MAIN), all(DISABLED_MAIN, "enabled"));
  await page.evaluate(() => window.__shell.release("start_timer", "Timer konnte nicht gestartet werden: kaputt", true));
  await settle(page);
  assert.equal(await page.locator(".error-banner").textContent(), "Timer konnte nicht gestartet werden: kaputt");
  await page.close();

  const settings = await shellPage(envelope(), { set_autostart: { hold: true } });
  await settings.click("#btn-settings");
  await settings.click("#btn-autostart");
  await settle(settings);
  assert.deepEqual(await disabledStates(settings, ["#btn-autostart", "#btn-disconnect", "#btn-back", "#workspace-select"]), {
    "#btn-autostart": "disabled",
    "#btn-disconnect": "disabled",
    "#btn-back": "enabled",
    "#workspace-select": "disabled",
  });
  await settings.evaluate(() => window.__shell.release("set_autostart", { reject: 1 }, true));
  await settle(settings);
  assert.equal(await settings.locator(".error-banner").count(), 0, "the settings view has no banner");
  await settings.click("#btn-back");
  assert.equal(await settings.locator(".error-banner").textContent(), "[object Object]");
  await settings.close();

  const connect = await shellPage(envelope({ connected: false }), { oauth_login: { hold: true } });
  await connect.click("#btn-oauth-login");
  await settle(connect);
  assert.equal(await connect.locator("#btn-oauth-login").textContent(), "Warte auf Freigabe im Browser…");
  assert.deepEqual(await disabledStates(connect, ["#btn-oauth-login", "#btn-token-login", "[data-preset-url]", "#input-server"]), {
    "#btn-oauth-login": "disabled",
    "#btn-token-login": "disabled",
    "[data-preset-url]": "enabled",
    "#input-server": "enabled",
  });
  await connect.evaluate(() => window.__shell.release("oauth_login", "Anmeldung abgebrochen (access_denied)", true));
  await settle(connect);
  assert.equal(await connect.locator("#btn-oauth-login").textContent(), "Mit Ovik im Browser anmelden →");
  assert.equal(await connect.locator(".error-banner").textContent(), "Anmeldung abgebrochen (access_denied)");
  await connect.close();
});

// The shell numbers its events; an answer equal to the state it has just pushed refers
// to that event instead of carrying the day again. A newer state may come between the
// answer's sending and its settling (WebKit runs an event sent right after the answer
// before the answer's continuation): the page ends on the newest state either way.
test("an answer that refers to a pushed state never puts it over a newer one; an older state sent later is dropped", async () => {
  const stopped = envelope({ running: null });
  const orders = [
    { name: "the newer state before the answer", first: "event" },
    { name: "the newer state right behind the answer", first: "answer" },
  ];
  for (const { name, first } of orders) {
    const page = await shellPage(stopped, { start_timer: { hold: true } });
    const shown = () => page.evaluate(() => ({
      running: document.querySelector(".running-card .running-project")?.textContent ?? null,
      busy: document.querySelector("#composer-form [type=submit]")?.disabled ?? null,
    }));
    const pushed = (env, serial) =>
      page.evaluate(([e, n]) => window.ovikBridgeEvents.emit("ovik:state", e, n), [env, serial]);
    await page.click("#composer-input");
    await page.keyboard.type("Running");
    await page.keyboard.press("Enter");
    await settle(page);
    await pushed(envelope(), 8);
    await page.evaluate(([e, f]) => {
      if (f === "event") window.ovikBridgeEvents.emit("ovik:state", e, 9);
      window.__shell.release("start_timer", { shellRef: 8 });
      if (f === "answer") window.ovikBridgeEvents.emit("ovik:state", e, 9);
    }, [stopped, first]);
    await settle(page);
    assert.deepEqual(await shown(), { running: null, busy: false }, name);

    await pushed(envelope(), 7);
    assert.deepEqual(await shown(), { running: null, busy: false }, name);
    await pushed(envelope(), 10);
    assert.deepEqual(await shown(), { running: "Web Shop", busy: false }, name);
    assert.deepEqual(await policyTrouble(page), { violations: [], errors: [] });
    await page.close();
  }
});

// An answer may refer to an event the page no longer knows: the page asks for the current
// state instead, and the command that succeeded shows no error.
test("an answer that refers to an unknown event brings the current state, no error", async () => {
  const cases = [
    { name: "a known event", ref: 8, asked: false },
    { name: "an unknown event", ref: 3, asked: true },
  ];
  for (const { name, ref, asked } of cases) {
    const page = await shellPage(envelope({ running: null }), { stop_timer: { hold: true } });
    await page.evaluate((e) => window.ovikBridgeEvents.emit("ovik:state", e, 8), envelope());
    await clearCalls(page);
    await page.click("#btn-stop");
    await settle(page);
    await page.evaluate((n) => window.__shell.release("stop_timer", { shellRef: n }), ref);
    await page.waitForFunction(() => !document.getElementById("btn-stop")?.disabled);
    await settle(page);
    assert.deepEqual((await calls(page)).map((c) => c.cmd), asked ? ["stop_timer", "get_envelope"] : ["stop_timer"], name);
    assert.equal(await page.locator(".error-banner").count(), 0, name);
    const running = await page.evaluate(() => document.querySelector(".running-card .running-project")?.textContent ?? null);
    // the known event is the running timer; get_envelope answers the stopped one
    assert.equal(running, asked ? null : "Web Shop", name);
    await page.close();
  }
});

// The bridge keeps each state it was sent for answers to refer to; the page's own changes
// go into a new object.
test("the language and theme toggles leave the state the bridge was sent as it was", async () => {
  for (const [button, key, sent] of [["#btn-lang", "lang", "de"], ["#btn-theme", "theme", "dark"]]) {
    const page = await shellPage();
    await page.evaluate((e) => window.ovikBridgeEvents.emit("ovik:state", e, 8), envelope());
    await page.click(button);
    await page.evaluate(() => (window.__shell.answers.refresh_state = { shellRef: 8 }));
    const answered = await page.evaluate(() => window.ovikBridge.invoke("refresh_state"));
    assert.equal(answered.settings[key], sent, button);
    await page.close();
  }
});

test("rejections show their text; local checks show theirs", async () => {
  const cases = [
    [{ reject: "Eintrag konnte nicht gelöscht werden: weg" }, "Eintrag konnte nicht gelöscht werden: weg"],
    [{ reject: { message: "Command stop_timer not found" } }, "Command stop_timer not found"],
    [{ reject: { message: "" } }, "[object Object]"],
    [{ reject: 42 }, "42"],
  ];
  for (const [answer, want] of cases) {
    const page = await shellPage(envelope(), { stop_timer: answer });
    await page.click("#btn-stop");
    await settle(page);
    assert.equal(await page.locator(".error-banner").textContent(), want);
    await page.close();
  }

  const empty = await shellPage(envelope({ projects: [], running: null }));
  assert.equal(await empty.locator(".empty-hint").first().textContent(), "Keine aktiven Projekte im Workspace gefunden.");
  assert.equal(await empty.locator('#composer-form button[type="submit"]').isDisabled(), true);
  await empty.click("[data-accept-signal]");
  await settle(empty);
  assert.deepEqual(await lastCall(empty), { cmd: "accept_signal", args: { signalId: 31, projectId: 0 } });
  await empty.close();

  // a selection that matches nothing leaves the composer without a project to start
  const noMatch = await shellPage(envelope());
  await noMatch.evaluate(() => {
    const select = document.getElementById("composer-project");
    select.innerHTML = '<option value="">none</option>';
    select.dispatchEvent(new Event("change"));
  });
  await noMatch.click("#composer-input");
  await noMatch.keyboard.type("@zq");
  await noMatch.keyboard.press("Enter");
  assert.equal(await noMatch.locator(".error-banner").textContent(), "Bitte wähle zuerst ein Projekt oder tippe @Projekt.");
  assert.equal(await noMatch.inputValue("#composer-input"), "@zq");
  await noMatch.close();
});

test("markup characters from the data show literally", async () => {
  const page = await shellPage();
  await page.click('.entry-row [data-edit-entry="71"]');
  // the composer's select shows its whole list while the user is at it
  await reach(page, "#composer-project");
  const seen = await page.evaluate(() => ({
    images: document.querySelectorAll("img").length,
    pwned: window.__pwned ?? null,
    workspace: document.querySelector("#workspace-select option").textContent,
    user: document.querySelector(".brand-sub").textContent,
    runningDesc: document.querySelector(".running-desc").textContent,
    signalTitle: document.querySelector(".signal-title").getAttribute("title"),
    signalBadge: document.querySelector(".signal-badge").textContent,
    option: [...document.querySelectorAll("#composer-project option")].map((o) => o.textContent),
    group: [...document.querySelectorAll("#composer-project optgroup")].map((o) => o.label),
    restartDesc: document.querySelector('[data-restart-project="11"]')?.getAttribute("data-restart-desc"),
    editDescription: document.getElementById("edit-description").value,
  }));
  const NASTY_TEXT = `<img src=x onerror="window.__pwned=1"> & "quoted" 'single'`;
  assert.deepEqual(seen, {
    images: 0,
    pwned: null,
    workspace: NASTY_TEXT,
    user: NASTY_TEXT,
    runningDesc: NASTY_TEXT,
    signalTitle: NASTY_TEXT,
    signalBadge: NASTY_TEXT,
    // "<" sorts before letters
    option: [NASTY_TEXT, "Web Shop"],
    group: [NASTY_TEXT, "Harbour"],
    restartDesc: "",
    editDescription: NASTY_TEXT,
  });
  assert.equal(await page.locator(".lock-badge").getAttribute("title"), "Abgerechnet / gesperrt");
  assert.deepEqual(await policyTrouble(page), { violations: [], errors: [] });
  await page.close();
});

test("the browser sign-in's message stays across pushed states until one says connected", async () => {
  const message = "Die Anmeldung im Browser wurde nicht abgeschlossen.";
  const page = await shellPage(envelope({ connected: false }), { oauth_login: { reject: message } });
  await page.click("#btn-oauth-login");
  await settle(page);
  const banner = () => page.evaluate(() => document.querySelector(".error-banner")?.textContent ?? null);
  assert.equal(await banner(), message);
  // the grant was saved but the refresh after it failed: later pushes say connected
  const steps = [
    ["not connected", envelope({ connected: false }), message],
    ["connected", envelope(), null],
    ["not connected again", envelope({ connected: false }), null],
  ];
  for (const [name, pushed, want] of steps) {
    await emit(page, "ovik:state", pushed);
    assert.equal(await banner(), want, name);
  }
  await page.close();
});
