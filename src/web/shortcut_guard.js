// Keeps the application window from behaving like a browser tab. Runs before every document of
// both pages:
// - no context menu;
// - browser shortcuts are swallowed (Alt+F4 still closes the window; the editing shortcuts
//   Ctrl/Cmd + C, V, X, A, Z, Y and Insert still work, with any keyboard layout);
// - Ctrl/Cmd + mouse wheel does not zoom;
// - input fields do not spell-check, complete, correct or capitalise what the user types.
(function () {
  'use strict';

  if (window.__tavrixShortcutGuard) return;
  window.__tavrixShortcutGuard = true;

  const EDITING_KEYS = new Set(['c', 'v', 'x', 'a', 'z', 'y', 'insert']);
  const FUNCTION_KEY = /^f([1-9]|1[0-9]|2[0-4])$/;
  const EDITABLE = 'input, textarea, [contenteditable]:not([contenteditable="false"])';

  function swallow(event) {
    event.preventDefault();
    event.stopPropagation();
  }

  function isEditable(element) {
    if (!element || element.nodeType !== Node.ELEMENT_NODE) return false;
    return element.tagName === 'INPUT' || element.tagName === 'TEXTAREA' || element.isContentEditable;
  }

  // The letter a shortcut is known by: the key's own letter on a Latin layout; on another layout
  // (Russian: Ctrl+C gives "с") the letter of the key's place on the keyboard, as the browser's
  // editing commands see it.
  function shortcutLetter(event, key) {
    if (/^[a-z]$/.test(key)) return key;
    const place = /^Key([A-Z])$/.exec(event.code || '');
    return place ? place[1].toLowerCase() : key;
  }

  function isBlockedKey(event) {
    const key = (event.key || '').toLowerCase();
    if (event.altKey && key === 'f4') return false;
    if (FUNCTION_KEY.test(key)) return true;
    if (event.ctrlKey || event.metaKey) return !EDITING_KEYS.has(shortcutLetter(event, key));
    if (event.altKey) return true;
    if (event.shiftKey && key === 'escape') return true;
    if (key === 'backspace') return !isEditable(event.target);  // would navigate back
    return false;
  }

  window.addEventListener('keydown', function (event) {
    if (isBlockedKey(event)) swallow(event);
  }, true);

  window.addEventListener('contextmenu', function (event) {
    event.preventDefault();
  }, true);

  window.addEventListener('wheel', function (event) {
    if (event.ctrlKey || event.metaKey) event.preventDefault();
  }, { capture: true, passive: false });

  // Fields get the first two settings, or all five.
  function quietField(element, everything) {
    element.setAttribute('spellcheck', 'false');
    element.setAttribute('autocomplete', 'off');
    if (!everything) return;
    element.setAttribute('autocorrect', 'off');
    element.setAttribute('autocapitalize', 'off');
    element.setAttribute('inputmode', 'none');
  }

  function quietFieldsIn(root) {
    if (!root || typeof root.querySelectorAll !== 'function') return;
    root.querySelectorAll(EDITABLE).forEach(function (element) {
      quietField(element, true);
    });
  }

  document.addEventListener('DOMContentLoaded', function () {
    quietFieldsIn(document);
  });

  // Fields added later: a field itself gets the first two settings, the fields inside an added
  // element all five.
  new MutationObserver(function (mutations) {
    mutations.forEach(function (mutation) {
      mutation.addedNodes.forEach(function (node) {
        if (node.nodeType !== Node.ELEMENT_NODE) return;
        if (node.matches(EDITABLE)) quietField(node, false);
        quietFieldsIn(node);
      });
    });
  }).observe(document, { childList: true, subtree: true });
})();
