// Project option lists: the markup of one list is built once for all its selects. While
// the patching render builds a view, a project select gets a one-option stand-in naming
// the list and the chosen id; the patcher gives the live select the list's options.
import { escapeHtml, projectOptions } from "./texts.js";

const LIST_ATTRIBUTE = "data-ovik-option-list";
const SELECTED_ATTRIBUTE = "data-ovik-selected";
let standIns = false;
let current = null;
let nextKey = 1;

export function withOptionStandIns(build) {
  standIns = true;
  try {
    return build();
  } finally {
    standIns = false;
  }
}

// Same options as projectOptions gives.
export function projectSelectOptions(projects, selectedId) {
  if (!standIns || !Array.isArray(projects) || projects.length === 0) return projectOptions(projects, selectedId);
  const list = listFor(projects);
  return `<option ${LIST_ATTRIBUTE}="${list.key}" ${SELECTED_ATTRIBUTE}="${escapeHtml(selectedId ?? "")}"></option>`;
}

function listFor(projects) {
  if (current && current.projects === projects) return current;
  // only these fields reach the options' markup
  const signature = JSON.stringify(projects.map((p) => [p?.id, p?.name, p?.client_name]));
  if (current && current.signature === signature) {
    current.projects = projects;
    return current;
  }
  // NaN marks no option as selected
  current = { key: String(nextKey++), projects, signature, markup: projectOptions(projects, Number.NaN), parsed: null };
  return current;
}

// The stand-in option inside a parsed select, or null.
export function standInOf(select) {
  const first = select.firstElementChild;
  return first && first.hasAttribute(LIST_ATTRIBUTE) ? first : null;
}

// The parsed options of the list that a stand-in names and the option indexes its chosen id marks.
export function optionsFor(standIn) {
  const key = standIn.getAttribute(LIST_ATTRIBUTE);
  if (!current || current.key !== key) throw new Error(`unknown option list ${key}`);
  if (!current.parsed) {
    const template = document.createElement("template");
    template.innerHTML = `<select>${current.markup}</select>`;
    const select = template.content.firstElementChild;
    const byId = new Map();
    [...select.options].forEach((option, index) => {
      const id = Number(option.value);
      if (!byId.has(id)) byId.set(id, []);
      byId.get(id).push(index);
    });
    const fragment = document.createDocumentFragment();
    fragment.append(...select.childNodes);
    current.parsed = { fragment, byId };
  }
  const selected = Number(standIn.getAttribute(SELECTED_ATTRIBUTE) || 0);
  const marked = Number.isNaN(selected) ? [] : (current.parsed.byId.get(selected) ?? []);
  return { key, fragment: current.parsed.fragment, marked };
}
