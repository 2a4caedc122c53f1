// Keystroke-to-render and full-render times of the page in Chromium with a large state.
// Prints median and p95; not a test.
// Usage: node bench/render-bench.mjs [--keys 200] [--renders 200] [--signals 50]
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import * as esbuild from "esbuild";
import { SCRIPT_NAME, STYLE_NAME, buildPage } from "../build.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({
  options: {
    keys: { type: "string", default: "200" },
    renders: { type: "string", default: "200" },
    signals: { type: "string", default: "50" },
  },
});
const KEYS = Number(values.keys);
const RENDERS = Number(values.renders);
const SIGNALS = Number(values.signals);
const started = Date.now();
const progress = (what) => console.error(`[${((Date.now() - started) / 1000).toFixed(0)} s] ${what}`);

function bigEnvelope() {
  const now = Date.now();
  const clients = Array.from({ length: 300 }, (_, i) => ({ id: i + 1, name: `Client ${String(i).padStart(3, "0")}`, color: null }));
  const projects = Array.from({ length: 2000 }, (_, i) => ({
    id: i + 1,
    name: `Project ${i} ${["Alpha", "Beta", "Gamma", "Delta"][i % 4]}`,
    code: `P${i}`,
    color: ["#11837a", "#3b82f6", "#f59e0b"][i % 3],
    client_id: (i % 300) + 1,
    client_name: clients[i % 300].name,
    is_billable: true,
  }));
  const entry = (id, running) => ({
    id, project_id: (id % 2000) + 1, project_name: projects[id % 2000].name, project_color: "#3b82f6",
    client_name: projects[id % 2000].client_name, description: `Entry ${id}`,
    started_at: new Date(now - 3600000).toISOString(), ended_at: running ? null : new Date(now).toISOString(),
    is_running: running, duration_seconds: 1800, tags: [], can_edit: true,
  });
  return {
    settings: { server_url: "https://app.ovik.io", connected: true, lang: "de", theme: "dark", version: "0.4.0", autostart: false },
    state: {
      server_time: new Date(now).toISOString(),
      user: { id: 1, name: "Bench", email: "bench@example.com", timezone: "UTC" },
      workspace: { id: 1, name: "Bench" },
      workspaces: [{ id: 1, name: "Bench" }, { id: 2, name: "Other" }],
      can_create_projects: true,
      clients,
      running: entry(5000, true),
      today_total_seconds: 20000,
      today_entries: Array.from({ length: 200 }, (_, i) => entry(i + 1, false)),
      pending_signals: Array.from({ length: SIGNALS }, (_, i) => ({
        signal_id: i + 1, source: "git_commit", source_label: "Git", title: `Signal ${i}`, description: null,
        started_at: new Date(now - 3600000).toISOString(), ended_at: new Date(now).toISOString(),
        duration_seconds: 1800, suggested_project_id: (i % 2000) + 1, suggested_project_name: null,
      })),
      projects,
    },
    error: null,
  };
}

function stats(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  return `median ${at(0.5).toFixed(2)} ms, p95 ${at(0.95).toFixed(2)} ms, max ${sorted.at(-1).toFixed(2)} ms (n=${sorted.length})`;
}

const dist = await mkdtemp(path.join(tmpdir(), "ovik-web-bench-"));
try {
  await buildPage(dist);
  // Same page, but the script also hands render to the benchmark.
  await esbuild.build({
    entryPoints: [path.join(here, "bench-entry.js")], bundle: true, minify: true, format: "esm",
    target: "es2022", outfile: path.join(dist, SCRIPT_NAME), logLevel: "warning",
  });
  process.env.OVIK_WEB_DIST_DIR = dist;
  const { launchBrowser, openPage, startServer } = await import("../test/page/harness.mjs");
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    const env = bigEnvelope();
    const answers = { get_envelope: env, start_timer: env, hide_popover: null };
    const page = await openPage(browser.context, server.url, { shell: { answers } });
    await page.waitForSelector("#composer-input", { timeout: 60000 });
    await page.evaluate(() => {
      window.__keys = [];
      let t0 = 0;
      window.addEventListener("keydown", () => (t0 = performance.now()), true);
      // bubbles after the composer's own listener, which renders synchronously
      document.addEventListener("input", () => {
        const t1 = performance.now();
        requestAnimationFrame(() => window.__keys.push({ render: t1 - t0, frame: performance.now() - t0 }));
      });
    });
    await page.click("#composer-input");
    const phrase = "Fix the checkout flow @project #tag and review ";
    const typed = Array.from({ length: KEYS }, (_, i) => phrase[i % phrase.length]).join("");
    for (const [i, ch] of [...typed].entries()) {
      await page.keyboard.type(ch);
      if ((i + 1) % 20 === 0) progress(`${i + 1} keystrokes`);
    }
    await page.waitForFunction((n) => window.__keys.length >= n, KEYS, { timeout: 120000 });
    const keys = await page.evaluate(() => window.__keys);
    const full = [];
    for (let i = 0; i < RENDERS; i++) {
      full.push(await page.evaluate(() => {
        const t = performance.now();
        window.__ovikBench.render();
        return performance.now() - t;
      }));
      if ((i + 1) % 20 === 0) progress(`${i + 1} full renders`);
    }
    {
      // where one render's time goes
      console.log(await page.evaluate(() => {
        const b = window.__ovikBench;
        const t = [performance.now()];
        b.groupProjects(b.uiState.data.projects); t.push(performance.now());
        const html = b.renderMain(); t.push(performance.now());
        const app = document.getElementById("app");
        app.innerHTML = html; t.push(performance.now());
        b.bindHandlers(); t.push(performance.now());
        document.body.offsetHeight; t.push(performance.now());
        const parts = t.slice(1).map((x, i) => (x - t[i]).toFixed(1));
        return `one render, parts: groupProjects ${parts[0]} ms, markup ${parts[1]} ms, innerHTML ${parts[2]} ms, bindHandlers ${parts[3]} ms, style and layout ${parts[4]} ms`;
      }));
    }
    const size = await page.evaluate(() => document.querySelectorAll("*").length);
    console.log(`state: 2000 projects, 300 clients, 200 finished entries, ${SIGNALS} signals; ${size} elements per render`);
    console.log(`keystroke -> end of its render:     ${stats(keys.map((k) => k.render))}`);
    console.log(`keystroke -> next animation frame:  ${stats(keys.map((k) => k.frame))}`);
    console.log(`full render():                      ${stats(full)}`);
  } finally {
    await browser.close();
    await server.close();
  }
} finally {
  await rm(dist, { recursive: true, force: true });
}
