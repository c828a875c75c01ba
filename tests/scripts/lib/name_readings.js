'use strict';
// How each name that `selector` finds reads on the screen, run inside the
// page (Playwright's evaluate in the page tests, WebDriver's in the window's).
// The letters laid out must stand in the order they take in the same name
// written whole, alone in an isolate of its own direction (as the file
// manager shows it); `startShown` and `endShown` say whether its first letter
// and its last (the extension's) are in sight, not clipped, `whole` whether
// every letter is, and `joined` whether its letters keep their joins.

module.exports = function readNames(selector) {
  return [...document.querySelectorAll(selector)].map((box) => {
    const letters = (root) => {
      const out = [];
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (let i = 0; i < node.data.length;) {
          const size = node.data.codePointAt(i) > 0xffff ? 2 : 1;
          out.push({ node, start: i, end: i + size });
          i += size;
        }
      }
      return out;
    };
    const place = ({ node, start, end }, clipped) => {
      const range = document.createRange();
      range.setStart(node, start);
      range.setEnd(node, end);
      const r = range.getBoundingClientRect();
      let [left, right] = [-Infinity, Infinity];
      // Clipped by the boxes around it, up to its row (a list that scrolls
      // hides whole rows, which is no cut of a name).
      const row = box.closest('li') || box.parentElement;
      for (let el = node.parentElement; clipped && el; el = el.parentElement) {
        if (getComputedStyle(el).overflowX !== 'visible') {
          const b = el.getBoundingClientRect();
          [left, right] = [Math.max(left, b.left), Math.min(right, b.right)];
        }
        if (el === row) break;
      }
      return { x: (r.left + r.right) / 2, width: r.width, inside: r.width > 0.5 && r.left >= left - 0.5 && r.right <= right + 0.5 };
    };
    const persianAdvance = (root, places) => letters(root).reduce((sum, { node, start, end }, i) =>
      sum + (/\p{Script=Arabic}/u.test(node.data.slice(start, end)) ? places[i].width : 0), 0);
    const name = box.textContent;
    const whole = document.createElement('bdi');
    whole.dir = 'auto';
    whole.style.cssText = 'position: fixed; top: -200px; left: 0; white-space: pre; font: ' + getComputedStyle(box).font;
    whole.textContent = name;
    document.body.append(whole);
    const shown = letters(box).map((c) => place(c, true));
    const alone = letters(whole).map((c) => place(c, false));
    whole.remove();
    const inSight = [...shown.keys()].filter((i) => shown[i].inside && alone[i].width > 0.5);
    const byX = (places) => [...inSight].sort((a, b) => places[a].x - places[b].x).join();
    return {
      name,
      order: shown.length === alone.length && byX(shown) === byX(alone),
      startShown: shown.length > 0 && shown[0].inside,
      endShown: shown.length > 0 && shown[shown.length - 1].inside,
      // Each Persian letter drawn in the form it has in the whole name: one
      // cut off from the letter it joins takes another, wider form. (Latin
      // letters keep their form; only their kerning may move by a pixel.)
      joined: Math.abs(persianAdvance(box, shown) - persianAdvance(whole, alone)) < 1,
      // Not a letter given up to an ellipsis.
      whole: shown.every((p) => p.inside) && [box, ...box.querySelectorAll('*')]
        .every((el) => getComputedStyle(el).overflowX === 'visible' || el.scrollWidth <= el.clientWidth + 1),
    };
  });
};
