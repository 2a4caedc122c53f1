// The same measurements as render-bench.mjs in the program's real web view (WebKitGTK
// under Xvfb, set up as the program sets up its popover), through tests/bench/page's
// ovik_bench_webkit_page and a stand-in bridge; for the page as shipped and, with a few
// samples, the whole-replace render. Not a test.
// Usage: node bench/webkit-bench.mjs --program <path of ovik_bench_webkit_page>
//          [--projects 2000,8000] [--keys 200] [--envelopes 50] [--before 3]
import { execFile } from "node:child_process";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { buildBoth } from "../test/page/reference-build.mjs";
import { REACHED, benchOptions, describe, loadAverage, pageOf, report, reportReached, runsFor, workspace } from "./plan.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const options = benchOptions({ program: { type: "string" } });
if (!options.program) {
  console.error("usage: node bench/webkit-bench.mjs --program <ovik_bench_webkit_page> [--projects N,M] [--keys N] [--envelopes N] [--before N]");
  process.exit(2);
}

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

async function run(plan) {
  const started = () => document.getElementById("composer-input") && window.__ovikMeasure;
  while (!started()) await new Promise((r) => setTimeout(r, 50));
  const result = await window.__ovikMeasure(plan);
  window.webkit.messageHandlers.bench.postMessage(JSON.stringify(result));
}

const dist = await mkdtemp(path.join(tmpdir(), "ovik-webkit-bench-"));
try {
  await buildBoth(dist);
  const measure = await readFile(path.join(here, "measure.js"), "utf8");
  for (const projects of options.sizes) {
    const { text, sets } = workspace(projects);
    console.log(`state: ${describe(projects)}; load average ${loadAverage()}`);
    const results = {};
    for (const [name, keys, envelopes, reach, reaches] of runsFor(options, projects)) {
      const script = path.join(dist, `bench-${name.replace(/\W+/g, "-")}.js`);
      await writeFile(script, [
        `(${standInBridge})(${JSON.stringify(text)});`,
        measure,
        `(${run})(${JSON.stringify({ keys, envelopes, sets, reach, reaches })});`,
      ].join("\n"));
      const { stdout } = await promisify(execFile)("xvfb-run", ["-a", "-s", "-screen 0 1280x800x24", options.program, dist, script, pageOf(name)], {
        maxBuffer: 64 << 20,
        timeout: 0,
      });
      results[name] = JSON.parse(stdout.trim().split("\n").at(-1));
      report(`${name} ${projects}`, results[name]);
    }
    reportReached(projects, results.shipped, results[REACHED]);
  }
} finally {
  await rm(dist, { recursive: true, force: true });
}
