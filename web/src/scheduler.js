// The one way for a handler to have the page rendered. The render loop installs itself
// here, so that nothing a view or a handler imports leads back to it.
let renderer = null;
let held = false;

export function setRenderer(render) {
  renderer = render;
}

export function requestRender() {
  renderer?.();
}

// A render that an input method's ongoing composition holds back; it follows when the
// composition ends.
export function holdRender() {
  held = true;
}

// Whether a render was held back; it is forgotten.
export function releaseHeld() {
  const was = held;
  held = false;
  return was;
}
