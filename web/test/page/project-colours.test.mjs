// Project colours come from the service and end up in style attributes: only a plain
// colour value may paint a dot, anything else shows the default dot colour.
import { test } from "node:test";
import assert from "node:assert/strict";
import { policyTrouble } from "./harness.mjs";
import { emitState, envelope, project, shellPage, withBrowser } from "./shell-fixture.mjs";

const shared = withBrowser();

const DEFAULT = "rgb(17, 131, 122)";
const OVERLAY =
  'x;position:fixed;inset:0;z-index:99999;pointer-events:none;background:url("data:image/svg+xml,' +
  "%3Csvg xmlns='http://www.w3.org/2000/svg'%3E%3Ctext y='50'%3EFAKE%3C/text%3E%3C/svg%3E\")";

const COLOURS = [
  ["#ff0000", "rgb(255, 0, 0)"],
  ["#F00", "rgb(255, 0, 0)"],
  ["#ff000080", "rgba(255, 0, 0, 0.5)"],
  ["#f008", "rgba(255, 0, 0, 0.533)"],
  [OVERLAY, DEFAULT],
  ["#ff0000;position:fixed;inset:0", DEFAULT],
  ["red", DEFAULT],
  ["rgb(1, 2, 3)", DEFAULT],
  ["#12345", DEFAULT],
  ["#ggg", DEFAULT],
  [" #ff0000", DEFAULT],
  ["#ff0000 ", DEFAULT],
  ["", DEFAULT],
  [null, DEFAULT],
  [42, DEFAULT],
];

test("a dot shows a plain hex colour and the default for anything else", async () => {
  // each colour on a project (chips, autocomplete) and on an entry (entry rows, running card)
  const projects = COLOURS.map(([color], i) => project(100 + i, `Proj-${i}-x`, { color }));
  const page = await shellPage(shared, envelope());
  for (const [i, [color, want]] of COLOURS.entries()) {
    // each colour on a project (chips, autocomplete) and on an entry (running card, entry rows)
    const entry = {
      id: 200, project_id: 100 + i, project_name: `Proj-${i}-x`, project_color: color, client_name: "Harbour",
      description: "E", started_at: new Date().toISOString(), ended_at: null, is_running: false, duration_seconds: 60,
      tags: [], can_edit: true,
    };
    const state = {
      projects: [projects[i], ...projects.filter((_p, j) => j !== i)],
      today_entries: [entry],
      running: { ...entry, id: 300, is_running: true },
    };
    await emitState(page, envelope({ state }));
    await page.fill("#composer-input", `@Proj-${i}-x`);
    const seen = await page.evaluate(() =>
      [".running-project .dot", ".entry-row .dot", ".autocomplete-item .dot", ".chip .dot"].map((selector) => {
        const dots = document.querySelectorAll(selector);
        const style = getComputedStyle(dots[0]);
        return { selector, count: dots.length, bg: style.backgroundColor, position: style.position, width: style.width };
      }),
    );
    for (const dot of seen) {
      const count = dot.selector === ".chip .dot" ? 6 : 1;
      assert.deepEqual(dot, { selector: dot.selector, count, bg: want, position: "static", width: "8px" }, JSON.stringify(color));
    }
  }
  // nothing covers the page: the topmost element in the middle is part of the view
  const middle = await page.evaluate(() => {
    const el = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
    return el.closest(".dot") ? "dot" : el.closest("#app") ? "app" : el.tagName;
  });
  assert.equal(middle, "app");
  assert.deepEqual(await policyTrouble(page), { violations: [], errors: [] });
  await page.close();
});
