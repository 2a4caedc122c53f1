// Brings the container's content in line with a view's markup in place: elements of
// the same kind stay (with their listeners, scroll position, an open select or a
// composition), only what differs is written, and a block of the view whose markup did
// not change since the last render is left alone. What shows afterwards is what writing
// the markup whole would show: elements, attributes, texts, values, check marks, chosen
// options, focus and caret; a project select holds its whole list while the user is at it.
import { lendWholeList, returnWholeList, standInChoice, standInOf, withOptionStandIns } from "./option-lists.js";
import { bindWithin } from "./binding.js";

// The whole list a select holds, lent to it (see option-lists.js).
const LIST = Symbol("option list");
// What the latest render gave a select that holds a whole list, to show once the user
// leaves it; and whether the user picked a row since (its rows may be older than the list).
const RENDERED = Symbol("rendered options");
const PICKED = Symbol("picked since the render");
// A fill waiting for its frame, and whether it opens the list then.
const PENDING = Symbol("fill pending");
// How often the page was hidden; and how often a key, a hide or the window losing the focus
// came, any of which means the user is no longer waiting for a list to open.
let hides = 0;
let interruptions = 0;
// The project selects that hold a whole list (the user reached them).
const filled = new Set();
// The filled select that had the focus when the render began, and the record it stood for.
// (A hidden page's select is not in use: the popover is gone, and so is its list.)
let inUse = null;
let inUseRecord = "";

// What the last render wrote: the content element and each block's markup and node count.
let shown = null;
let inserted = null;

// `view`: header() and footer() give one element's markup each, body() the content's
// blocks as [key, markup] pairs.
export function commitView(app, view, bind) {
  const focused = document.activeElement;
  const focusedId = focused && focused.id ? focused.id : "";
  const caret = focused && typeof focused.selectionStart === "number" ? focused.selectionStart : null;
  const focusedRecord = focused ? recordOf(focused) : "";
  inUse = focused && focused[LIST] && !document.hidden ? focused : null;
  inUseRecord = focusedRecord;
  const next = withOptionStandIns(() => ({ header: view.header(), blocks: view.body(), footer: view.footer() }));
  inserted = [];
  if (sameShape(app, next)) patchChanged(app, next);
  else rebuild(app, next);
  releaseLeft();
  bindWithin(inserted, bind);
  inserted = null;
  inUse = null;
  // A kept control that now stands for another record (the rows moved under it) must not
  // take the user's next key to that record: it loses the focus, as a replaced one would;
  // so does one that is disabled now.
  if (
    document.activeElement === focused &&
    focused !== document.body &&
    (recordOf(focused) !== focusedRecord || focused.matches(":disabled"))
  ) {
    focused.blur();
  }
  restoreFocus(focusedId, caret);
}

function parse(markup) {
  const template = document.createElement("template");
  template.innerHTML = markup;
  return template.content;
}

function sameShape(app, next) {
  if (!shown || shown.app !== app || shown.blocks.length !== next.blocks.length) return false;
  const nodes = app.childNodes;
  if (nodes.length !== 3 || nodes[1] !== shown.main) return false;
  let count = 0;
  for (const [i, block] of shown.blocks.entries()) {
    if (block.key !== next.blocks[i][0]) return false;
    count += block.count;
  }
  return count === shown.main.childNodes.length;
}

function rebuild(app, next) {
  const fragment = parse(`${next.header}<main class="content"></main>${next.footer}`);
  const main = fragment.childNodes[1];
  const blocks = next.blocks.map(([key, markup]) => {
    const nodes = parse(markup);
    const count = nodes.childNodes.length;
    main.append(nodes);
    return { key, markup, count };
  });
  patchChildren(app, fragment, app.firstChild, null);
  shown = { app, main: app.childNodes[1], header: next.header, footer: next.footer, blocks };
}

