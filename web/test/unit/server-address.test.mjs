import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { DEFAULT_SERVER_URL } from "../../src/config.js";

test("the page's default service address is the core's", async () => {
  const header = await readFile(new URL("../../../src/lib/state/settings.hpp", import.meta.url), "utf8");
  const core = /DEFAULT_SERVER_URL\s*=\s*"([^"]*)"/.exec(header);
  assert.ok(core, "the core declares DEFAULT_SERVER_URL");
  assert.equal(DEFAULT_SERVER_URL, core[1]);
});
