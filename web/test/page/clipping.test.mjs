// Long texts stay inside their places in the popover's 384 px: the token field's
// placeholder, an autocomplete item with a long client, a long workspace name beside the
// today pill, a long server address in the settings card. Screenshots go to the test output.
import { test } from "node:test";
import assert from "node:assert/strict";
import { screenshot } from "./harness.mjs";
import { emitState, envelope, project, shellPage, withBrowser } from "./shell-fixture.mjs";

const shared = withBrowser();

// Right edge of the first element of `inner` against the right edge of `outer`'s content.
const overhang = (page, inner, outer) =>
  page.evaluate(
    ([i, o]) => {
      const a = document.querySelector(i).getBoundingClientRect();
      const b = document.querySelector(o).getBoundingClientRect();
      return Math.round(a.right - b.right);
    },
    [inner, outer],
  );
const contentScrollsSideways = (page) =>
  page.evaluate(() => {
    const main = document.querySelector("main.content");
    return main.scrollWidth > main.clientWidth;
  });

test("the token field's placeholder fits in both languages", async () => {
  for (const lang of ["de", "en"]) {
    const page = await shellPage(shared, envelope({ connected: false, lang }));
    await page.click(".connect-wrap summary");
    const fit = await page.evaluate(() => {
      const input = document.getElementById("input-token");
      const style = getComputedStyle(input);
      const context = document.createElement("canvas").getContext("2d");
      context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return { text: context.measureText(input.placeholder).width, room };
    });
    await screenshot(page, `clip-token-${lang}.png`);
    assert.ok(fit.text <= fit.room, `${lang}: ${JSON.stringify(fit)}`);
    await page.close();
  }
});

test("long names are cut with an ellipsis instead of running out of their place", async () => {
  const longClient = "Kommunalverband Nordfriesische Inseln und Halligen";
  const workspace = { id: 1, name: "Kreativagentur Nordlicht Hamburg-Altona" };
  const state = {
    workspace,
    workspaces: [workspace, { id: 2, name: "Privat" }],
    projects: [project(11, "Website-Relaunch", { client_name: longClient }), project(12, "Buchhaltung")],
  };
  const page = await shellPage(shared, envelope({ state }));

  // the workspace select ends before the today pill
  assert.ok((await overhang(page, "#workspace-select", ".brand")) <= 0);
  const gap = await page.evaluate(
    () =>
      document.getElementById("today-total").getBoundingClientRect().left -
      document.getElementById("workspace-select").getBoundingClientRect().right,
  );
  assert.ok(gap >= 8, `gap ${gap}`);

  // the project name keeps its room beside a long client name
  await page.fill("#composer-input", "@Web");
  await screenshot(page, "clip-header-autocomplete.png");
  const item = await page.evaluate(() => {
    const button = document.querySelector(".autocomplete-item");
    const name = button.querySelector("span span:not(.dot)");
    const client = button.lastElementChild;
    const box = button.getBoundingClientRect();
    return {
      name: name.getBoundingClientRect().width,
      nameCut: name.scrollWidth > name.clientWidth,
      clientRight: client.getBoundingClientRect().right - box.right,
    };
  });
  assert.ok(item.name >= 100 && !item.nameCut, JSON.stringify(item));
  assert.ok(item.clientRight <= 0, JSON.stringify(item));

  // a long server address stays inside the settings card
  const longUrl = "https://ovik.timetracking.kreativagenturnordlicht.example/mandanten/hamburgaltona";
  await emitState(page, { ...envelope({ state }), settings: { ...envelope().settings, server_url: longUrl } });
  await page.click("#btn-settings");
  await screenshot(page, "clip-settings.png");
  assert.equal(await contentScrollsSideways(page), false);
  assert.equal(await page.locator(".card").evaluate((card) => card.scrollWidth <= card.clientWidth), true);
  await page.close();
});
