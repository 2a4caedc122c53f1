// Binds each listener once per element: a render keeps elements that did not change,
// and a kept element must not collect a second copy of the same listener.

// The document only exists in the browser; the pure parts also run under node.
export function byId(id) {
  return typeof document === "undefined" ? null : document.getElementById(id);
}

const bound = new WeakMap();
let site = 0;
let scope = null;

// Binds only within `roots` (what a patch inserted): kept elements keep their listeners,
// and the search skips the thousands of options of kept selects.
export function bindWithin(roots, bind) {
  scope = roots;
  try {
    bind();
  } finally {
    scope = null;
  }
}

// Called at the start of every binding pass, so each `on`/`onEach` call keeps its number.
export function startBinding() {
  site = 0;
}

function bindOnce(element, key, type, listener) {
  let keys = bound.get(element);
  if (!keys) bound.set(element, (keys = new Set()));
  if (keys.has(key)) return;
  keys.add(key);
  element.addEventListener(type, listener);
}

export function on(id, type, listener) {
  const key = site++;
  const element = byId(id);
  // a kept element may have been given another id since
  if (element) bindOnce(element, key, type, (event) => element.id === id && listener(event, element));
}

// For an element found another way than by id.
export function onElement(element, type, listener) {
  const key = site++;
  if (element) bindOnce(element, key, type, (event) => listener(event, element));
}

export function onEach(attribute, type, listener) {
  const key = site++;
  if (typeof document === "undefined") return;
  const selector = `[${attribute}]`;
  for (const root of scope ?? [document]) {
    if (root.matches?.(selector)) bindEach(root, key, type, attribute, listener);
    for (const element of root.querySelectorAll(selector)) bindEach(element, key, type, attribute, listener);
  }
}

function bindEach(element, key, type, attribute, listener) {
  // the value is read at the event: a kept element may carry another record's id by then
  bindOnce(element, key, type, (event) => {
    const value = element.getAttribute(attribute);
    if (value !== null) listener(event, element, value);
  });
}
