// The built page in Chromium on its preview backend: every view and the main roads.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { choose, launchBrowser, openPage, policyTrouble, screenshot, startServer } from "./harness.mjs";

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

async function mainPage() {
  const page = await openPage(browser.context, server.url);
  await page.waitForSelector("#composer-input");
  return page;
}
const text = (page, selector) => page.locator(selector).first().textContent();
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
const focusedId = (page) => page.evaluate(() => document.activeElement?.id ?? "");

async function expectClean(page) {
  assert.deepEqual(await policyTrouble(page), { violations: [], errors: [] });
}

test("main view in both themes and both languages, under the policy", async () => {
  const page = await mainPage();
  assert.equal(await page.locator("#workspace-select").inputValue(), "1");
  assert.equal(await text(page, ".brand-sub"), "Mara Lindqvist");
  assert.equal(await text(page, "#today-total"), "Heute 5:20 h");
  assert.match(await text(page, "#live-clock"), /^01:2[34]:\d\d$/);
  assert.equal(await text(page, ".running-project"), "Website Relaunch");
  assert.equal(await page.locator(".chip").count(), 3);
  assert.equal(await text(page, "section .eyebrow >> nth=1"), "Drisk-Signale (1)");
  assert.equal(await page.locator(".signal-row select").inputValue(), "2");
  assert.equal(await text(page, ".entry-dur"), "1:30 h");
  assert.deepEqual(
    await page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.lang]),
    ["dark", "de"],
  );
  await screenshot(page, "main-dark.png");

  await page.click("#btn-theme");
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
  assert.equal(await text(page, "#btn-theme"), "☾");
  const canvas = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(canvas, "rgb(247, 248, 245)");
  await screenshot(page, "main-light.png");

  await page.click("#btn-lang");
  assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
  assert.equal(await text(page, "#btn-lang"), "EN · DE");
  assert.equal(await text(page, "#btn-stop"), "Stop");
  assert.equal(await page.getAttribute("#composer-input", "placeholder"), "What are you working on? (@Project #tag)");
  assert.equal(await page.getAttribute(".signal-row [data-dismiss-signal]", "aria-label"), "Verwerfen");

  // the clock ticks without a render: the composer keeps its typed text and focus
  await page.click("#composer-input");
  await page.keyboard.type("abc");
  const before = await text(page, "#live-clock");
  await page.waitForFunction((t) => document.getElementById("live-clock").textContent !== t, before, { timeout: 3000 });
  assert.equal(await focusedId(page), "composer-input");
  await expectClean(page);

  // the policy is in force: an inline script added now is refused
  const ran = await page.evaluate(async () => {
    const script = document.createElement("script");
    script.textContent = "window.__inline = true";
    document.body.append(script);
    await new Promise((r) => setTimeout(r, 50));
    return window.__inline === true;
  });
  assert.equal(ran, false);
  assert.match((await policyTrouble(page)).violations.join(), /script-src/);
  await page.close();
});

test("composer: typing keeps focus and caret, autocomplete pick, start with @project #tag", async () => {
  const page = await mainPage();
  await page.click("#composer-input");
  await page.keyboard.type("Fix @bra");
  assert.equal(await focusedId(page), "composer-input");
  assert.equal(await page.locator(".autocomplete-item").count(), 1);
  assert.equal(await page.locator("#composer-project").inputValue(), "3");

  await page.click(".autocomplete-item");
  assert.equal(await page.inputValue("#composer-input"), "Fix @BrandWorkshop ");
  assert.equal(await focusedId(page), "composer-input");
  assert.equal(await page.evaluate(() => document.activeElement.selectionStart), "Fix @BrandWorkshop ".length);
  assert.equal(await page.locator(".autocomplete").count(), 0);

  await page.keyboard.type("#design");
  await page.keyboard.press("Home");
  await page.keyboard.type("Now ");
  assert.equal(await page.inputValue("#composer-input"), "Now Fix @BrandWorkshop #design");
  assert.equal(await page.evaluate(() => document.activeElement.selectionStart), 4);

  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector(".running-project")?.textContent === "Brand Workshop");
  assert.equal(await text(page, ".running-desc"), "Now Fix");
  assert.equal(await page.inputValue("#composer-input"), "");
  await expectClean(page);
  await page.close();
});

test("quick-start chip, restart and stop", async () => {
  const page = await mainPage();
  await page.click('[data-quick-start="2"]');
  await page.waitForFunction(() => document.querySelector(".running-project")?.textContent === "API Integration");
  assert.equal(await text(page, ".running-desc"), "Lumen Labs", "no description shows the client");
  assert.equal(await page.locator("#composer-project").inputValue(), "2");

  await page.click('[data-restart-project="2"]');
  await page.waitForFunction(() => document.querySelector(".running-desc")?.textContent === "Webhook retries");

  await page.click("#btn-stop");
  await page.waitForFunction(() => !document.querySelector(".running-card"));
  assert.equal(await page.locator("#btn-stop").count(), 0);
  await page.close();
});

