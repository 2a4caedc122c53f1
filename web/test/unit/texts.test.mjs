import { test } from "node:test";
import assert from "node:assert/strict";
import {
  elapsedSince,
  escapeHtml,
  formatClock,
  formatEditDuration,
  formatHours,
  groupProjects,
  projectOptions,
  textFor,
  texts,
} from "../../src/texts.js";
import { uiState } from "../../src/state.js";

test("both text tables hold the same 47 non-empty keys", () => {
  const de = Object.keys(texts.de);
  assert.equal(de.length, 47);
  assert.deepEqual(Object.keys(texts.en).sort(), [...de].sort());
  for (const lang of ["de", "en"]) {
    for (const [key, value] of Object.entries(texts[lang])) {
      assert.ok(typeof value === "string" && value.length > 0, `${lang}.${key}`);
    }
  }
  // a few texts with the special characters the page relies on
  assert.equal(texts.de.back, "← Zurück");
  assert.equal(texts.en.open_web, "Open web ↗");
  assert.equal(texts.de.connect_oauth, "Mit Ovik im Browser anmelden →");
  assert.equal(texts.de.choose_project, "Projekt wählen…");
  assert.equal(texts.en.need_project, "Please pick a project first or type @Project.");
  assert.match(texts.de.token_label, /^API-Token \(ovik_…\)$/);
  assert.match(texts.en.token_label, /^API token \(ovik_…\)$/);
});

test("textFor follows the language and falls back to German, then to the key", (t) => {
  const saved = uiState.settings;
  t.after(() => {
    uiState.settings = saved;
  });
  const cases = [
    { lang: "en", key: "stop", want: "Stop" },
    { lang: "de", key: "stop", want: "Stoppen" },
    { lang: "fr", key: "stop", want: "Stoppen" },
    { lang: undefined, key: "start", want: "Starten" },
    { lang: "en", key: "no_such_key", want: "no_such_key" },
  ];
  for (const { lang, key, want } of cases) {
    uiState.settings = { ...saved, lang };
    assert.equal(textFor(key), want, `${lang}/${key}`);
  }
  const english = texts.en.save;
  texts.en.save = "";
  try {
    uiState.settings = { ...saved, lang: "en" };
    assert.equal(textFor("save"), "Speichern");
  } finally {
    texts.en.save = english;
  }
});

test("escapeHtml escapes the four markup characters only", () => {
  const cases = [
    [null, ""],
    [undefined, ""],
    [0, "0"],
    [42, "42"],
    ["it's", "it's"],
    ['<b class="x">&amp;</b>', "&lt;b class=&quot;x&quot;&gt;&amp;amp;&lt;/b&gt;"],
    ["a & b > c < d", "a &amp; b &gt; c &lt; d"],
  ];
  for (const [input, want] of cases) assert.equal(escapeHtml(input), want, String(input));
});

test("time formats, their bounds and unreadable values", () => {
  const cases = [
    [formatClock, 0, "00:00:00"],
    [formatClock, 59.9, "00:00:59"],
    [formatClock, 3661, "01:01:01"],
    [formatClock, 90000, "25:00:00"],
    [formatClock, 360000, "100:00:00"],
    [formatClock, -5, "00:00:00"],
    [formatClock, -0.5, "00:00:00"],
    [formatClock, "abc", "00:00:00"],
    [formatClock, "61", "00:01:01"],
    [formatClock, null, "00:00:00"],
    [formatHours, 0, "0:00 h"],
    [formatHours, 59, "0:00 h"],
    [formatHours, 3599, "0:59 h"],
    [formatHours, 5400, "1:30 h"],
    [formatHours, 90000, "25:00 h"],
    [formatHours, -60, "0:00 h"],
    [formatHours, undefined, "0:00 h"],
    [formatEditDuration, 0, "0:01"],
    [formatEditDuration, -300, "0:01"],
    [formatEditDuration, undefined, "0:01"],
    [formatEditDuration, 119, "0:01"],
    [formatEditDuration, 120, "0:02"],
    [formatEditDuration, 3600, "1:00"],
    [formatEditDuration, 36000, "10:00"],
  ];
  for (const [fn, input, want] of cases) assert.equal(fn(input), want, `${fn.name}(${input})`);
});

test("elapsedSince reads RFC 3339 to the millisecond and falls back on the duration", () => {
  const now = Date.parse("2026-03-01T12:00:00.000Z");
  const cases = [
    ["2026-03-01T11:00:00Z", 0, 3600],
    ["2026-03-01T11:00:00.999Z", 0, 3599],
    ["2026-03-01T11:59:59.9999Z", 0, 0],
    ["2026-03-01T13:00:00+02:00", 0, 3600],
    ["2026-03-01T06:00:00-05:00", 0, 3600],
    ["2026-03-01t11:00:00z", 0, 3600],
    ["2026-03-01T12:00:05Z", 0, 0], // later than the clock
    ["not a date", 4980, 4980],
    ["2026-03-01", 12, 12], // a date alone is no date-time
    ["2026-02-30T10:00:00Z", 7, 7],
    ["", 7.8, 7],
    [undefined, -3, 0],
    [null, "x", 0],
  ];
  for (const [start, fallback, want] of cases) {
    assert.equal(elapsedSince(start, fallback, now), want, String(start));
  }
});

test("groupProjects trims client names, keeps case apart and collates at base strength", () => {
  const projects = [
    { id: 1, name: "zeta", client_name: "  Beta  " },
    { id: 2, name: "Alpha", client_name: "beta" },
    { id: 3, name: "Écran", client_name: "Beta" },
    { id: 4, name: "edge", client_name: "" },
    { id: 5, name: "Ärger", client_name: "ärzte" },
    { id: 6, name: "ohne", client_name: null },
    { id: 7, name: "apfel", client_name: "Beta" },
  ];
  const groups = groupProjects(projects);
  assert.deepEqual(
    groups.map((g) => [g.clientName, g.projects.map((p) => p.id)]),
    [
      ["—", [4, 6]],
      ["ärzte", [5]],
      ["Beta", [7, 3, 1]],
      ["beta", [2]],
    ],
  );
  assert.deepEqual(groupProjects(), []);
  // sorting works on copies: the input keeps its order
  assert.deepEqual(projects.map((p) => p.id), [1, 2, 3, 4, 5, 6, 7]);
});

test("projectOptions groups, selects by number and offers a choose option when empty", () => {
  const projects = [
    { id: 3, name: "B <x>", client_name: "K & Co" },
    { id: 7, name: "A", client_name: "K & Co" },
  ];
  assert.equal(
    projectOptions(projects, "7"),
    '<optgroup label="K &amp; Co"><option value="7" selected>A</option><option value="3">B &lt;x&gt;</option></optgroup>',
  );
  assert.doesNotMatch(projectOptions(projects, 12), /selected/);
  assert.doesNotMatch(projectOptions(projects, null), /selected/);
  assert.equal(projectOptions([], 1), `<option value="">${textFor("choose_project")}</option>`);
});
