// Project selects while pushed states change the project list: a select the user has
// open or focused keeps the rows it shows, the row the user picks is the project sent,
// and a select the user has left holds only its chosen option again.
import { test } from "node:test";
import assert from "node:assert/strict";
import { choose, policyTrouble, reach } from "./harness.mjs";
import { callsOf, clearCalls, emitState, envelope, project, settle, shellPage, withBrowser } from "./shell-fixture.mjs";

const shared = withBrowser();

const FRUIT = [project(11, "Birne"), project(12, "Dattel"), project(13, "Feige")];

function day(projects = FRUIT) {
  return envelope({
    state: {
      running: null,
      projects,
      pending_signals: [
        {
          signal_id: 31, source: "git_commit", source_label: "Git", title: "Commits", description: null,
          started_at: "2026-01-01T10:00:00Z", ended_at: "2026-01-01T11:00:00Z", duration_seconds: 3600,
          suggested_project_id: 13, suggested_project_name: null,
        },
      ],
      today_entries: [
        {
          id: 71, project_id: 13, project_name: "Feige", project_color: null, client_name: "Harbour", description: "Notiz",
          started_at: "2026-01-01T08:00:00Z", ended_at: "2026-01-01T09:00:00Z", is_running: false,
          duration_seconds: 3600, tags: [], can_edit: true,
        },
      ],
    },
  });
}
// A project inserted before all others: every row's index moves.
const inserted = () => day([project(10, "Aab Zwei"), ...FRUIT]);

const rowsOf = (page, selector) =>
  page.evaluate((s) => [...document.querySelector(s).options].map((o) => `${o.value} ${o.text}`), selector);
const isFocused = (page, selector) => page.evaluate((s) => document.activeElement === document.querySelector(s), selector);

