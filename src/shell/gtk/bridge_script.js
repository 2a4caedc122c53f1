(() => {
  const callbacks = new Map();
  let nextCallback = 1;
  const listeners = new Map();
  // The newest of each event the shell sent, by its serial: an older one that comes
  // later is dropped, one that comes before the page listens waits for the listener,
  // and an answer equal to it refers to it by its serial.
  const latest = new Map();
  // The event each recent serial numbered. An answer refers to the event it equals when it
  // is sent, and a newer one may have run by the time it settles: it is answered the
  // newest, so an answer never puts an older state over a newer one.
  const named = new Map();
  const NAMED_KEPT = 256;
  const newestAs = (serial) => {
    const sent = latest.get(named.get(serial));
    return sent ? sent.payload : undefined;
  };
  const post = (cmd, args) =>
    window.webkit.messageHandlers.ovik.postMessage({ cmd, args }).then(
      (text) => {
        let answer;
        try {
          answer = JSON.parse(text);
        } catch (_) {
          throw "the answer is not valid JSON";
        }
        if (answer && answer.ok) {
          // undefined (never a JSON value): the event referred to is unknown here
          return "ref" in answer ? newestAs(answer.ref) : answer.value;
        }
        throw answer ? answer.error : "no answer";
      },
      (e) => { throw (e && e.message) || String(e); });
  const hear = (event, sent) => {
    const list = listeners.get(event) || [];
    if (list.length === 0) return;
    sent.heard = true;
    for (const l of [...list]) {
      bridge.runCallback(l.handler, { event, id: l.eventId, payload: sent.payload });
    }
  };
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
        // Sent before the listener came: it hears it in a task of its own, unless a
        // newer one has come by then.
        const waiting = latest.get(args.event);
        if (waiting && !waiting.heard) {
          setTimeout(() => {
            if (latest.get(args.event) === waiting && !waiting.heard) hear(args.event, waiting);
          });
        }
      }
      return answer;
    },
  };
  const events = {
    unregisterListener(event, eventId) {
      const list = listeners.get(event);
      if (list) listeners.set(event, list.filter((l) => l.eventId !== eventId));
    },
    emit(event, payload, serial) {
      named.set(serial, event);
      if (named.size > NAMED_KEPT) named.delete(named.keys().next().value);
      const last = latest.get(event);
      if (last && last.serial >= serial) return;
      const sent = { serial, payload, heard: false };
      latest.set(event, sent);
      hear(event, sent);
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
