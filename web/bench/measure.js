// Runs inside the page (Chromium or the real WebKitGTK view): composer keystrokes and
// pushed envelopes, each timed from its start until the next frame has been drawn; with
// `reach`, the envelopes after the user reached every suggestion's select and left it. The
// page's own work and the frame's (style, layout, paint) are counted; the wait for the
// display's next beat in between is not. Defines window.__ovikMeasure and
// window.__ovikWatchKeys; not part of the page.
(() => {
  // Called before the work: the frame that shows it starts with this callback, ahead of
  // any the page asks for; a message and a timer posted from it run once the frame is
  // drawn, and the first of them marks its end. (WebKit may run a task the page queued
  // for after the frame, or even the next frame, before the message.)
  function frameAfter() {
    return new Promise((resolve) => {
      requestAnimationFrame(() => {
        const start = performance.now();
        const end = () => resolve(performance.now() - start);
        const channel = new MessageChannel();
        channel.port1.onmessage = end;
        channel.port2.postMessage(null);
        setTimeout(end);
      });
    });
  }

  async function timed(work) {
    const frame = frameAfter();
    const t0 = performance.now();
    work();
    const script = performance.now() - t0;
    return { script, total: script + (await frame) };
  }

  // The page's next task (after a frame: once that frame is drawn).
  const tick = () =>
    new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = resolve;
      channel.port2.postMessage(null);
    });

  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // The longest the page's main thread is busy at once within `ms`: what a key pressed
  // then would wait for.
  async function longestBusy(ms) {
    let last = performance.now();
    const end = last + ms;
    let longest = 0;
    while (last < end) {
      await tick();
      const now = performance.now();
      longest = Math.max(longest, now - last);
      last = now;
    }
    return longest;
  }

  // The user reaches a project select, until the next frame: gives it the focus (Tab), then
  // how long the page is busy at once after that frame (the list is filled then); clicks it
  // (it shows the press first, then fills and opens its list); leaves it after
  // a moment. Then a changed project list pushed while the user is at one. The composer's,
  // a suggestion's and the edit form's. Each step waits until the page has done what the
  // one before left it (a second: the engine styles a whole list's options late).
  async function measureReaches(result, samples, sets) {
    const field = () => document.getElementById("composer-input");
    document.querySelector(".entry-row [data-edit-entry]")?.click();
    const selects = {
      composer: () => document.getElementById("composer-project"),
      suggestion: (i) => document.querySelectorAll("[data-signal-project]")[i % 10],
      "edit form": () => document.getElementById("edit-project"),
    };
    result.reach = {};
    for (const [name, selectAt] of Object.entries(selects)) {
      if (!selectAt(0)) continue;
      const figures = (result.reach[name] = { focus: [], after: [], click: [], open: [], leave: [] });
      for (let i = 0; i < samples; i++) {
        const select = selectAt(i);
        figures.focus.push((await timed(() => select.focus())).total);
        figures.after.push(await longestBusy(1000));
        figures.leave.push((await timed(() => field().focus())).total);
        // a user's next click comes later: the list dropped is collected meanwhile
        await pause(200);
        // a click, until the next frame and until the frame that draws it holding its whole
        // list (its list opens then)
        const t0 = performance.now();
        const clicked = await timed(() => {
          const press = { bubbles: true, cancelable: true, button: 0, buttons: 1, view: window };
          select.dispatchEvent(new PointerEvent("pointerdown", { ...press, pointerType: "mouse", isPrimary: true }));
          // a press the page lets through gives the focus
          if (select.dispatchEvent(new MouseEvent("mousedown", press))) select.focus();
        });
        figures.click.push(clicked.total);
        while (select.options.length < 2) await new Promise((resolve) => requestAnimationFrame(resolve));
        await tick();
        figures.open.push(performance.now() - t0);
        await pause(1000);
        field().focus();
        await pause(200);
      }
    }
    const texts = sets["changed project list"];
    result.inUse = [];
    selects.composer().dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    selects.composer().focus();
    await pause(1000);
    for (let i = 0; i < samples; i++) {
      const timing = await timed(() => window.ovikBridgeEvents.emit("ovik:state", JSON.parse(texts[i % texts.length])));
      result.inUse.push(timing.total);
    }
    field().focus();
  }

  // `sets`: name -> list of envelope texts, pushed in turn `envelopes` times; `reaches`:
  // how often each project select is reached.
  window.__ovikMeasure = async ({ keys, envelopes, sets, reach = false, reaches = 0 }) => {
    const phrase = "Fix the checkout flow @project #tag and review ";
    const field = () => document.getElementById("composer-input");
    field().focus();
    const result = { keys: [], keyScript: [], sets: {} };
    for (let i = 0; i < keys; i++) {
      const input = field();
      const ch = phrase[i % phrase.length];
      const { script, total } = await timed(() => {
        input.dispatchEvent(new KeyboardEvent("keydown", { key: ch, bubbles: true }));
        const at = input.selectionStart ?? input.value.length;
        input.setRangeText(ch, at, at, "end");
        input.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: ch }));
        input.dispatchEvent(new KeyboardEvent("keyup", { key: ch, bubbles: true }));
      });
      result.keys.push(total);
      result.keyScript.push(script);
    }
    // the frame alone, with nothing changed by the page (its animation still runs), and
    // with a character typed that the page never hears of: the engine's own share
    result.idle = [];
    result.textOnly = [];
    for (let i = 0; i < envelopes; i++) {
      result.idle.push((await timed(() => {})).total);
      const input = field();
      result.textOnly.push((await timed(() => input.setRangeText("x", input.value.length, input.value.length, "end"))).total);
    }
    if (reach) {
      // as tabbing down the page does, a key a tenth of a second apart: each select gets
      // the focus and passes it on, and the lists dropped are collected meanwhile
      for (const select of document.querySelectorAll("[data-signal-project]")) {
        select.focus();
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      field().focus();
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
    result.setScript = {};
    result.setParse = {};
    for (const [name, texts] of Object.entries(sets)) {
      const samples = (result.sets[name] = []);
      const script = (result.setScript[name] = []);
      const parse = (result.setParse[name] = []);
      for (let i = 0; i < envelopes; i++) {
        // the shell delivers each envelope as a fresh JSON value
        const timing = await timed(() => {
          const p0 = performance.now();
          const envelope = JSON.parse(texts[i % texts.length]);
          parse.push(performance.now() - p0);
          window.ovikBridgeEvents.emit("ovik:state", envelope);
        });
        samples.push(timing.total);
        script.push(timing.script);
      }
    }
    if (reaches > 0) await measureReaches(result, reaches, sets);
    result.elements = document.querySelectorAll("*").length;
    return result;
  };

  // Real key presses (Chromium's input pipeline): from the key's arrival to the frame
  // that shows the typed text, into window.__ovikKeys.
  window.__ovikWatchKeys = () => {
    const samples = (window.__ovikKeys = []);
    let pending = null;
    window.addEventListener(
      "keydown",
      () => {
        pending = { t0: performance.now(), frame: frameAfter() };
      },
      true,
    );
    document.addEventListener("input", async () => {
      if (!pending) return;
      const { t0, frame } = pending;
      pending = null;
      const script = performance.now() - t0;
      samples.push(script + (await frame));
    });
  };
})();