// The popover hides or shows again.
const setHidden = (page, hidden) =>
  page.evaluate((h) => {
    if (h) Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
    else delete document.hidden;
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);

// As the browser's own option list does: the row the user picks is applied by its index.
const pickRow = (page, selector, index) =>
  page.evaluate(
    ([s, i]) => {
      const select = document.querySelector(s);
      select.selectedIndex = i;
      select.dispatchEvent(new Event("input", { bubbles: true }));
      select.dispatchEvent(new Event("change", { bubbles: true }));
    },
    [selector, index],
  );

// The project the select's command (Start, Accept, Save) sends.
async function projectSent(page, c) {
  await clearCalls(page);
  await page.click(c.act);
  await settle(page);
  return (await callsOf(page, c.cmd))[0]?.projectId;
}

const SELECTS = [
  { name: "composer", select: "#composer-project", act: '#composer-form button[type="submit"]', cmd: "start_timer" },
  { name: "suggestion", select: "[data-signal-project]", act: "[data-accept-signal]", cmd: "accept_signal" },
  {
    name: "edit form", open: '[data-edit-entry="71"]', select: "#edit-project",
    act: '#edit-entry-form button[type="submit"]', cmd: "update_entry",
  },
];

test("a focused select keeps the rows it shows while the project list changes, and the row picked is the project sent", async () => {
  for (const c of SELECTS) {
    const page = await shellPage(shared, day());
    if (c.open) await page.click(c.open);
    await reach(page, c.select);
    let rows = await rowsOf(page, c.select);
    assert.equal(rows.length, 3, c.name);

    await emitState(page, inserted());
    await settle(page);
    if (await isFocused(page, c.select)) {
      assert.deepEqual(await rowsOf(page, c.select), rows, `${c.name}: the rows under the user`);
    } else {
      // the list closed with the focus, as a replaced select's would: the user opens it again
      await reach(page, c.select);
      rows = await rowsOf(page, c.select);
    }
    await pickRow(page, c.select, rows.indexOf("12 Dattel"));
    // the list changes once more before the user moves on
    await emitState(page, day());
    await settle(page);
    assert.equal(await projectSent(page, c), 12, c.name);
    assert.deepEqual(await policyTrouble(page), { violations: [], errors: [] });
    await page.close();
  }
});

test("a select the user has left, or on a hidden page, holds only its chosen option, the one the state has", async () => {
  const page = await shellPage(shared, day());
  await page.click('[data-edit-entry="71"]');
  const shown = () =>
    page.evaluate(() =>
      [...document.querySelectorAll("#composer-project, [data-signal-project], #edit-project")].map(
        (s) => `${s.options.length} ${s.value} ${s.selectedOptions[0]?.text}`,
      ),
    );
  const before = await shown();
  assert.deepEqual(before, ["1 11 Birne", "1 13 Feige", "1 13 Feige"]);

  // reached one after the other and left, also after a pick
  for (const s of SELECTS) await reach(page, s.select);
  await choose(page, "#composer-project", "12");
  await page.focus("#composer-input");
  assert.deepEqual(await shown(), ["1 12 Dattel", "1 13 Feige", "1 13 Feige"]);
  await emitState(page, inserted());
  await settle(page);
  assert.deepEqual(await shown(), ["1 12 Dattel", "1 13 Feige", "1 13 Feige"]);

  // the composer's project goes away while its select has the focus: it keeps its rows,
  // and once left it shows the project the composer now starts
  await reach(page, "#composer-project");
  const rows = await rowsOf(page, "#composer-project");
  await emitState(page, day([project(13, "Feige"), project(11, "Birne")]));
  await settle(page);
  assert.deepEqual(await rowsOf(page, "#composer-project"), rows);
  await page.focus("#composer-input");
  assert.deepEqual((await shown())[0], "1 13 Feige");
  assert.equal(await projectSent(page, SELECTS[0]), 13);

  // the popover hides while the select has the focus: a list pushed meanwhile is there
  // once it shows again, and the select holds the new rows when the user comes back to it
  await reach(page, "#composer-project");
  await setHidden(page, true);
  await emitState(page, inserted());
  await page.evaluate(() => window.dispatchEvent(new Event("ovik:showing")));
  assert.deepEqual((await shown())[0], "1 13 Feige");
  await setHidden(page, false);
  await page.focus("#composer-input");
  await reach(page, "#composer-project");
  assert.deepEqual(await rowsOf(page, "#composer-project"), ["10 Aab Zwei", "11 Birne", "12 Dattel", "13 Feige"]);
  assert.deepEqual(await policyTrouble(page), { violations: [], errors: [] });
  await page.close();
});

// The service renames every project while the user is at a select; the user picks the
// state's own row again, or another row, from the rows it kept (old names), and moves on.
// A row whose project the list no longer has leaves the render's own choice, which is then
// the project sent.
test("a select the user has left after a rename shows what the render gives its record", async () => {
  const renamed = (without = 0) =>
    day(FRUIT.filter((p) => p.id !== without).map((p) => ({ ...p, name: `${p.name} Neu` })));
  const shownOf = (page, selector) =>
    page.evaluate((s) => {
      const select = document.querySelector(s);
      return `${select.options.length} ${select.value} ${select.selectedOptions[0]?.text}`;
    }, selector);
  const nameOf = (id) => `${FRUIT.find((p) => p.id === id).name} Neu`;
  for (const c of SELECTS) {
    const chosen = c.name === "composer" ? 11 : 13;
    const cases = [
      { row: chosen, other: 12, shows: chosen },
      { row: 12, other: chosen, shows: 12 },
      { row: 12, other: chosen, shows: chosen, gone: 12 },
    ];
    for (const { row, other, shows, gone } of cases) {
      const name = `${c.name}, row ${row} picked${gone ? ", gone" : ""}`;
      const page = await shellPage(shared, day());
      if (c.open) await page.click(c.open);
      await reach(page, c.select);
      await emitState(page, renamed(gone));
      await settle(page);
      assert.ok(await isFocused(page, c.select), name);
      const rows = await rowsOf(page, c.select);
      assert.ok(rows.includes("12 Dattel"), `${name}: the rows it kept`);
      // as Up and Down do: another row, then the one the user wants
      await pickRow(page, c.select, rows.findIndex((r) => r.startsWith(`${other} `)));
      await pickRow(page, c.select, rows.findIndex((r) => r.startsWith(`${row} `)));
      await page.focus("#composer-input");
      const expected = `1 ${shows} ${nameOf(shows)}`;
      assert.equal(await shownOf(page, c.select), expected, `${name}: left`);
      await emitState(page, renamed(gone));
      await settle(page);
      assert.equal(await shownOf(page, c.select), expected, `${name}: another push`);
      assert.equal(await projectSent(page, c), shows, name);
      assert.deepEqual(await policyTrouble(page), { violations: [], errors: [] });
      await page.close();
    }
  }
});

const shownRow = (page, selector) =>
  page.evaluate((s) => {
    const select = document.querySelector(s);
    return { rows: select.options.length, value: select.value, text: select.selectedOptions[0]?.text };
  }, selector);
const pickProject = async (page, selector, row) => pickRow(page, selector, (await rowsOf(page, selector)).indexOf(row));

// Project 12 goes away while the user is at a select, and the user picks it from the rows
// the select kept (or had picked it just before); the user moves on, and Start, Accept or
// Save follows without a further push. The select shows the render's choice then, and that
// is the project sent: the edit form keeps the project picked, shown by its id once it is no
// longer listed. A project still listed is shown and sent as picked.
test("a select left after the project picked in it was removed shows the project that is sent", async () => {
  const without12 = () => day(FRUIT.filter((p) => p.id !== 12));
  // `shows`: the project each select shows once left, and sends
  const cases = [
    {
      name: "removed, then picked from the rows kept", push: without12, pickFirst: false,
      shows: { composer: 11, suggestion: 13, "edit form": 13 },
    },
    {
      name: "picked, then removed", push: without12, pickFirst: true,
      shows: { composer: 11, suggestion: 11, "edit form": 12 },
    },
    {
      name: "still listed, then picked", push: inserted, pickFirst: false,
      shows: { composer: 12, suggestion: 12, "edit form": 12 },
    },
  ];
  for (const c of SELECTS) {
    for (const k of cases) {
      const name = `${c.name}, ${k.name}`;
      const page = await shellPage(shared, day());
      if (c.open) await page.click(c.open);
      await reach(page, c.select);
      if (k.pickFirst) await pickProject(page, c.select, "12 Dattel");
      await emitState(page, k.push());
      await settle(page);
      assert.ok(await isFocused(page, c.select), name);
      if (!k.pickFirst) await pickProject(page, c.select, "12 Dattel");
      await page.focus("#composer-input");
      const want = k.shows[c.name];
      const shown = await shownRow(page, c.select);
      const text = k.push().state.projects.find((p) => p.id === want)?.name ?? String(want);
      assert.deepEqual(shown, { rows: 1, value: String(want), text }, name);
      assert.equal(await projectSent(page, c), want, name);
      assert.deepEqual(await policyTrouble(page), { violations: [], errors: [] });
      await page.close();
    }
  }
});

// The list empties while the user is at a select, and the user picks a row it kept: once
// left, the select shows what the empty list gives, also after later pushes; the edit form
// shows its entry's own project above it, and sends that.
test("a select left after the project list emptied shows no project that is gone but the entry's own", async () => {
  for (const c of SELECTS) {
    const page = await shellPage(shared, day());
    if (c.open) await page.click(c.open);
    await reach(page, c.select);
    await emitState(page, day([]));
    await settle(page);
    await pickProject(page, c.select, "12 Dattel");
    await page.focus("#composer-input");
    const empty = c.open ? { rows: 2, value: "13", text: "Feige" } : { rows: 1, value: "", text: "Projekt wählen…" };
    assert.deepEqual(await shownRow(page, c.select), empty, c.name);
    await emitState(page, day([]));
    await settle(page);
    assert.deepEqual(await shownRow(page, c.select), empty, `${c.name}: another push`);
    if (c.open) assert.equal(await projectSent(page, c), 13, c.name);
    assert.deepEqual(await policyTrouble(page), { violations: [], errors: [] });
    await page.close();
  }
});

// Given only the focus, a select gets its whole list a frame later (here: never, no frame
// comes); a key that comes first gets it at once and moves on the whole list.
test("a key right after the focus acts on the select's whole list", async () => {
  for (const key of [null, "ArrowDown"]) {
    const page = await shellPage(shared, day());
    await page.evaluate(() => (window.requestAnimationFrame = () => 0));
    await page.focus("#composer-project");
    if (key) await page.keyboard.press(key);
    await settle(page);
    const shown = await shownRow(page, "#composer-project");
    assert.deepEqual(shown, key ? { rows: 3, value: "12", text: "Dattel" } : { rows: 1, value: "11", text: "Birne" }, String(key));
    await page.close();
  }
});

// A press on a select shows its focus first; the select gets its whole list as the frame
// after that one begins, and its list opens then, with the project it showed chosen. A user
// who has moved on by then, or hidden the popover, finds it as left: one option, nothing
// opened. A key (Escape hides the popover) or the window losing the focus in between leaves
// the list closed as well. Frames run here when the test says; the browser's own opening is
// counted and still called.
test("a click gives the select its whole list a frame later and opens it, unless the user moved on", async () => {
  const keptFocus = ["Escape", "a modifier", "the window lost the focus"];
  for (const c of SELECTS) {
    for (const then of [null, "moved on", "hidden and shown", ...keptFocus]) {
      const name = `${c.name}${then ? `, ${then}` : ""}`;
      const movedOn = then !== null && !keptFocus.includes(then);
      const page = await shellPage(shared, day());
      if (c.open) await page.click(c.open);
      await page.evaluate(() => {
        window.__frames = [];
        window.requestAnimationFrame = (callback) => window.__frames.push(callback);
        window.__opened = [];
        const open = HTMLSelectElement.prototype.showPicker;
        HTMLSelectElement.prototype.showPicker = function () {
          try {
            open.call(this);
            window.__opened.push("opened");
          } catch (error) {
            window.__opened.push(String(error));
          }
        };
      });
      const frames = (n) =>
        page.evaluate((count) => {
          for (let i = 0; i < count; i++) for (const callback of window.__frames.splice(0)) callback(performance.now());
        }, n);
      const box = await page.locator(c.select).first().boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      const chosen = c.name === "composer" ? { value: "11", text: "Birne" } : { value: "13", text: "Feige" };
      assert.ok(await isFocused(page, c.select), name);
      assert.deepEqual(await shownRow(page, c.select), { rows: 1, ...chosen }, `${name}: at the press`);
      await frames(1);
      if (then === "moved on") await page.focus("#composer-input");
      if (then === "hidden and shown") {
        await setHidden(page, true);
        await setHidden(page, false);
      }
      if (then === "Escape") await page.keyboard.press("Escape");
      if (then === "a modifier") await page.keyboard.press("Shift");
      if (then === "the window lost the focus") await page.evaluate(() => window.dispatchEvent(new Event("blur")));
      await frames(1);
      await page.mouse.up();
      await settle(page);
      assert.deepEqual(await shownRow(page, c.select), { rows: movedOn ? 1 : 3, ...chosen }, name);
      assert.deepEqual(await page.evaluate(() => window.__opened), then === null ? ["opened"] : [], name);
      assert.deepEqual(await policyTrouble(page), { violations: [], errors: [] });
      await page.close();
    }
  }
});

// An entry whose project the list does not hold (archived, or removed by a push): its form
// shows that project, named as the entry names it (else by its id), and sends it however
// the user passes the select by; only a row the user picks is sent instead.
test("an entry's project that is not listed is shown and kept until the user picks another", async () => {
  const outsider = (name) => {
    const env = day();
    env.state.today_entries[0] = { ...env.state.today_entries[0], project_id: 99999, project_name: name };
    return env;
  };
  const select = "#edit-project";
  const open = async (page) => {
    await page.click('[data-edit-entry="71"]');
    await page.waitForSelector(select);
  };
  // Shift+Tab from the description reaches the select; it is held until its whole list came.
  const tabPass = async (page) => {
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Shift+Tab");
    assert.ok(await isFocused(page, select));
    await reach(page, select);
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
  };
  const escapeTheList = async (page) => {
    const box = await page.locator(select).boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await reach(page, select);
    await page.keyboard.press("Escape");
    await page.focus("#edit-description");
  };
  const cases = [
    { name: "untouched", act: async () => {}, sent: 99999 },
    { name: "a Tab pass", act: tabPass, sent: 99999 },
    { name: "Escape on the opened list", act: escapeTheList, sent: 99999 },
    { name: "a row picked", act: (page) => choose(page, select, "12"), sent: 12 },
  ];
  for (const [name, shows] of [["Archiv 2019", "Archiv 2019"], ["", "99999"]]) {
    for (const c of cases) {
      const label = `${c.name}, named "${name}"`;
      const page = await shellPage(shared, outsider(name));
      await open(page);
      assert.deepEqual(await shownRow(page, select), { rows: 1, value: "99999", text: shows }, `${label}: opened`);
      await c.act(page);
      await settle(page);
      if (c.sent === 99999) {
        assert.deepEqual(await shownRow(page, select), { rows: 1, value: "99999", text: shows }, label);
      }
      assert.equal(await projectSent(page, SELECTS[2]), c.sent, label);
      assert.deepEqual(await policyTrouble(page), { violations: [], errors: [] });
      await page.close();
    }
  }
});
