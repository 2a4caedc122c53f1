// Bundles the page into the three files that the program embeds:
//   <outdir>/index.html, <outdir>/assets/index-Bo0hqbgY.js, <outdir>/assets/index-BMVfUWSK.css
// Usage: node build.mjs --outdir <folder>
import { copyFile, mkdir } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import * as esbuild from "esbuild";

export const SCRIPT_NAME = "assets/index-Bo0hqbgY.js";
export const STYLE_NAME = "assets/index-BMVfUWSK.css";

const here = path.dirname(fileURLToPath(import.meta.url));

export async function buildPage(outdir) {
  await mkdir(path.join(outdir, "assets"), { recursive: true });
  const common = { bundle: true, minify: true, legalComments: "none", logLevel: "warning", charset: "utf8" };
  await esbuild.build({
    ...common,
    entryPoints: [path.join(here, "src/main.js")],
    outfile: path.join(outdir, SCRIPT_NAME),
    format: "esm",
    target: "es2022",
  });
  await esbuild.build({
    ...common,
    entryPoints: [path.join(here, "src/style.css")],
    outfile: path.join(outdir, STYLE_NAME),
    // keep color-mix and the rest exactly as written
    target: "chrome120",
  });
  await copyFile(path.join(here, "index.html"), path.join(outdir, "index.html"));
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const { values } = parseArgs({ options: { outdir: { type: "string" } } });
  if (!values.outdir) {
    console.error("usage: node build.mjs --outdir <folder>");
    process.exit(2);
  }
  await buildPage(path.resolve(values.outdir));
}