test("edit form: save, two-click delete, cancel, and the running entry's form", async () => {
  const page = await mainPage();
  await page.click('.entry-row [data-edit-entry="98"]');
  assert.equal(await page.inputValue("#edit-duration"), "1:30");
  assert.equal(await page.inputValue("#edit-description"), "Webhook retries");
  assert.equal(await focusedId(page), "edit-description");
  await page.fill("#edit-description", "Reviewed");
  await choose(page, "#edit-project", "3");
  await page.click('#edit-entry-form button[type="submit"]');
  await page.waitForFunction(() => document.querySelector(".entry-desc")?.textContent === "Reviewed");
  assert.equal(await text(page, ".entry-project"), "Brand Workshop");

  await page.click('.entry-row [data-edit-entry="98"]');
  await page.click("#btn-cancel-edit");
  assert.equal(await page.locator("#edit-entry-form").count(), 0);
  assert.equal(await page.locator(".entry-row").count(), 1);

  await page.click('.entry-row [data-edit-entry="98"]');
  await page.click("#btn-delete-entry");
  assert.equal(await text(page, "#btn-delete-entry"), "Wirklich löschen?");
  await page.click("#btn-delete-entry");
  await page.waitForFunction(() => document.querySelector(".empty-hint")?.textContent === "Heute noch keine abgeschlossenen Einträge.");

  await page.click('.running-card [data-edit-entry="99"]');
  assert.equal(await page.locator(".running-card #edit-entry-form").count(), 1);
  assert.equal(await page.locator("#edit-duration").count(), 0);
  assert.equal(await page.locator("#btn-stop").count(), 0);
  assert.equal(await page.locator("#live-clock").count(), 1);
  await page.close();
});

test("a suggestion accepted and the new-project panel", async () => {
  const page = await mainPage();
  await choose(page, "[data-signal-project]", "3");
  await page.click("[data-accept-signal]");
  await page.waitForFunction(() => !document.querySelector(".signal-row"));

  await page.click("#btn-toggle-new-project");
  assert.equal(await focusedId(page), "new-project-name");
  await page.keyboard.press("Enter");
  assert.equal(await text(page, ".error-banner"), "Bitte gib einen Projektnamen ein.");
  assert.equal(await page.locator("#new-project-panel").count(), 1);

  await page.fill("#new-project-name", "Neu <b>&</b>");
  await page.selectOption("#new-project-client", "2");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => !document.getElementById("new-project-panel"));
  const selected = await page.evaluate(() => {
    const select = document.getElementById("composer-project");
    return select.options[select.selectedIndex].textContent;
  });
  assert.equal(selected, "Neu <b>&</b>");
  assert.equal(await text(page, ".chip-label"), "Neu <b>&</b>");
  assert.equal(await text(page, ".running-project"), "Website Relaunch", "Enter did not start a timer");
  await page.close();
});

test("workspace switch, settings view, disconnect and connect", async () => {
  const page = await mainPage();
  await page.click("#composer-input");
  await page.keyboard.type("draft");
  await page.selectOption("#workspace-select", "2");
  await page.waitForFunction(() => document.getElementById("workspace-select").value === "2");
  assert.equal(await page.inputValue("#composer-input"), "");

  await page.click("#btn-settings");
  assert.equal(await text(page, ".card > div > div:nth-child(2)"), "Mara Lindqvist");
  assert.match(await text(page, ".content"), /Ovik Bar v0\.3\.0/);
  assert.equal(await page.getAttribute("#btn-autostart", "aria-checked"), "false");
  await page.click("#btn-autostart");
  await page.waitForFunction(() => document.getElementById("btn-autostart").getAttribute("aria-checked") === "true");
  await screenshot(page, "settings-dark.png");
  await page.click("#btn-back");
  assert.equal(await page.locator("#composer-input").count(), 1);

  await page.click("#btn-settings");
  await page.click("#btn-disconnect");
  await page.waitForSelector("#btn-oauth-login");
  assert.equal(await text(page, ".connect-hero h1"), "Ovik Bar verbinden");
  assert.equal(await page.locator("#btn-refresh").count(), 0);
  assert.equal(await page.inputValue("#input-server"), "https://app.ovik.io");
  await page.click('[data-preset-url="http://ovik.test"]');
  assert.equal(await page.inputValue("#input-server"), "http://ovik.test");
  assert.equal(await text(page, '[data-preset-url="http://ovik.test"]'), "ovik.test (Lokal)");
  await screenshot(page, "connect-dark.png");
  await page.click(".divider-details summary");
  await page.fill("#input-token", "ovik_123");
  await page.click("#btn-token-login");
  await page.waitForSelector("#composer-input");
  assert.equal(await page.locator("#workspace-select").inputValue(), "2", "earlier demo changes survive");
  await page.close();
});

test("every class the views write has a rule in the style sheet", async () => {
  const page = await mainPage();
  const collect = () =>
    page.evaluate(() => [...document.querySelectorAll("[class]")].flatMap((e) => [...e.classList]));
  const used = new Set();
  const visit = async () => (await collect()).forEach((c) => used.add(c));
  await visit();
  await page.click('.entry-row [data-edit-entry="98"]');
  await page.click("#btn-toggle-new-project");
  await page.click("#composer-input");
  await page.keyboard.type("@web");
  await visit();
  await page.click("#btn-settings");
  await visit();
  await page.click("#btn-disconnect");
  await page.waitForSelector("#btn-oauth-login");
  await visit();
  const styled = await page.evaluate(() => {
    const names = new Set();
    const walk = (rules) => {
      for (const rule of rules) {
        if (rule.cssRules) walk(rule.cssRules);
        for (const m of (rule.selectorText || "").matchAll(/\.([a-z][a-z0-9-]*)/g)) names.add(m[1]);
      }
    };
    for (const sheet of document.styleSheets) walk(sheet.cssRules);
    return [...names];
  });
  assert.deepEqual([...used].filter((c) => !styled.includes(c)).sort(), []);
  await page.close();
});

test("Escape outside the shell does nothing", async () => {
  const page = await mainPage();
  await page.click("#composer-input");
  await page.keyboard.press("Escape");
  await settle(page);
  assert.equal(await page.locator("#composer-input").count(), 1);
  await expectClean(page);
  await page.close();
});
