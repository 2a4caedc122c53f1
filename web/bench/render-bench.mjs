// Chromium figures of the page with a large state: a composer keystroke and an unchanged
// pushed envelope, each to the end of the page's work with style and layout; for the page
// as shipped and, with a few samples, for the whole-replace render it replaced. Not a test.
// Usage: node bench/render-bench.mjs [--keys 200] [--envelopes 50] [--before 3] [--signals 50]
import { mkdtemp, rm } from "node:fs/promises";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { buildBoth } from "../test/page/reference-build.mjs";
import { stats } from "./stats.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({
  options: {
    keys: { type: "string", default: "200" },
    envelopes: { type: "string", default: "50" },
    before: { type: "string", default: "3" },
    signals: { type: "string", default: "50" },
  },
});
const load = () => loadavg().map((l) => l.toFixed(1)).join(", ");

const dist = await mkdtemp(path.join(tmpdir(), "ovik-web-bench-"));
try {
  await buildBoth(dist);
  process.env.OVIK_WEB_DIST_DIR = dist;
  const { launchBrowser, startServer } = await import("../test/page/harness.mjs");
  const { bigEnvelope, shellPage } = await import("../test/page/fixtures.mjs");
  const server = await startServer();
  const browser = await launchBrowser();
  await browser.context.addInitScript({ path: path.join(here, "measure.js") });
  const env = bigEnvelope({ signals: Number(values.signals) });
  console.log(`state: 2000 projects, 300 clients, 200 entries, ${values.signals} signals; load average ${load()}`);
  try {
    for (const [name, file, count] of [["shipped", "", Number(values.keys)], ["whole-replace", "reference.html", Number(values.before)]]) {
      if (count === 0) continue;
      const page = await shellPage(browser.context, `${server.url}${file}`, env);
      await page.waitForSelector("#composer-input", { timeout: 120000 });

      // real key presses: keydown to the end of the composer's render, style and layout included
      await page.evaluate(() => {
        window.__keys = [];
        let t0 = 0;
        window.addEventListener("keydown", () => (t0 = performance.now()), true);
        document.addEventListener("input", () => {
          document.documentElement.offsetHeight;
          window.__keys.push(performance.now() - t0);
        });
      });
      await page.click("#composer-input");
      const phrase = "Fix the checkout flow @project #tag and review ";
      for (let i = 0; i < count; i++) await page.keyboard.type(phrase[i % phrase.length]);
      await page.waitForFunction((n) => window.__keys.length >= n, count, { timeout: 0 });
      const realKeys = await page.evaluate(() => window.__keys);
      await page.fill("#composer-input", "");

      const envelopes = name === "shipped" ? Number(values.envelopes) : count;
      const measured = await page.evaluate((o) => window.__ovikMeasure(o), { keys: count, envelopes, envelope: env });
      console.log(`[${name}] ${measured.elements} elements; load average ${load()}`);
      console.log(`[${name}] key press (real keys):          ${stats(realKeys)}`);
      console.log(`[${name}] key press (dispatched events):  ${stats(measured.keys)}`);
      console.log(`[${name}]   of which the page's script:      ${stats(measured.keyScript)}`);
      console.log(`[${name}] unchanged envelope:             ${stats(measured.envelopes)}`);
      await page.close();
    }
  } finally {
    await browser.close();
    await server.close();
  }
} finally {
  await rm(dist, { recursive: true, force: true });
}
