// The page ships no font and draws its icons as text: every character beyond ASCII that
// the views write must be in a font the system has, or it shows as an empty box.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const src = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../src");

function charactersBeyondAscii() {
  const found = new Set();
  for (const name of readdirSync(src).filter((n) => /\.(js|css)$/.test(n))) {
    for (const ch of readFileSync(path.join(src, name), "utf8")) {
      if (ch.codePointAt(0) > 0x7f) found.add(ch);
    }
  }
  return [...found];
}

// Whether some installed font holds the code point, from fontconfig's list of each
// font's character ranges ("20-7e a0-1a9 1f512 …").
function installedCoverage() {
  const ranges = execFileSync("fc-list", ["--format", "%{charset}\n"], { encoding: "utf8" })
    .split(/\s+/)
    .filter(Boolean)
    .map((range) => range.split("-").map((hex) => parseInt(hex, 16)));
  return (cp) => ranges.some(([from, to = from]) => cp >= from && cp <= to);
}

test("an installed font holds every character the views write beyond ASCII", () => {
  const characters = charactersBeyondAscii();
  assert.ok(characters.includes("🔒"), "the entry lock is among them");
  const covered = installedCoverage();
  const missing = characters.filter((ch) => !covered(ch.codePointAt(0)));
  assert.deepEqual(
    missing.map((ch) => `${ch} U+${ch.codePointAt(0).toString(16).toUpperCase()}`),
    [],
  );
});