function patchChanged(app, next) {
  const { main } = shown;
  if (next.header !== shown.header) patchChildren(app, parse(next.header), app.firstChild, main);
  if (next.footer !== shown.footer) patchChildren(app, parse(next.footer), main.nextSibling, null);
  shown.header = next.header;
  shown.footer = next.footer;
  let start = main.firstChild;
  next.blocks.forEach(([, markup], i) => {
    const block = shown.blocks[i];
    let end = start;
    for (let n = 0; n < block.count; n++) end = end.nextSibling;
    if (markup !== block.markup) {
      const nodes = parse(markup);
      block.count = nodes.childNodes.length;
      block.markup = markup;
      patchChildren(main, nodes, start, end);
    }
    start = end;
  });
}

// The record a control acts on: its data attributes, names and values.
function recordOf(element) {
  let record = "";
  for (const name of element.getAttributeNames()) {
    if (name.startsWith("data-")) record += `${name}=${element.getAttribute(name)}\n`;
  }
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
    sameDataNames(live, next)
  );
}

// (Attribute names as strings: walking `attributes` makes an object of each.)
function sameDataNames(live, next) {
  let count = 0;
  for (const name of live.getAttributeNames()) {
    if (!name.startsWith("data-")) continue;
    if (!next.hasAttribute(name)) return false;
    count++;
  }
  for (const name of next.getAttributeNames()) if (name.startsWith("data-")) count--;
  return count === 0;
}

const LOOKAHEAD = 8;

function laterMatch(liveChild, next, end) {
  let candidate = liveChild === end ? null : liveChild.nextSibling;
  for (let i = 0; candidate && candidate !== end && i < LOOKAHEAD; i++, candidate = candidate.nextSibling) {
    if (sameKind(candidate, next)) return candidate;
  }
  return null;
}

