(() => {
  const callbacks = new Map();
  let nextCallback = 1;
  const listeners = new Map();
  const post = (cmd, args) =>
    window.webkit.messageHandlers.ovik.postMessage({ cmd, args }).then(
      (text) => {
        let answer;
        try {
          answer = JSON.parse(text);
        } catch (_) {
          throw "the answer is not valid JSON";
        }
        if (answer && answer.ok) return answer.value;
        throw answer ? answer.error : "no answer";
      },
      (e) => { throw (e && e.message) || String(e); });
  const bridge = {
    registerCallback(fn, once = false) {
      const id = nextCallback++;
      callbacks.set(id, { fn, once });
      return id;
    },
    unregisterCallback(id) { callbacks.delete(id); },
    runCallback(id, value) {
      const c = callbacks.get(id);
      if (!c) return;
      if (c.once) callbacks.delete(id);
      c.fn(value);
    },
    async invoke(cmd, args = {}, _options) {
      const answer = await post(cmd, args);
      if (cmd === "plugin:event|listen") {
        const list = listeners.get(args.event) || [];
        list.push({ eventId: answer, handler: args.handler });
        listeners.set(args.event, list);
      }
      return answer;
    },
  };
  const events = {
    unregisterListener(event, eventId) {
      const list = listeners.get(event);
      if (list) listeners.set(event, list.filter((l) => l.eventId !== eventId));
    },
    emit(event, payload) {
      for (const l of [...(listeners.get(event) || [])]) {
        bridge.runCallback(l.handler, { event, id: l.eventId, payload });
      }
    },
    // The shell is about to show the hidden page: the page renders what it was sent.
    showing() {
      window.dispatchEvent(new Event("ovik:showing"));
    },
  };
  // Shown, the page draws at its next frame; once that frame is out, the shell stops
  // covering the view with the snapshot it took before showing.
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) return;
    requestAnimationFrame(() => requestAnimationFrame(() => {
      window.webkit.messageHandlers.ovikDrawn.postMessage(null);
    }));
  });
  Object.defineProperty(window, "ovikBridge", { value: Object.freeze(bridge) });
  Object.defineProperty(window, "ovikBridgeEvents", { value: Object.freeze(events) });

  // The opener's link handling: external links open in the system's browser.
  if (__OVIK_OPENER__) {
    window.addEventListener("click", (e) => {
      if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
      const a = e.target && e.target.closest ? e.target.closest("a") : null;
      if (!a || !a.href) return;
      if (a.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
      let url;
      try { url = new URL(a.href); } catch (_) { return; }
      if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
      e.preventDefault();
      bridge.invoke("plugin:opener|open_url", { url: url.href }).catch(() => {});
    });
  }
})();
