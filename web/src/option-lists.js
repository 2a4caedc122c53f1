// Project option lists. A list of thousands of options costs much to build and to lay
// out, and a page holds one per suggestion: so while the patching render builds a view, a
// project select gets a stand-in, its one shown option, which names the chosen id. The
// patcher fills the whole list (the one every project select of the view shows) in when
// the user reaches the select and takes it out when the user leaves it; otherwise the
// select shows what the whole list would show, closed. The whole list is parsed once and
// lent to the select the user is at: reaching a select moves it in, leaving gives it back.
import { escapeHtml, groupProjects, optionsOfGroups, projectOptions } from "./texts.js";

const SELECTED_ATTRIBUTE = "data-ovik-selected";
// Marks a stand-in that is the select's own option (its project is not listed).
const OWN_ATTRIBUTE = "data-ovik-own";
let standIns = false;
let current = null;

export function withOptionStandIns(build) {
  standIns = true;
  try {
    return build();
  } finally {
    standIns = false;
  }
}

// The options projectOptions gives, or their stand-in. With `ownName`, a chosen id that no
// project of the list has gets an option of its own, first and chosen, with that name: the
// select shows the project it holds, not the first one listed.
export function projectSelectOptions(projects, selectedId, ownName = null) {
  // An empty list has no stand-in, but it is the list a select left now looks its row up in.
  const list = standIns && Array.isArray(projects) ? listFor(projects) : null;
  if (list !== null && projects.length > 0) return standInMarkup(list, selectedId, ownName);
  return ownOption(projects, selectedId, ownName) + projectOptions(projects, selectedId);
}

function ownOption(projects, selectedId, ownName, extra = "") {
  if (ownName === null) return "";
  const selected = Number(selectedId ?? 0);
  if (Array.isArray(projects) && projects.some((p) => Number(p.id) === selected)) return "";
  return `<option value="${escapeHtml(selectedId)}" selected${extra}>${escapeHtml(ownName)}</option>`;
}

function standInMarkup(list, selectedId, ownName = null) {
  const marked = markedBy(list, selectedId ?? 0);
  const choice = ` ${SELECTED_ATTRIBUTE}="${escapeHtml(selectedId ?? "")}"`;
  if (!marked && ownName !== null) return ownOption(null, selectedId, ownName, `${choice} ${OWN_ATTRIBUTE}`);
  // a fresh select shows the last option marked selected, else its first
  const shown = list.order[marked ? marked[marked.length - 1] : 0];
  return `<option value="${escapeHtml(shown.id)}"${marked ? " selected" : ""}${choice}>${escapeHtml(shown.name)}</option>`;
}

// Only these fields reach the options: a list with the same ones is the same list.
function sameOptions(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    if (x?.id !== y?.id || x?.name !== y?.name || x?.client_name !== y?.client_name) return false;
  }
  return true;
}

function listFor(projects) {
  if (current && current.projects === projects) return current;
  if (current && sameOptions(current.projects, projects)) {
    current.projects = projects;
    return current;
  }
  const groups = groupProjects(projects);
  const order = groups.flatMap((group) => group.projects);
  const indexesOf = new Map();
  order.forEach((project, index) => {
    const id = Number(project.id);
    if (!indexesOf.has(id)) indexesOf.set(id, []);
    indexesOf.get(id).push(index);
  });
  // NaN marks no option as selected
  current = { projects, order, indexesOf, markup: optionsOfGroups(groups, Number.NaN), parsed: null, lent: false };
  return current;
}

// The indexes of the options whose id equals `selectedId` as numbers, or undefined.
function markedBy(list, selectedId) {
  const selected = Number(selectedId);
  return Number.isNaN(selected) ? undefined : list.indexesOf.get(selected);
}

// The chosen id of a select that holds a stand-in, or null.
export function standInChoice(select) {
  const first = select.firstElementChild;
  return first && first.hasAttribute(SELECTED_ATTRIBUTE) ? first.getAttribute(SELECTED_ATTRIBUTE) : null;
}

// The stand-in the latest render gives a select whose chosen id is `selectedId`, or null
// when no project of its list has that id.
export function standInOf(selectedId) {
  if (!current || markedBy(current, selectedId || 0) === undefined) return null;
  const template = document.createElement("template");
  template.innerHTML = standInMarkup(current, selectedId);
  return template.content.firstElementChild;
}

function parsedOptions(markup) {
  const template = document.createElement("template");
  template.innerHTML = `<select>${markup}</select>`;
  const fragment = document.createDocumentFragment();
  fragment.append(...template.content.firstElementChild.childNodes);
  return fragment;
}

// Moves the current list's options into `select` in place of what it holds, those that
// `selectedId` marks marked as the markup would mark them, and chooses as a fresh select
// would. Returns what was lent, to give back. The list is lent to one select at a time;
// while it is out, another select gets a copy of its own.
export function lendWholeList(select, selectedId) {
  const list = current;
  const shared = !list.lent;
  const fragment = shared ? (list.parsed ??= parsedOptions(list.markup)) : parsedOptions(list.markup);
  if (shared) list.lent = true;
  // a select's own option stays, above the list, as the markup puts it
  const standIn = select.firstElementChild;
  const own = standIn && standIn.hasAttribute(OWN_ATTRIBUTE) ? standIn.cloneNode(true) : null;
  own?.removeAttribute(SELECTED_ATTRIBUTE);
  own?.removeAttribute(OWN_ATTRIBUTE);
  const lent = { list: shared ? list : null, count: fragment.childNodes.length, first: fragment.firstChild, own, marked: [] };
  select.replaceChildren(fragment);
  if (own) select.prepend(own);
  const options = select.options;
  const offset = own ? 1 : 0;
  lent.marked = (markedBy(list, selectedId || 0) ?? []).map((index) => options[index + offset]);
  for (const option of lent.marked) option.setAttribute("selected", "");
  const index = lent.marked.length > 0 ? lent.marked[lent.marked.length - 1].index : 0;
  if (select.selectedIndex !== index) select.selectedIndex = index;
  return lent;
}

// Takes what was lent back out of `select`, which is left empty. The options go back to
// be lent again while they are the current list's and the select holds them as lent.
export function returnWholeList(lent, select) {
  for (const option of lent.marked) option.removeAttribute("selected");
  const { list } = lent;
  if (list !== null) list.lent = false;
  const { own } = lent;
  const intact =
    select.childNodes.length === lent.count + (own ? 1 : 0) &&
    (own ? select.firstChild === own && own.nextSibling === lent.first : select.firstChild === lent.first);
  if (list !== null && list === current && intact) {
    own?.remove();
    list.parsed.append(...select.childNodes);
    return;
  }
  if (list !== null) list.parsed = null;
  select.replaceChildren();
}
