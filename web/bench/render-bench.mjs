// Chromium figures of the page with a large state (see plan.mjs), each to the frame that
// shows it drawn; for the page as shipped and, with a few samples, for the whole-replace
// render it replaced. Not a test.
// Usage: node bench/render-bench.mjs [--projects 2000,8000] [--keys 200] [--envelopes 50] [--before 3]
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { buildBoth } from "../test/page/reference-build.mjs";
import { REACHED, benchOptions, describe, loadAverage, pageOf, report, reportReached, runsFor, workspace } from "./plan.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const options = benchOptions();

const dist = await mkdtemp(path.join(tmpdir(), "ovik-web-bench-"));
try {
  await buildBoth(dist);
  process.env.OVIK_WEB_DIST_DIR = dist;
  const { launchBrowser, startServer } = await import("../test/page/harness.mjs");
  const { shellPage } = await import("../test/page/fixtures.mjs");
  const server = await startServer();
  const browser = await launchBrowser();
  await browser.context.addInitScript({ path: path.join(here, "measure.js") });
  // the whole-replace page takes seconds to its first render on a loaded machine
  browser.context.setDefaultNavigationTimeout(0);
  try {
    for (const projects of options.sizes) {
      const { env, sets } = workspace(projects);
      console.log(`state: ${describe(projects)}; load average ${loadAverage()}`);
      const results = {};
      for (const [name, keys, envelopes, reach, reaches] of runsFor(options, projects)) {
        const page = await shellPage(browser.context, `${server.url}${pageOf(name)}`, env);
        await page.waitForSelector("#composer-input", { timeout: 600000 });
        await page.evaluate(() => window.__ovikWatchKeys());
        await page.click("#composer-input");
        const phrase = "Fix the checkout flow @project #tag and review ";
        for (let i = 0; i < keys; i++) await page.keyboard.type(phrase[i % phrase.length]);
        await page.waitForFunction((n) => window.__ovikKeys.length >= n, keys, { timeout: 0 });
        const realKeys = await page.evaluate(() => window.__ovikKeys);
        await page.fill("#composer-input", "");
        const result = await page.evaluate((o) => window.__ovikMeasure(o), { keys, envelopes, sets, reach, reaches });
        report(`${name} ${projects}`, result, realKeys);
        results[name] = result;
        await page.close();
      }
      reportReached(projects, results.shipped, results[REACHED]);
    }
  } finally {
    await browser.close();
    await server.close();
  }
} finally {
  await rm(dist, { recursive: true, force: true });
}