// Patches the live children from `start` up to `end` (not included; null: to the last)
// into the children of `next`.
function patchChildren(live, next, start, end) {
  let liveChild = start;
  let nextChild = next.firstChild;
  while (nextChild) {
    const following = nextChild.nextSibling;
    if (liveChild !== end && sameKind(liveChild, nextChild)) {
      patchNode(liveChild, nextChild);
      liveChild = liveChild.nextSibling;
    } else {
      const moved = laterMatch(liveChild, nextChild, end);
      if (moved) {
        live.insertBefore(moved, liveChild);
        patchNode(moved, nextChild);
      } else {
        live.insertBefore(nextChild, liveChild);
        if (nextChild.nodeType === Node.ELEMENT_NODE) inserted.push(nextChild);
      }
    }
    nextChild = following;
  }
  while (liveChild !== end) {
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
  patchChildren(live, next, live.firstChild, null);
  if (live.localName === "input") {
    // the parsed element's value and check mark are what a fresh field would show
    if (live.value !== next.value) live.value = next.value;
    if (live.checked !== next.checked) live.checked = next.checked;
  }
}

function patchAttributes(live, next) {
  for (const name of live.getAttributeNames()) {
    if (!next.hasAttribute(name)) live.removeAttribute(name);
  }
  for (const name of next.getAttributeNames()) {
    const value = next.getAttribute(name);
    if (live.getAttribute(name) !== value) live.setAttribute(name, value);
  }
}

function patchSelect(live, next) {
  if (live[LIST] && live === inUse && recordOf(live) === inUseRecord) {
    // The user is at it, its list maybe open: a row picked must be the project it shows.
    // What the render gives it waits until the user leaves it.
    live[RENDERED] = [...next.childNodes];
    live[PICKED] = false;
    return;
  }
  if (live[LIST]) {
    // a whole list goes at once
    unfill(live);
    live.replaceChildren(...next.childNodes);
  } else {
    patchChildren(live, next, live.firstChild, null);
  }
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

// Gives a select the whole current list, the options `choice` marks marked as the
// markup would mark them. The user is at one select at a time: any other that holds the
// list is left, and gives it back.
function fill(select, choice) {
  for (const other of filled) {
    if (!other.isConnected) unfill(other);
    else release(other);
  }
  select[RENDERED] = [...select.childNodes];
  select[PICKED] = false;
  select[LIST] = lendWholeList(select, choice);
  filled.add(select);
}

// The whole list leaves the select, which is left empty.
function unfill(select) {
  if (select[LIST]) returnWholeList(select[LIST], select);
  select[LIST] = null;
  select[RENDERED] = null;
  select[PICKED] = false;
  filled.delete(select);
}

// A select the user has left holds one option again, so a changed project list costs the
// same however many selects the user reached: what the latest render gives its record. A
// row picked from kept rows may carry an old name, so it is looked up in the current list;
// one no longer listed leaves the render's own choice.
function release(select) {
  const picked = select[PICKED] ? select.options[select.selectedIndex] : null;
  const current = picked ? standInOf(picked.value) : null;
  const rows = current ? [current] : select[RENDERED];
  if (!rows) return;
  unfill(select);
  select.replaceChildren(...rows);
  chooseAsParsed(select);
  // The project the state holds: the row picked, else the one the render named. Where the
  // select shows another (that project is gone), the state takes the one shown, as a
  // user's choice: a select never shows one project and sends another.
  const held = picked ? picked.value : standInChoice(select);
  if (held !== null && Number(held) !== Number(select.value)) {
    select.dispatchEvent(new Event("change", { bubbles: true }));
  }
}

// Filled selects the user is no longer at (one reached by the pointer only, one whose
// record changed under it, any on a hidden page) go back to one option; gone ones are
// forgotten.
function releaseLeft() {
  for (const select of filled) {
    if (!select.isConnected) unfill(select);
    else if (select !== inUse) release(select);
  }
}

// The user reaches a select (pointer, touch, focus or key): before it opens or takes a
// key, it gets its whole list. Styling thousands of options would hold back the frame that
// answers the user, so given the focus (Tab) or pressed with a mouse button, it shows the
// focus first and gets the list as the frame after that one begins; a press then opens it
// (the press's own opening, on the one option it held, is held back). A key that comes
// first fills it at once; so does a touch, whose own opening comes later.
function reach(event) {
  const select = event.target instanceof Element ? event.target.closest("select") : null;
  if (!select || select[LIST] || standInChoice(select) === null) return;
  if (event.type === "focusin") {
    fillSoon(select, false);
    return;
  }
  if (event.type === "pointerdown" && event.pointerType !== "touch") return; // its mousedown follows
  if (event.type === "mousedown" && event.button === 0 && !select.disabled) {
    event.preventDefault();
    fillSoon(select, true);
    if (document.activeElement !== select) select.focus();
    return;
  }
  fill(select, standInChoice(select));
}

// Fills `select` as the frame after the next begins, if the user is still at it; with
// `open`, then opens its list, unless a key, a hide or the window losing the focus came
// since the press (a list opened then would show over the next window, or alone).
function fillSoon(select, open) {
  const pending = select[PENDING];
  if (pending) {
    if (open) Object.assign(pending, { open, interruptions });
    return;
  }
  const next = (select[PENDING] = { open, hides, interruptions });
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      select[PENDING] = null;
      // (frames stop while the page is hidden: the next show would open a list unasked)
      if (document.activeElement !== select || document.hidden || next.hides !== hides) return;
      if (!select[LIST]) {
        const choice = standInChoice(select);
        if (choice === null) return;
        fill(select, choice);
      }
      if (next.open && next.interruptions === interruptions) openList(select);
    }),
  );
}

function openList(select) {
  if (typeof select.showPicker === "function") {
    try {
      select.showPicker();
    } catch {
      // the press no longer counts as the user's: the next one opens it
    }
    return;
  }
  // WebKit has no showPicker, and opens a select's list on any press it is sent
  select.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0, view: window }));
}

// The user leaves a select: the focus moves on. (When the window loses the focus, the
// select keeps it, as its own option list opening may do.)
function leave(event) {
  const select = event.target;
  if (select[LIST] && document.activeElement !== select) release(select);
}

function picked(event) {
  if (event.target[LIST]) event.target[PICKED] = true;
}

if (typeof document !== "undefined") {
  for (const type of ["pointerdown", "touchstart", "focusin", "keydown"]) {
    document.addEventListener(type, reach, { capture: true, passive: true });
  }
  document.addEventListener("mousedown", reach, { capture: true });
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) return;
    hides++;
    interruptions++;
  });
  document.addEventListener("keydown", () => interruptions++, { capture: true, passive: true });
  window.addEventListener("blur", () => interruptions++);
  document.addEventListener("focusout", leave, { capture: true, passive: true });
  document.addEventListener("change", picked, { capture: true, passive: true });
}
