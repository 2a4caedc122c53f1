// What the user types or opens survives the envelopes that keep arriving, and Enter in
// the new-project panel never starts a timer.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, policyTrouble, startServer } from "./harness.mjs";
import { callsOf, clearCalls, commands, emitState, envelope, settle, shellPage } from "./shell-fixture.mjs";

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

const tokenOpen = (page) => page.evaluate(() => document.querySelector(".connect-wrap details").open);

test("a typed address and the opened token section survive envelopes until the view changes", async () => {
  const offline = envelope({ connected: false });
  const online = envelope({ connected: true });
  const page = await shellPage(browser, server, offline, { connect_with_token: online });

  await page.fill("#input-server", "https://ovik.mine.example");
  await page.click(".connect-wrap summary");
  await page.fill("#input-token", "ovik_secret");
  // the popover opening and the 15 s timer each push the unchanged state; a language switch renders too
  await emitState(page, offline);
  await emitState(page, offline);
  await page.click("#btn-lang");
  await emitState(page, { ...offline, settings: { ...offline.settings, lang: "en" } });
  assert.equal(await page.inputValue("#input-server"), "https://ovik.mine.example");
  assert.equal(await page.inputValue("#input-token"), "ovik_secret");
  assert.equal(await tokenOpen(page), true);

  // closing it by hand is kept as well
  await page.click(".connect-wrap summary");
  await emitState(page, offline);
  assert.equal(await tokenOpen(page), false);
  await page.click(".connect-wrap summary");

  await clearCalls(page);
  await page.click("#btn-token-login");
  await page.waitForSelector("#btn-settings");
  assert.deepEqual(await callsOf(page, "connect_with_token"), [
    { serverUrl: "https://ovik.mine.example", token: "ovik_secret" },
  ]);

  // after the connect the field shows the saved address, and the connect view starts closed again
  await emitState(page, offline);
  await page.waitForSelector("#input-server");
  assert.equal(await page.inputValue("#input-server"), "https://ovik.example");
  assert.equal(await tokenOpen(page), false);

  // a changed saved address replaces what was typed
  await page.fill("#input-server", "https://half-typ");
  await emitState(page, envelope({ connected: false, serverUrl: "https://other.example" }));
  assert.equal(await page.inputValue("#input-server"), "https://other.example");
  assert.deepEqual(await policyTrouble(page), { violations: [], errors: [] });
  await page.close();
});
