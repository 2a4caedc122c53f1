// Brings the container's content in line with a view's markup in place: elements of
// the same kind stay (with their listeners, scroll position, an open select or a
// composition), only what differs is written. What shows afterwards is what writing
// the markup whole would show: elements, attributes, texts, values, check marks,
// chosen options, focus and caret.
import { optionsFor, standInOf, withOptionStandIns } from "./option-lists.js";
import { bindWithin } from "./binding.js";

const LIST = Symbol("option list");
const MARKED = Symbol("marked options");

export function commitView(app, buildMarkup, bind) {
  const focused = document.activeElement;
  const focusedId = focused && focused.id ? focused.id : "";
  const caret = focused && typeof focused.selectionStart === "number" ? focused.selectionStart : null;
  const focusedRecord = focused ? recordOf(focused) : "";
  const template = document.createElement("template");
  template.innerHTML = withOptionStandIns(buildMarkup);
  inserted = [];
  patchChildren(app, template.content);
  bindWithin(inserted, bind);
  inserted = null;
  // A kept control that now stands for another record (the rows moved under it) must not
  // take the user's next key to that record: it loses the focus, as a replaced one would.
  if (document.activeElement === focused && focused !== document.body && recordOf(focused) !== focusedRecord) focused.blur();
  restoreFocus(focusedId, caret);
}

// The record a control acts on: its data attributes, names and values.
function recordOf(element) {
  let record = "";
  for (const { name, value } of element.attributes) if (name.startsWith("data-")) record += `${name}=${value}\n`;
  return record;
}

function restoreFocus(focusedId, caret) {
  if (focusedId === "") return;
  const target = document.getElementById(focusedId);
  if (!target) return;
  if (document.activeElement !== target) target.focus();
  if (caret !== null && typeof target.setSelectionRange === "function") {
    try {
      if (target.selectionStart !== caret || target.selectionEnd !== caret) target.setSelectionRange(caret, caret);
    } catch {
      // some field types refuse a selection; the focus is what matters
    }
  }
}

// Elements of one kind: same tag, id, class, input type and data attribute names. The
// ids and data attributes give a control its listeners, so a kept element keeps its role.
function sameKind(live, next) {
  if (live.nodeType !== next.nodeType) return false;
  if (live.nodeType !== Node.ELEMENT_NODE) return true;
  return (
    live.localName === next.localName &&
    live.id === next.id &&
    live.getAttribute("class") === next.getAttribute("class") &&
    live.getAttribute("type") === next.getAttribute("type") &&
    dataNames(live) === dataNames(next)
  );
}

function dataNames(element) {
  let names = "";
  for (const { name } of element.attributes) if (name.startsWith("data-")) names += `${name} `;
  return names;
}

const LOOKAHEAD = 8;
let inserted = null;

function laterMatch(liveChild, next) {
  let candidate = liveChild?.nextSibling ?? null;
  for (let i = 0; candidate && i < LOOKAHEAD; i++, candidate = candidate.nextSibling) {
    if (sameKind(candidate, next)) return candidate;
  }
  return null;
}

function patchChildren(live, next) {
  let liveChild = live.firstChild;
  let nextChild = next.firstChild;
  while (nextChild) {
    const following = nextChild.nextSibling;
    if (liveChild && sameKind(liveChild, nextChild)) {
      patchNode(liveChild, nextChild);
      liveChild = liveChild.nextSibling;
    } else {
      const moved = laterMatch(liveChild, nextChild);
      if (moved) {
        live.insertBefore(moved, liveChild);
        patchNode(moved, nextChild);
      } else {
        live.insertBefore(nextChild, liveChild);
        fillOptionLists(nextChild);
        if (nextChild.nodeType === Node.ELEMENT_NODE) inserted.push(nextChild);
      }
    }
    nextChild = following;
  }
  while (liveChild) {
    const following = liveChild.nextSibling;
    liveChild.remove();
    liveChild = following;
  }
}

function patchNode(live, next) {
  if (live.nodeType !== Node.ELEMENT_NODE) {
    if (live.nodeValue !== next.nodeValue) live.nodeValue = next.nodeValue;
    return;
  }
  patchAttributes(live, next);
  if (live.localName === "select") {
    patchSelect(live, next);
    return;
  }
  patchChildren(live, next);
  if (live.localName === "input") {
    // the parsed element's value and check mark are what a fresh field would show
    if (live.value !== next.value) live.value = next.value;
    if (live.checked !== next.checked) live.checked = next.checked;
  }
}

function patchAttributes(live, next) {
  for (const { name } of [...live.attributes]) {
    if (!next.hasAttribute(name)) live.removeAttribute(name);
  }
  for (const { name, value } of next.attributes) {
    if (live.getAttribute(name) !== value) live.setAttribute(name, value);
  }
}

function patchSelect(live, next) {
  const standIn = standInOf(next);
  if (standIn) {
    fillFromList(live, standIn);
    return;
  }
  live[LIST] = null;
  patchChildren(live, next);
  chooseAsParsed(live);
}

// A fresh select shows the last option marked selected, else its first option.
function chooseAsParsed(select) {
  let index = 0;
  for (let i = select.options.length - 1; i >= 0; i--) {
    if (select.options[i].hasAttribute("selected")) {
      index = i;
      break;
    }
  }
  if (select.options.length > 0 && select.selectedIndex !== index) select.selectedIndex = index;
}

function fillFromList(select, standIn) {
  const { key, fragment, marked } = optionsFor(standIn);
  if (select[LIST] !== key) {
    select.replaceChildren(fragment.cloneNode(true));
    select[LIST] = key;
    select[MARKED] = [];
  }
  const options = select.options;
  for (const index of select[MARKED]) {
    if (!marked.includes(index)) options[index].removeAttribute("selected");
  }
  for (const index of marked) {
    if (!options[index].hasAttribute("selected")) options[index].setAttribute("selected", "");
  }
  select[MARKED] = marked;
  const index = marked.length > 0 ? marked[marked.length - 1] : 0;
  if (select.selectedIndex !== index) select.selectedIndex = index;
}

// New elements get their project options.
function fillOptionLists(node) {
  if (node.nodeType !== Node.ELEMENT_NODE) return;
  const selects = node.localName === "select" ? [node] : node.querySelectorAll("select");
  for (const select of selects) {
    const standIn = standInOf(select);
    if (standIn) fillFromList(select, standIn);
  }
}
