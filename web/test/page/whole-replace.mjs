// The render's commit step as first built: the markup replaces the container's whole
// content, every handler is bound anew, the focus and the caret are restored by id.
// Swapped in for src/dom-patch.js to compare against, never shipped.
export function commitView(app, view, bind) {
  const focused = document.activeElement;
  const focusedId = focused && focused.id ? focused.id : "";
  const caret = focused && typeof focused.selectionStart === "number" ? focused.selectionStart : null;
  const body = view.body().map(([, markup]) => markup).join("");
  app.innerHTML = `${view.header()}<main class="content">${body}</main>${view.footer()}`;
  bind();
  if (focusedId === "") return;
  const target = document.getElementById(focusedId);
  if (!target) return;
  target.focus();
  if (caret !== null && typeof target.setSelectionRange === "function") {
    try {
      target.setSelectionRange(caret, caret);
    } catch {
      // some field types refuse a selection; the focus is what matters
    }
  }
}
