// Writes a view's markup into the container and keeps the focus and the caret.
export function commitView(app, buildMarkup, bind) {
  const focused = document.activeElement;
  const focusedId = focused && focused.id ? focused.id : "";
  const caret = focused && typeof focused.selectionStart === "number" ? focused.selectionStart : null;
  app.innerHTML = buildMarkup();
  bind();
  restoreFocus(focusedId, caret);
}

function restoreFocus(focusedId, caret) {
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
