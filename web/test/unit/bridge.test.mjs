import { test } from "node:test";
import assert from "node:assert/strict";

// A recording stand-in of the shell's two injected objects, in place before the
// bridge module is evaluated, as inside the desktop program.
function installShell() {
  const log = [];
  const callbacks = new Map();
  globalThis.window = {
    ovikBridge: {
      registerCallback(fn, once) {
        log.push(["registerCallback", once]);
        callbacks.set(callbacks.size + 1, fn);
        return callbacks.size;
      },
      invoke(cmd, args, options) {
        log.push(["invoke", cmd, args, options]);
        return Promise.resolve(cmd === "plugin:event|listen" ? 41 : null);
      },
    },
    ovikBridgeEvents: {
      unregisterListener(event, eventId) {
        log.push(["unregisterListener", event, eventId]);
      },
    },
  };
  return { log, callbacks };
}

test("inside the shell: listen, unlisten and call go through the injected objects", async (t) => {
  const { log, callbacks } = installShell();
  t.after(() => delete globalThis.window);
  const bridge = await import(`../../src/bridge.js?shell=${Date.now()}`);
  assert.equal(bridge.inShell, true);

  const seen = [];
  const unlisten = await bridge.shellListen("ovik:state", (e) => seen.push(e.payload));
  callbacks.get(1)({ event: "ovik:state", id: 41, payload: "P" });
  assert.deepEqual(seen, ["P"]);
  await unlisten();
  await bridge.call("refresh_state");
  assert.deepEqual(log, [
    ["registerCallback", false],
    ["invoke", "plugin:event|listen", { event: "ovik:state", target: { kind: "Any" }, handler: 1 }, undefined],
    ["unregisterListener", "ovik:state", 41],
    ["invoke", "plugin:event|unlisten", { event: "ovik:state", eventId: 41 }, undefined],
    ["invoke", "refresh_state", {}, undefined],
  ]);
});

test("outside the shell every call goes to the preview backend", async () => {
  const bridge = await import(`../../src/bridge.js?plain=${Date.now()}`);
  assert.equal(bridge.inShell, false);
  const env = await bridge.call("get_envelope");
  assert.equal(env.settings.connected, true);
  assert.equal(await bridge.call("hide_popover"), null);
});

test("a command's answer and the end of its wait are drawn in one render", async (t) => {
  const { busyRun } = await import(`../../src/bridge.js?busy=${Date.now()}`);
  const { setRenderer } = await import("../../src/scheduler.js");
  const { uiState } = await import("../../src/state.js");
  const renders = [];
  setRenderer(() => renders.push({ busy: uiState.busy, error: uiState.error, day: uiState.data }));
  t.after(() => setRenderer(null));

  const envelope = { settings: { connected: true }, state: { projects: [], running: null }, error: null };
  await busyRun(async () => envelope);
  assert.deepEqual(renders.map((r) => r.busy), [true, false]);
  assert.equal(renders[1].day, envelope.state);

  renders.length = 0;
  await busyRun(async () => {
    throw "Timer konnte nicht gestartet werden: keine Verbindung";
  });
  assert.deepEqual(renders, [
    { busy: true, error: null, day: envelope.state },
    { busy: false, error: "Timer konnte nicht gestartet werden: keine Verbindung", day: envelope.state },
  ]);

  renders.length = 0;
  await busyRun(async () => null);
  assert.deepEqual(renders.map((r) => r.busy), [true, false]);
});
