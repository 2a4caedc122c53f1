const bridge = window.ovikBridge;
const report = (what, extra = {}) => bridge.invoke("report", { what, ...extra });
const rejection = async (cmd, args) => {
  try {
    await bridge.invoke(cmd, args);
    return "resolved";
  } catch (e) {
    return typeof e === "string" ? e : "not a string: " + String(e);
  }
};

async function plain() {
  let evalRan = false;
  try { eval("evalRan = true"); } catch (_) { /* blocked by the policy */ }
  await report(evalRan ? "eval-ran" : "eval-blocked");
  await report("style", { color: getComputedStyle(document.getElementById("app")).color });
  await report("secure", { value: window.isSecureContext, origin: location.origin });
  await report("rejected", { message: await rejection("no_such_command", {}) });
  await report("rejected", { message: await rejection("plugin:window|close", {}) });
  await report("rejected", { message: await rejection("plugin:opener|open_url", { url: "file:///etc/passwd" }) });
  await report("rejected", { message: await rejection("plugin:event|emit", { event: "x" }) });
  await report("answer", { value: await bridge.invoke("echo", { n: 7, text: "ä\"\\" }) });
  // Text that was not valid UTF-8 on the native side (the probe's --not-utf8 run).
  const settled = (cmd) => bridge.invoke(cmd, {}).then((value) => ({ value }), (error) => ({ error }));
  await report("not-utf8-answer", await settled("not_utf8_answer"));
  await report("not-utf8-rejection", await settled("not_utf8_rejection"));
  // Leaving the program's own origin is refused; the page stays.
  window.open("http://127.0.0.1:9/popup");
  location.href = "http://127.0.0.1:9/elsewhere";
  await new Promise((resolve) => setTimeout(resolve, 300));
  await report("still-here", { href: location.href });
  const handler = bridge.registerCallback((e) => report("event", { event: e.event, payload: e.payload, id: e.id }));
  const eventId = await bridge.invoke("plugin:event|listen", { event: "probe:ping", target: { kind: "Any" }, handler });
  await report("listening", { eventId });
}

// A ping was held while the page booted; a newer one comes as soon as it listens.
async function newest() {
  let last = null;
  const seen = [];
  const pinged = bridge.registerCallback((e) => {
    last = e.payload;
    seen.push(e.payload);
  });
  await Promise.all([
    bridge.invoke("plugin:event|listen", { event: "probe:ping", target: { kind: "Any" }, handler: pinged }),
    bridge.invoke("emit_newer"),
  ]);
  // What the shell sent before these answers has run by the end of the next task.
  await new Promise((resolve) => setTimeout(resolve, 0));
  await report("last", { payload: last });
  // The answer is the state pushed just before it; a newer one follows right behind. It
  // comes as the very value of the newest the page has heard by then (the one or the other).
  const answer = await bridge.invoke("echo_state").catch((e) => ({ failed: String(e) }));
  await report("same", { answer, newest: answer === seen.at(-1), shared: seen.includes(answer) });
  const pushed = seen.find((p) => p.n === 3);
  const same = (a) => JSON.stringify(a) === JSON.stringify(pushed);
  // Hidden, the page is sent no events: the answer comes whole.
  await bridge.invoke("hide");
  const held = await bridge.invoke("echo_state");
  await report("held", { answer: held, same: same(held), shared: seen.includes(held) });
  await report("done");
}

// A state, the answer that is that state and a newer state right behind it (or sent just
// before the answer): the page
// shows each state it hears and each answer it gets, as the program's page does, and ends
// on the newer state every time.
async function order() {
  let shown = null;
  // (the native side hands the arguments' members over in whatever order)
  const key = (of) => `${of.run} ${of.worker} ${of.late}`;
  const heard = new Map();
  const handler = bridge.registerCallback((e) => {
    shown = e.payload;
    heard.get(key(e.payload.of))?.(e.payload);
  });
  await bridge.invoke("plugin:event|listen", { event: "probe:state", target: { kind: "Any" }, handler });
  const ended = { main: 0, worker: 0, late_main: 0, late_worker: 0 };
  for (const late of [false, true]) {
    for (const worker of [false, true]) {
      for (let run = 0; run < 50; run++) {
        const of = { run, worker, late };
        const newer = new Promise((resolve) => heard.set(key(of), (p) => p.v === "B" && resolve()));
        shown = await bridge.invoke("order", of);
        await newer;
        if (shown.v === "B" && shown.of.run === run) ended[`${late ? "late_" : ""}${worker ? "worker" : "main"}`]++;
      }
    }
  }
  await report("order", ended);
  await report("done");
}

// A select's list opened while the window is shown, as the window hides, while it is
// hidden and once it is shown again. Each step ends with a call: the shell handles what the
// page asked for before it answers.
async function list() {
  const select = document.createElement("select");
  select.innerHTML = "<option>Birne</option><option>Dattel</option><option>Feige</option>";
  document.body.append(select);
  // (the shell maps the window once the page listens, and focuses it)
  const handler = bridge.registerCallback(() => {});
  await bridge.invoke("plugin:event|listen", { event: "probe:ping", target: { kind: "Any" }, handler });
  const shown = async () => {
    if (!document.hasFocus()) await new Promise((resolve) => window.addEventListener("focus", resolve, { once: true }));
  };
  const open = () => {
    select.focus();
    select.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0, view: window }));
  };
  await shown();
  open();
  await report("opened while shown");
  await bridge.invoke("hide");
  await report("hidden");
  open();
  await report("opened while hidden");
  await bridge.invoke("show");
  await shown();
  open();
  await report("opened once shown");
  await report("done");
}

await report("module");
const mode = await bridge.invoke("mode");
if (mode === "newest") await newest();
else if (mode === "order") await order().catch((e) => report("done", { failed: String(e) }));
else if (mode === "list") await list();
else await plain();
