// What both page benchmarks measure, and how they print it: composer keystrokes, an
// unchanged pushed envelope and envelopes whose project list changes each time (one
// project renamed back and forth), for each workspace size asked for; once on the page
// untouched and once after the user reached every suggestion's project select and left it.
import { loadavg } from "node:os";
import { parseArgs } from "node:util";
import { bigEnvelope } from "../test/page/fixtures.mjs";
import { stats } from "./stats.mjs";

export function benchOptions(extra = {}) {
  const { values } = parseArgs({
    options: {
      projects: { type: "string", default: "2000,8000" },
      keys: { type: "string", default: "200" },
      envelopes: { type: "string", default: "50" },
      before: { type: "string", default: "3" },
      ...extra,
    },
  });
  return {
    ...values,
    sizes: values.projects.split(",").map(Number),
    keys: Number(values.keys),
    envelopes: Number(values.envelopes),
    before: Number(values.before),
  };
}

export const loadAverage = () => loadavg().map((l) => l.toFixed(1)).join(", ");

// The envelope texts of one size: the page starts from the first.
export function workspace(projects) {
  const env = bigEnvelope({ projects });
  const renamed = structuredClone(env);
  renamed.state.projects[17].name += " (umbenannt)";
  const text = JSON.stringify(env);
  return {
    env,
    text,
    sets: { "unchanged envelope": [text], "changed project list": [JSON.stringify(renamed), text] },
  };
}

export function describe(projects) {
  return `${projects} projects, 300 clients, 200 entries, 50 signals`;
}

export const REACHED = "shipped, selects reached and left";

// The page as shipped with all samples, untouched and with the selects reached (each on a
// fresh page, so both measure after the same history); the whole-replace render it
// replaced with a few, at the first size only (a render there takes seconds). Each run:
// [name, keys, envelopes, reach, reaches]: the page as shipped also times reaching each
// project select.
export function runsFor(options, projects) {
  const runs = [
    ["shipped", options.keys, options.envelopes, false, options.envelopes],
    [REACHED, options.keys, options.envelopes, true, 0],
  ];
  if (options.before > 0 && projects === options.sizes[0]) runs.push(["whole-replace", options.before, options.before, false, 0]);
  return runs;
}

export const pageOf = (name) => (name === "whole-replace" ? "reference.html" : "index.html");

// The changed project list untouched and after the selects were reached, side by side.
export function reportReached(projects, untouched, reached) {
  const set = "changed project list";
  const median = (samples) => [...samples].sort((a, b) => a - b)[Math.ceil(samples.length / 2) - 1];
  const [a, b] = [median(untouched.sets[set]), median(reached.sets[set])];
  console.log(
    `[${projects}] ${set}: untouched median ${a.toFixed(2)} ms, every suggestion's select reached and left ` +
      `median ${b.toFixed(2)} ms (${(b / a).toFixed(2)}x)`,
  );
}

export function report(name, result, realKeys = null) {
  const line = (what, samples) => console.log(`[${name}] ${what.padEnd(36)}${stats(samples)}`);
  console.log(`[${name}] ${result.elements} elements; load average ${loadAverage()}`);
  if (realKeys) line("key press (real keys):", realKeys);
  line("key press (dispatched events):", result.keys);
  line("  of which the page's script:", result.keyScript);
  line("frame without a change:", result.idle);
  line("a typed key the page never hears:", result.textOnly);
  for (const [set, samples] of Object.entries(result.sets)) {
    line(`${set}:`, samples);
    line("  of which script (parse included):", result.setScript[set]);
    line("  of which the JSON parse:", result.setParse[set]);
  }
  for (const [select, figures] of Object.entries(result.reach ?? {})) {
    line(`reach the ${select}'s select (focus):`, figures.focus);
    line("  then busy at once, longest:", figures.after);
    line("  click on it:", figures.click);
    line("  click on it, to its whole list:", figures.open);
    line("  leave it:", figures.leave);
  }
  if (result.inUse) line("pushed list change, a select in use:", result.inUse);
}
