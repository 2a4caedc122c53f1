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

await report("module");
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
