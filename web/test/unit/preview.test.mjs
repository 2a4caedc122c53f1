import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { previewCall, resetPreview } from "../../src/preview.js";
import { DEFAULT_SERVER_URL } from "../../src/config.js";

const LOAD = Date.parse("2026-03-01T12:00:00.000Z");
beforeEach(() => resetPreview(LOAD));

test("the demonstration envelope", async () => {
  const env = await previewCall("get_envelope", {});
  assert.deepEqual(env.settings, { server_url: DEFAULT_SERVER_URL, connected: true, lang: "de", theme: "dark" });
  assert.equal(env.error, null);
  const s = env.state;
  assert.equal(s.server_time, "2026-03-01T12:00:00.000Z");
  assert.deepEqual(s.workspaces.map((w) => w.id), [1, 2]);
  assert.equal(s.workspace.id, 1);
  assert.deepEqual(s.clients.map((c) => [c.id, c.color]), [[1, "#f59e0b"], [2, "#11837a"]]);
  assert.deepEqual(s.projects.map((p) => [p.id, p.color, p.client_name]), [
    [1, "#11837a", s.clients[1].name],
    [2, "#3b82f6", s.clients[1].name],
    [3, "#f59e0b", s.clients[0].name],
  ]);
  for (const p of s.projects) {
    assert.match(p.code, /^[A-Z]{3}$/);
    assert.equal(p.is_billable, true);
    assert.ok(!("client_id" in p));
  }
  assert.equal(s.today_total_seconds, 19200);
  assert.deepEqual(
    [s.running.id, s.running.project_id, s.running.started_at, s.running.duration_seconds, s.running.tags],
    [99, 1, "2026-03-01T10:37:00.000Z", 4980, ["desktop"]],
  );
  assert.ok(!("can_edit" in s.running));
  const done = s.today_entries[0];
  assert.deepEqual(
    [done.id, done.project_id, done.project_color, done.started_at, done.ended_at, done.duration_seconds, done.tags],
    [98, 2, "#3b82f6", "2026-03-01T08:40:00.000Z", "2026-03-01T10:10:00.000Z", 5400, ["api"]],
  );
  const sig = s.pending_signals[0];
  assert.deepEqual(
    [sig.signal_id, sig.source, sig.source_label, sig.started_at, sig.ended_at, sig.duration_seconds, sig.suggested_project_id],
    [12, "git_commit", "Git", "2026-03-01T11:00:00.000Z", "2026-03-01T11:30:00.000Z", 1800, 2],
  );
});

test("answers are separate deep copies, delivered after the call returns", async () => {
  let answered = false;
  const pending = previewCall("get_envelope", {}).then((a) => {
    answered = true;
    return a;
  });
  assert.equal(answered, false);
  const first = await pending;
  const second = await previewCall("refresh_state", {});
  assert.deepEqual(first, second);
  first.state.projects.length = 0;
  first.settings.connected = false;
  const third = await previewCall("get_envelope", {});
  assert.deepEqual(third, second);
  await previewCall("stop_timer", {});
  assert.ok(second.state.running, "a later change does not reach an earlier answer");
});

test("commands change the demo record", async (t) => {
  t.mock.method(Date, "now", () => LOAD + 5000);
  const env = () => previewCall("get_envelope", {});

  assert.equal((await previewCall("switch_workspace", { workspaceId: 5 })).state.workspace.id, 1);
  assert.equal((await previewCall("switch_workspace", { workspaceId: 2 })).state.workspace.id, 2);

  const created = await previewCall("create_project", { name: " New ", clientId: 77, isBillable: 0 });
  assert.equal(created.project_id, LOAD + 5000);
  assert.deepEqual(created.envelope.state.projects[0], {
    id: LOAD + 5000,
    name: " New ",
    code: null,
    color: "#f59e0b",
    client_id: 1,
    client_name: created.envelope.state.clients[0].name,
    is_billable: false,
  });

  const prefs = await previewCall("save_preferences", { lang: "en", odd: 1 });
  assert.deepEqual(prefs, { server_url: DEFAULT_SERVER_URL, connected: true, lang: "en", theme: "dark", odd: 1 });
  assert.equal((await previewCall("set_autostart", { enabled: 1 })).settings.autostart, true);

  const started = (await previewCall("start_timer", { projectId: 404, description: " x ", tags: ["t"] })).state;
  assert.equal(started.running.project_id, LOAD + 5000, "unknown project: the first of the list");
  assert.equal(started.running.description, " x ");
  assert.equal(started.running.started_at, new Date(LOAD + 5000).toISOString());
  assert.equal(started.today_total_seconds, 19200);
  assert.equal((await previewCall("stop_timer", {})).state.running, null);

  assert.deepEqual((await previewCall("accept_signal", { signalId: 12, projectId: 3 })).state.pending_signals, []);
  const before = await env();
  assert.deepEqual(await previewCall("update_entry", { entryId: 98, projectId: null, description: null, duration: "2:00" }), before);
  const updated = (await previewCall("update_entry", { entryId: 98, projectId: 3, description: "" })).state.today_entries[0];
  assert.deepEqual([updated.project_id, updated.project_color, updated.description, updated.client_name],
    [3, "#f59e0b", "", before.state.today_entries[0].client_name]);

  assert.deepEqual((await previewCall("delete_entry", { entryId: 98 })).state.today_entries, []);

  const off = await previewCall("disconnect", {});
  assert.equal(off.settings.connected, false);
  assert.ok(off.state, "disconnect keeps the state");
  assert.equal((await previewCall("oauth_login", { serverUrl: "" })).settings.connected, true);

  for (const name of ["open_web_app", "hide_popover", "no_such_command"]) {
    assert.equal(await previewCall(name, {}), null, name);
  }
});

test("deleting the running entry clears it and leaves the finished one", async () => {
  const env = await previewCall("delete_entry", { entryId: 99 });
  assert.equal(env.state.running, null);
  assert.deepEqual(env.state.today_entries.map((e) => e.id), [98]);
  const running = (await previewCall("update_entry", { entryId: 99, projectId: 2 })).state.running;
  assert.equal(running, null);
});
