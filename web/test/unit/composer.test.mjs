import { test } from "node:test";
import assert from "node:assert/strict";
import {
  autocompleteCandidates,
  autocompleteQuery,
  parseComposer,
  replaceAutocompleteQuery,
} from "../../src/composer.js";

const webShop = { id: 1, name: "Web Shop", code: "WS", client_name: "Harbour" };
const website = { id: 2, name: "Website", code: "WEB", client_name: "Meadow" };
const intranet = { id: 3, name: "Intranet", code: null, client_name: "Harbour" };
const projects = [webShop, website, intranet];

test("the worked example", () => {
  assert.deepEqual(parseComposer("  Fix checkout @shop #backend  #urgent #42 #backend review", projects), {
    description: "Fix checkout #42 review",
    matchedProject: webShop,
    projectQuery: "shop",
    tags: ["backend", "urgent"],
  });
});

test("project matching rules in their order", () => {
  const cases = [
    ["@web", website, "code beats an earlier joined-name prefix"],
    ["@websh", webShop, "joined name starts with the query"],
    ["@harbour", webShop, "client name, first in list order"],
    ["@bsh", null, "joined name only tested at its start"],
    ["@WEBSITE", website, "name equality after lower-casing"],
    ["@tranet", intranet, "name contains"],
    ["@webshop", webShop, "completed word matches again"],
  ];
  for (const [text, want, why] of cases) {
    const parsed = parseComposer(text, projects);
    assert.equal(parsed.matchedProject, want, why);
    assert.equal(parsed.description, "", `${why}: the word leaves the description`);
  }
  assert.equal(parseComposer("@web", []).matchedProject, null);
  assert.equal(parseComposer("@web").projectQuery, "web");
});

test("word rules for tags, project words and plain words", () => {
  const cases = [
    ["", "", null, []],
    [" \t\u00a0\u3000 ", "", null, []],
    ["# @", "# @", null, []],
    ["##", "", null, ["#"]],
    ["#42 #4a #-1", "#42", null, ["4a", "-1"]],
    ["#١٢", "", null, ["١٢"]],
    ["#fix, #a #a #A", "", null, ["fix,", "a", "A"]],
    ["@a.b @web", "@a.b", "web", []],
    ["x@web a#b", "x@web a#b", null, []],
    ["@Web @Intranet notes", "@Intranet notes", "Web", []],
    ["lunch @home.office", "lunch @home.office", null, []],
    ["#@x @#y", "", "#y", ["@x"]],
    ["a\u2003b\u200a\u205fc", "a b c", null, []],
  ];
  for (const [text, description, query, tags] of cases) {
    const parsed = parseComposer(text, []);
    assert.deepEqual(
      { description: parsed.description, query: parsed.projectQuery, tags: parsed.tags },
      { description, query, tags },
      JSON.stringify(text),
    );
  }
  assert.equal(parseComposer("@Web @Intranet notes", projects).matchedProject, website);
  assert.deepEqual(parseComposer(null), { description: "", matchedProject: null, projectQuery: null, tags: [] });
});

test("autocomplete query at the end of the text", () => {
  const cases = [
    ["Fix @we", "we"],
    ["@we", "we"],
    ["Fix\t@a.b", "a.b"],
    ["Fix @we ", null],
    ["Fix@we", null],
    ["Fix @", null],
    ["Fix @a@b", null],
    ["Fix @a#b", null],
    ["@" + "x".repeat(40), "x".repeat(40)],
    ["@" + "x".repeat(41), null],
    ["@" + "😀".repeat(20), "😀".repeat(20)],
    ["@" + "😀".repeat(20) + "x", null],
    [null, null],
  ];
  for (const [text, want] of cases) assert.equal(autocompleteQuery(text), want, JSON.stringify(text));
});

test("autocomplete candidates: name or client contains, list order, at most five", () => {
  const ids = (text, list = projects) => autocompleteCandidates(text, list).map((p) => p.id);
  assert.deepEqual(ids("Fix @we"), [1, 2]);
  assert.deepEqual(ids("Fix @har"), [1, 3]);
  assert.deepEqual(ids("Fix @ws"), [], "codes play no part");
  assert.deepEqual(ids("Fix @we "), []);
  assert.deepEqual(ids("Fix@we"), []);
  const many = Array.from({ length: 7 }, (_, i) => ({ id: i + 10, name: `Alpha ${i}`, client_name: "" }));
  assert.deepEqual(ids("@alp", many), [10, 11, 12, 13, 14]);
});

test("completing the @ word", () => {
  const cases = [
    ["Fix @we", "Web Shop", "Fix @WebShop "],
    ["@we", "  Web   Shop  ", "@WebShop "],
    ["Fix\t@we", "Web Shop", "Fix\t@WebShop "],
    ["Fix @we", "Cost $& $1 $$", "Fix @Cost$&$1$$ "],
    ["Fix @we ", "Web Shop", "Fix @we "],
    ["Fix@we", "Web Shop", "Fix@we"],
  ];
  for (const [text, name, want] of cases) assert.equal(replaceAutocompleteQuery(text, name), want, text);
  const completed = replaceAutocompleteQuery("Fix @we", webShop.name);
  assert.equal(parseComposer(completed, projects).matchedProject, webShop);
});
