// Where focus goes when a view changes: the default element of the navigation root.

// The last element in document order that is a navigation root (an open dialog's panel
// comes after the app root).
export function navigationRoot(doc = document) {
  const roots = doc.querySelectorAll('[data-nav-root]');
  return roots.length > 0 ? roots[roots.length - 1] : null;
}

function laidOut(element) {
  return element.getClientRects().length > 0;
}

// Controls that navigation moves between: buttons, text fields and selection lists, and the
// headers of collapsible groups, which open and close like buttons.
export function focusable(root) {
  return [...root.querySelectorAll('button, input, select, textarea, summary')].filter(
    (element) => !element.disabled && laidOut(element),
  );
}

// The root's element marked for first focus, else its first focusable element.
export function defaultElement(root) {
  if (!root) return null;
  return root.querySelector('[data-autofocus]') ?? focusable(root)[0] ?? null;
}

export function focusDefault(doc = document) {
  const element = defaultElement(navigationRoot(doc));
  if (element) element.focus({ preventScroll: false });
  return element;
}
