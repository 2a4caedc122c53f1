// The one-line composer's text: "@project" picks the project, "#tag" adds a tag, the rest
// describes; "@" at the end asks for project candidates. Its controls are bound in actions.js.
import { listOf } from "./values.js";

// JavaScript's \s and trim() cover exactly the page's white-space set.
const TRAILING_QUERY = /(^|\s)@([^\s@#]{1,40})$/;
const DIGITS_ONLY_TAG = /^#[0-9]+$/;

const lower = (value) => String(value ?? "").toLowerCase();

export function parseComposer(text, projects = []) {
  const trimmed = String(text ?? "").trim();
  const result = { description: "", matchedProject: null, projectQuery: null, tags: [] };
  if (trimmed === "") return result;

  const words = [];
  for (const word of trimmed.split(/\s+/)) {
    if (word.startsWith("#") && word.length > 1 && !DIGITS_ONLY_TAG.test(word)) {
      const tag = word.slice(1);
      if (!result.tags.includes(tag)) result.tags.push(tag);
    } else if (word.startsWith("@") && word.length > 1 && !word.includes(".") && result.projectQuery === null) {
      result.projectQuery = word.slice(1);
    } else {
      words.push(word);
    }
  }
  const list = listOf(projects);
  if (result.projectQuery !== null && list.length > 0) {
    result.matchedProject = matchProject(result.projectQuery, list);
  }
  result.description = words.join(" ");
  return result;
}

// Lower-cased fields of each project, once per project list (a keystroke matches again).
const loweredLists = new WeakMap();

function lowered(projects) {
  let list = loweredLists.get(projects);
  if (!list) {
    list = projects.map((p) => {
      const name = lower(p.name);
      return { name, code: lower(p.code), joined: name.replace(/\s/g, ""), client: lower(p.client_name) };
    });
    loweredLists.set(projects, list);
  }
  return list;
}

const MATCH_RULES = [
  (p, q) => p.name === q,
  (p, q) => p.code === q,
  (p, q) => p.joined.startsWith(q),
  (p, q) => p.name.includes(q),
  (p, q) => p.client.includes(q),
];

export function matchProject(query, projects) {
  const q = lower(query);
  const fields = lowered(projects);
  for (const rule of MATCH_RULES) {
    const index = fields.findIndex((p) => rule(p, q));
    if (index !== -1) return projects[index];
  }
  return null;
}

export function autocompleteQuery(text) {
  const m = TRAILING_QUERY.exec(String(text ?? ""));
  return m ? m[2] : null;
}

export function replaceAutocompleteQuery(text, name) {
  const source = String(text ?? "");
  const m = TRAILING_QUERY.exec(source);
  if (!m) return source;
  const word = String(name ?? "").trim().replace(/\s/g, "");
  // Plain concatenation: a "$" in the name must not act as a replacement pattern.
  return `${source.slice(0, m.index)}${m[1]}@${word} `;
}

export function autocompleteCandidates(text, projects) {
  const query = autocompleteQuery(text);
  if (query === null) return [];
  const q = lower(query);
  const list = listOf(projects);
  const fields = lowered(list);
  const found = [];
  for (let i = 0; i < list.length && found.length < 5; i++) {
    if (fields[i].name.includes(q) || fields[i].client.includes(q)) found.push(list[i]);
  }
  return found;
}
