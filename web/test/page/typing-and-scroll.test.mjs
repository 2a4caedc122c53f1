// Typing through input methods and dead keys, the list's scroll position across
// pushed states, and the one-second tick of a hidden page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { policyTrouble } from "./harness.mjs";
import { bigEnvelope, commands, emit, withBrowser, shellPage } from "./fixtures.mjs";

const session = withBrowser();

const small = () => bigEnvelope({ projects: 6, clients: 3, entries: 30, signals: 3 });

// Marks the field so a test can tell whether a render replaced it.
const markField = (page, id) => page.evaluate((i) => (document.getElementById(i).__kept = true), id);
const fieldState = (page, id) =>
  page.evaluate((i) => {
    const f = document.getElementById(i);
    return { value: f.value, kept: f.__kept === true, focused: document.activeElement === f };
  }, id);

test("dead keys and input methods type into the composer undisturbed", async () => {
  const page = await shellPage(session.browser.context, session.server.url, small());
  const cdp = await session.browser.context.newCDPSession(page);
  await page.click("#composer-input");
  await page.keyboard.type("caf");
  await markField(page, "composer-input");

  // a dead key: the accent is composed first, the letter ends the composition
  await cdp.send("Input.imeSetComposition", { text: "´", selectionStart: 1, selectionEnd: 1 });
  assert.deepEqual(await fieldState(page, "composer-input"), { value: "caf´", kept: true, focused: true });
  await cdp.send("Input.insertText", { text: "é" });
  await page.waitForFunction(() => document.getElementById("composer-input").value === "café");

  // an input method: every step of the reading shows, then the chosen characters
  await page.keyboard.type(" ");
  await markField(page, "composer-input");
  for (const reading of ["n", "ni", "nih", "niha", "nihao"]) {
    await cdp.send("Input.imeSetComposition", { text: reading, selectionStart: reading.length, selectionEnd: reading.length });
    assert.deepEqual(await fieldState(page, "composer-input"), { value: `café ${reading}`, kept: true, focused: true });
  }
  await cdp.send("Input.insertText", { text: "你好" });
  await page.waitForFunction(() => document.getElementById("composer-input").value === "café 你好");

  // after the composition the page renders again: "@" words still pick projects
  await page.keyboard.type(" @beta");
  await page.waitForSelector("[data-pick-project]");
  assert.equal(await page.inputValue("#composer-input"), "café 你好 @beta");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.__shell.calls.some((c) => c.cmd === "start_timer"));
  const sent = (await commands(page)).filter((c) => c.cmd === "start_timer");
  assert.deepEqual(sent, [{ cmd: "start_timer", args: { projectId: 2, description: "café 你好", tags: [] } }]);
  assert.deepEqual(await policyTrouble(page), { violations: [], errors: [] });
  await page.close();
});

test("a pushed state waits for a composition in any field and then shows", async () => {
  const env = small();
  const page = await shellPage(session.browser.context, session.server.url, env);
  const cdp = await session.browser.context.newCDPSession(page);
  await page.click("[data-edit-entry]");
  await page.fill("#edit-description", "");
  await page.keyboard.type("Notiz ");
  await markField(page, "edit-description");
  await cdp.send("Input.imeSetComposition", { text: "ni", selectionStart: 2, selectionEnd: 2 });

  const renamed = structuredClone(env);
  renamed.state.user.name = "Renamed";
  await emit(page, "ovik:state", renamed);
  assert.notEqual(await page.textContent(".brand-sub"), "Renamed");
  await cdp.send("Input.imeSetComposition", { text: "nihao", selectionStart: 5, selectionEnd: 5 });
  assert.deepEqual(await fieldState(page, "edit-description"), { value: "Notiz nihao", kept: true, focused: true });

  await cdp.send("Input.insertText", { text: "你好" });
  await page.waitForFunction(() => document.querySelector(".brand-sub").textContent === "Renamed");
  const after = await page.evaluate(() => {
    const f = document.getElementById("edit-description");
    return { value: f.value, focused: document.activeElement === f, caret: f.selectionStart };
  });
  assert.deepEqual(after, { value: "Notiz 你好", focused: true, caret: 8 });
  await page.close();
});

test("the list keeps its scroll position across pushed states and renders", async () => {
  const env = small();
  const page = await shellPage(session.browser.context, session.server.url, env);
  const scrolled = await page.evaluate(() => {
    const content = document.querySelector("main.content");
    content.scrollTop = 400;
    return content.scrollTop;
  });
  assert.ok(scrolled > 100, `the view scrolls (${scrolled})`);
  const scrollTop = () => page.evaluate(() => document.querySelector("main.content").scrollTop);

  const pushed = structuredClone(env);
  pushed.state.today_total_seconds += 60;
  await emit(page, "ovik:state", pushed);
  assert.equal(await scrollTop(), scrolled);
  // a render of the page's own (the language switch) keeps it as well
  await page.click("#btn-lang");
  await page.waitForSelector("html[lang=en]");
  assert.equal(await scrollTop(), scrolled);

  // another view starts at the top, and so does the list when coming back
  await page.click("#btn-settings");
  assert.equal(await scrollTop(), 0);
  await page.click("#btn-back");
  assert.equal(await scrollTop(), 0);
  await page.close();
});

