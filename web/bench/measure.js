// Runs inside the page (Chromium or the real WebKitGTK view): composer keystrokes and
// pushed envelopes, each timed from its start until the next frame has been drawn; with
// `reach`, the envelopes after the user reached every suggestion's select and left it. The
// page's own work and the frame's (style, layout, paint) are counted; the wait for the
// display's next beat in between is not. Defines window.__ovikMeasure and
// window.__ovikWatchKeys; not part of the page.
(() => {
  // Called before the work: the frame that shows it starts with this callback, ahead of
  // any the page asks for; the message after it is handled once the frame is drawn.
  function frameAfter() {
    return new Promise((resolve) => {
      requestAnimationFrame(() => {
        const start = performance.now();
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve(performance.now() - start);
        channel.port2.postMessage(null);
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

  // `sets`: name -> list of envelope texts, pushed in turn `envelopes` times.
  window.__ovikMeasure = async ({ keys, envelopes, sets, reach = false }) => {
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
