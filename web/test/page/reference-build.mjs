// Builds the page twice into one folder: as shipped (index.html) and with the whole-replace
// commit step (reference.html), for the sameness test and the benchmark's "before" figures.
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";
import { SCRIPT_NAME, buildPage } from "../../build.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const REFERENCE_SCRIPT = "assets/reference.js";

const wholeReplace = {
  name: "whole-replace",
  setup(build) {
    build.onResolve({ filter: /\/dom-patch\.js$/ }, () => ({ path: path.join(here, "whole-replace.mjs") }));
  },
};

// `entry` is the script's entry module (the page's main.js unless a bench adds hooks).
export async function buildBoth(outdir, entry = path.join(here, "../../src/main.js")) {
  await buildPage(outdir);
  const common = { entryPoints: [entry], bundle: true, minify: true, format: "esm", target: "es2022", logLevel: "warning", charset: "utf8" };
  await esbuild.build({ ...common, outfile: path.join(outdir, SCRIPT_NAME) });
  await esbuild.build({ ...common, outfile: path.join(outdir, REFERENCE_SCRIPT), plugins: [wholeReplace] });
  const html = await readFile(path.join(outdir, "index.html"), "utf8");
  await writeFile(path.join(outdir, "reference.html"), html.replace(`/${SCRIPT_NAME}`, `/${REFERENCE_SCRIPT}`));
}
