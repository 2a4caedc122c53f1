// The same measurements as render-bench.mjs in the program's real web view (WebKitGTK
// under Xvfb), through tests/bench/page's ovik_bench_webkit_page and a stand-in bridge;
// for the page as shipped and, with a few samples, the whole-replace render. Not a test.
// Usage: node bench/webkit-bench.mjs --program <path of ovik_bench_webkit_page> [--keys 200] [--envelopes 50] [--before 3]
import { execFile } from "node:child_process";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs, promisify } from "node:util";
import { buildBoth } from "../test/page/reference-build.mjs";
import { bigEnvelope } from "../test/page/fixtures.mjs";
import { stats } from "./stats.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({
  options: {
    program: { type: "string" },
    keys: { type: "string", default: "200" },
    envelopes: { type: "string", default: "50" },
    before: { type: "string", default: "3" },
  },
});
if (!values.program) {
  console.error("usage: node bench/webkit-bench.mjs --program <ovik_bench_webkit_page> [--keys N] [--envelopes N] [--before N]");
  process.exit(2);
}
const load = () => loadavg().map((l) => l.toFixed(1)).join(", ");

// Runs in the page at document start: the bridge's two objects over an in-page fake.
function standInBridge(text) {
  const callbacks = new Map();
  const listeners = [];
  let next = 1;
  window.ovikBridge = {
    invoke(cmd, args) {
      if (cmd === "plugin:event|listen") {
        const id = next++;
        listeners.push({ event: args.event, id, handler: args.handler });
        return Promise.resolve(id);
      }
      if (cmd === "get_envelope") return Promise.resolve(JSON.parse(text));
      return Promise.resolve(null);
    },
    registerCallback(fn) {
      const id = next++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback: (id) => callbacks.delete(id),
    runCallback: (id, value) => callbacks.get(id)?.(value),
  };
  window.ovikBridgeEvents = {
    unregisterListener() {},
    emit(event, payload) {
      for (const l of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id: l.id, payload });
    },
  };
}

async function run(options) {
  const started = () => document.getElementById("composer-input") && window.__ovikMeasure;
  while (!started()) await new Promise((r) => setTimeout(r, 50));
  const result = await window.__ovikMeasure(options);
  window.webkit.messageHandlers.bench.postMessage(JSON.stringify(result));
}

const dist = await mkdtemp(path.join(tmpdir(), "ovik-webkit-bench-"));
try {
  await buildBoth(dist);
  const env = bigEnvelope();
  const measure = await readFile(path.join(here, "measure.js"), "utf8");
  console.log(`state: 2000 projects, 300 clients, 200 entries, 50 signals; load average ${load()}`);
  for (const [name, file, keys, envelopes] of [
    ["shipped", "index.html", Number(values.keys), Number(values.envelopes)],
    ["whole-replace", "reference.html", Number(values.before), Number(values.before)],
  ]) {
    if (keys === 0) continue;
    const script = path.join(dist, `bench-${name}.js`);
    const text = JSON.stringify(env);
    await writeFile(script, [
      `(${standInBridge})(${JSON.stringify(text)});`,
      measure,
      `(${run})({ keys: ${keys}, envelopes: ${envelopes}, envelope: JSON.parse(${JSON.stringify(text)}) });`,
    ].join("\n"));
    const { stdout } = await promisify(execFile)("xvfb-run", ["-a", "-s", "-screen 0 1280x800x24", values.program, dist, script, file], {
      maxBuffer: 64 << 20,
      timeout: 0,
    });
    const result = JSON.parse(stdout.trim().split("\n").at(-1));
    console.log(`[${name}] ${result.elements} elements; load average ${load()}`);
    console.log(`[${name}] key press (dispatched events):  ${stats(result.keys)}`);
    console.log(`[${name}]   of which the page's script:      ${stats(result.keyScript)}`);
    console.log(`[${name}] unchanged envelope:             ${stats(result.envelopes)}`);
  }
} finally {
  await rm(dist, { recursive: true, force: true });
}