// A Save far down the list closes the form; its failure's message must be in sight, else
// the next push clears it unseen and the edit looks saved. A Save that succeeds leaves the
// list where the user is.
test("a command's failure scrolls its message into view; a success leaves the list where it is", async () => {
  const message = "Eintrag konnte nicht gespeichert werden: Projekt archiviert";
  for (const answer of [{ reject: message }, null]) {
    const env = small();
    const page = await shellPage(session.browser.context, session.server.url, env, { update_entry: answer ?? env });
    await page.locator(".entry-row [data-edit-entry]").last().click();
    await page.locator('#edit-entry-form button[type="submit"]').click();
    await page.waitForFunction(() => window.__shell.calls.some((c) => c.cmd === "update_entry"));
    await page.waitForFunction(() => !document.querySelector("#edit-entry-form"));
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    const seen = await page.evaluate(() => {
      const content = document.querySelector("main.content").getBoundingClientRect();
      const banner = document.querySelector(".error-banner")?.getBoundingClientRect();
      const inView = banner ? banner.top >= content.top && banner.bottom <= content.bottom : null;
      return { banner: document.querySelector(".error-banner")?.textContent ?? null, inView, scrollTop: document.querySelector("main.content").scrollTop };
    });
    if (answer) {
      assert.deepEqual({ banner: seen.banner, inView: seen.inView }, { banner: message, inView: true });
    } else {
      assert.equal(seen.banner, null);
      assert.ok(seen.scrollTop > 100, `the list stays scrolled (${seen.scrollTop})`);
    }
    assert.deepEqual(await policyTrouble(page), { violations: [], errors: [] });
    await page.close();
  }
});

test("a hidden page runs no timer and renders no pushed state; the show's announcement and showing bring the view, clock and pill up to date", async () => {
  // last test of the file: the fake clock and the interval count stay on the shared context
  await session.browser.context.clock.install();
  await session.browser.context.addInitScript(() => {
    const live = (window.__liveIntervals = new Set());
    const [set, clear] = [window.setInterval, window.clearInterval];
    window.setInterval = (...args) => {
      const id = set(...args);
      live.add(id);
      return id;
    };
    window.clearInterval = (id) => {
      live.delete(id);
      clear(id);
    };
  });
  const now = Date.now();
  const env = bigEnvelope({ projects: 6, clients: 3, entries: 3, signals: 0, now });
  const page = await shellPage(session.browser.context, session.server.url, env);
  await page.evaluate(() => {
    let hidden = false;
    Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });
    window.__setHidden = (value) => {
      hidden = value;
      document.dispatchEvent(new Event("visibilitychange"));
    };
    // Watched from the hide on: a tick just before it is no render of a hidden page.
    window.__watchMutations = () => {
      window.__mutations = 0;
      new MutationObserver((records) => (window.__mutations += records.length)).observe(document, {
        subtree: true, childList: true, characterData: true, attributes: true,
      });
    };
  });
  const shown = () =>
    page.evaluate(() => [document.getElementById("live-clock").textContent, document.getElementById("today-total").textContent]);
  const intervals = () => page.evaluate(() => window.__liveIntervals.size);
  await page.waitForFunction(() => window.__liveIntervals.size === 1);
  const before = await shown();

  await page.evaluate(() => {
    window.__setHidden(true);
    window.__watchMutations();
  });
  assert.equal(await intervals(), 0);
  await page.clock.runFor(5 * 60 * 1000);
  env.state.today_entries[1].description = "Pushed while hidden";
  await emit(page, "ovik:state", env);
  assert.equal(await page.evaluate(() => window.__mutations), 0);
  assert.deepEqual(await shown(), before);

  // the shell announces the show before the page is visible: the pushed state is drawn first
  await page.evaluate(() => window.dispatchEvent(new Event("ovik:showing")));
  assert.ok(await page.evaluate(() => document.hidden && document.getElementById("app").textContent.includes("Pushed while hidden")));

  // the running entry started an hour before `now` and counts 1800 s already in the total
  await page.evaluate(() => window.__setHidden(false));
  const elapsed = Math.floor(((await page.evaluate(() => Date.now())) - (now - 3600000)) / 1000);
  const two = (n) => String(n).padStart(2, "0");
  const clock = `${two(Math.floor(elapsed / 3600))}:${two(Math.floor((elapsed % 3600) / 60))}:${two(elapsed % 60)}`;
  const total = 20000 + elapsed - 1800;
  assert.ok(elapsed >= 3600 + 300);
  assert.deepEqual(await shown(), [clock, `Heute ${Math.floor(total / 3600)}:${two(Math.floor((total % 3600) / 60))} h`]);
  assert.equal(await intervals(), 1);
  assert.ok(await page.evaluate(() => document.getElementById("app").textContent.includes("Pushed while hidden")));
  // the frames after the show: the shell hears that one is out
  await page.clock.runFor(100);
  assert.ok(await page.evaluate(() => window.__shell.drawn >= 1));
  assert.deepEqual(await policyTrouble(page), { violations: [], errors: [] });
  await page.close();
});
