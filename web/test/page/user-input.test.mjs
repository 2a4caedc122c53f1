// What the user types or opens survives the envelopes that keep arriving, and Enter in
// the new-project panel never starts a timer.
import { test } from "node:test";
import assert from "node:assert/strict";
import { policyTrouble } from "./harness.mjs";
import { callsOf, clearCalls, commands, emitState, envelope, settle, shellPage, withBrowser } from "./shell-fixture.mjs";

const shared = withBrowser();

const tokenOpen = (page) => page.evaluate(() => document.querySelector(".connect-wrap details").open);

test("a typed address and the opened token section survive envelopes until the view changes", async () => {
  const offline = envelope({ connected: false });
  const online = envelope({ connected: true });
  const page = await shellPage(shared, offline, { connect_with_token: online });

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

test("Enter in the new-project panel never submits the composer", async () => {
  // Enter on the billable box does what Enter in the name field does: it creates the project.
  const cases = [
    { name: "name field", focus: "#new-project-name", projectName: "Neu", want: ["create_project"] },
    { name: "billable box", focus: "#new-project-billable", projectName: "Neu", want: ["create_project"] },
    { name: "billable box, no name", focus: "#new-project-billable", projectName: "", want: [], error: true },
    { name: "client select", focus: "#new-project-client", projectName: "Neu", want: [] },
    { name: "cancel button", focus: "#btn-cancel-new-project", projectName: "Neu", want: [], closed: true },
  ];
  const env = envelope();
  const page = await shellPage(shared, env, { create_project: { hold: true } });
  for (const c of cases) {
    await emitState(page, env); // clears the last case's message
    await page.fill("#composer-input", "Noch ein Timer");
    if (!(await page.$("#new-project-panel"))) await page.click("#btn-toggle-new-project");
    await page.fill("#new-project-name", c.projectName);
    const billableBefore = await page.isChecked("#new-project-billable");
    await clearCalls(page);
    await page.focus(c.focus);
    await page.keyboard.press("Enter");
    await settle(page);
    await settle(page);

    assert.deepEqual(await commands(page), c.want, c.name);
    assert.equal(await page.inputValue("#composer-input"), "Noch ein Timer", c.name);
    assert.equal((await page.$$(".error-banner")).length > 0, Boolean(c.error), c.name);
    assert.equal(await page.$("#new-project-panel") === null, Boolean(c.closed), c.name);
    if (!c.closed) assert.equal(await page.isChecked("#new-project-billable"), billableBefore, c.name);
    if (c.want.includes("create_project")) {
      assert.deepEqual(await callsOf(page, "create_project"), [{ name: "Neu", clientId: 1, isBillable: billableBefore }]);
      await page.evaluate((e) => window.__shell.release("create_project", { envelope: e, project_id: 0 }), env);
      await page.waitForSelector("#new-project-panel", { state: "detached" });
    }
  }
  // Enter in the composer itself still starts the timer
  await clearCalls(page);
  await page.focus("#composer-input");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.__shell.calls.some((c) => c.cmd === "start_timer"));
  assert.equal((await commands(page)).filter((c) => c === "start_timer").length, 1);
  await page.close();
});
