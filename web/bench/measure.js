// Runs inside the page (Chromium or the real WebKitGTK view): composer keystrokes and
// pushed envelopes, each timed from its start to the end of the page's work with style
// and layout forced. Defines window.__ovikMeasure; not part of the page.
(() => {
  const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const layout = () => document.documentElement.offsetHeight;

  window.__ovikMeasure = async ({ keys, envelopes, envelope }) => {
    const phrase = "Fix the checkout flow @project #tag and review ";
    const field = () => document.getElementById("composer-input");
    field().focus();
    const keySamples = [];
    const keyScript = [];
    for (let i = 0; i < keys; i++) {
      const input = field();
      const ch = phrase[i % phrase.length];
      const t0 = performance.now();
      input.dispatchEvent(new KeyboardEvent("keydown", { key: ch, bubbles: true }));
      const at = input.selectionStart ?? input.value.length;
      input.setRangeText(ch, at, at, "end");
      input.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: ch }));
      input.dispatchEvent(new KeyboardEvent("keyup", { key: ch, bubbles: true }));
      keyScript.push(performance.now() - t0);
      layout();
      keySamples.push(performance.now() - t0);
      await nextFrame();
    }
    const text = JSON.stringify(envelope);
    const envelopeSamples = [];
    for (let i = 0; i < envelopes; i++) {
      const t0 = performance.now();
      // the shell delivers each envelope as a fresh JSON value
      window.ovikBridgeEvents.emit("ovik:state", JSON.parse(text));
      layout();
      envelopeSamples.push(performance.now() - t0);
      await nextFrame();
    }
    return {
      keys: keySamples,
      keyScript,
      envelopes: envelopeSamples,
      elements: document.querySelectorAll("*").length,
      typed: field()?.value.length ?? 0,
    };
  };
})();
