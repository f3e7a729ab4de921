// Checks of what a person sees, run in the page: axe-core's rules, things that run past the
// window's edge or are cut off by a box around them, text drawn over other text, and contrast.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

/** axe-core's violations (every rule it runs by default, any impact) in the page or in `include`. */
export async function axeViolations(page, { include, rules } = {}) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  return page.evaluate(
    async ({ include, rules }) => {
      const options = { resultTypes: ['violations'] };
      if (rules) options.runOnly = { type: 'rule', values: rules };
      const result = await window.axe.run(include ? { include: [include] } : document, options);
      return result.violations.map((v) => ({
        id: v.id,
        impact: v.impact,
        nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary?.split('\n').slice(1).join(' ').trim()}`),
      }));
    },
    { include, rules },
  );
}

/** A readable list of violations for an assertion message. */
export const describe = (violations) =>
  violations.map((v) => `${v.id} (${v.impact}):\n    ${v.nodes.slice(0, 6).join('\n    ')}`).join('\n');

// Shared by the checks below (installed once per document).
const helpers = `
window.__kelvoraChecks ??= (() => {
  const name = (el) => {
    const cls = typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\\s+/).join('.') : '';
    const text = (el.textContent || '').trim().slice(0, 40);
    return el.tagName.toLowerCase() + cls + (text ? ' "' + text + '"' : '');
  };
  const clips = (el) => {
    const cs = getComputedStyle(el);
    return cs.overflowX !== 'visible' || cs.overflowY !== 'visible' || /paint|strict|content/.test(cs.contain);
  };
  // The part of a box left visible by every ancestor that clips (the page itself excepted), and
  // by the element itself when \`self\` (the box is of its content, e.g. its text).
  const visible = (el, rect, self = false) => {
    let r = { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom };
    if (self && clips(el)) {
      const c = el.getBoundingClientRect();
      r = { left: Math.max(r.left, c.left), top: Math.max(r.top, c.top), right: Math.min(r.right, c.right), bottom: Math.min(r.bottom, c.bottom) };
    }
    // A fixed box escapes the clipping of its ancestors, unless one of them holds it (a transform
    // or containment makes that ancestor its containing block).
    let fixed = getComputedStyle(el).position === 'fixed';
    for (let a = el.parentElement; a && a !== document.body && a !== document.documentElement; a = a.parentElement) {
      const cs = getComputedStyle(a);
      const holds = cs.transform !== 'none' || cs.filter !== 'none' || /paint|layout|strict|content/.test(cs.contain);
      if (fixed && holds) fixed = false;
      if (!fixed && clips(a)) {
        const c = a.getBoundingClientRect();
        r = { left: Math.max(r.left, c.left), top: Math.max(r.top, c.top), right: Math.min(r.right, c.right), bottom: Math.min(r.bottom, c.bottom) };
      }
      if (cs.position === 'fixed') fixed = true;
    }
    return r;
  };
  const shown = (el) =>
    el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true }) && !el.closest('.visually-hidden');
  return { name, clips, visible, shown };
})();
`;

/** Everything that runs past the window's right edge, and boxes that scroll sideways. */
export async function sidewaysOverflow(page) {
  await page.evaluate(helpers);
  return page.evaluate(() => {
    const { name, visible, shown } = window.__kelvoraChecks;
    const W = window.innerWidth;
    const out = [];
    const doc = document.documentElement;
    if (doc.scrollWidth > W + 1) out.push(`the page is ${doc.scrollWidth} px wide`);
    for (const el of document.querySelectorAll('body *')) {
      if (!shown(el)) continue;
      const cs = getComputedStyle(el);
      if ((cs.overflowX === 'auto' || cs.overflowX === 'scroll') && el.scrollWidth > el.clientWidth + 1)
        out.push(`${name(el)} scrolls sideways (${el.scrollWidth} in ${el.clientWidth})`);
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      const v = visible(el, r);
      if (v.right <= v.left || v.bottom <= v.top) continue;
      if (v.right > W + 1) out.push(`${name(el)} ends at ${Math.round(v.right)} of ${W}`);
    }
    return out;
  });
}

/** Pairs of text boxes inside `root` that overlap (each clipped to what is left visible). */
export async function overlappingText(page, root = 'body') {
  await page.evaluate(helpers);
  return page.evaluate((root) => {
    const { visible, shown } = window.__kelvoraChecks;
    const boxes = [];
    for (const top of document.querySelectorAll(root)) {
      const walker = document.createTreeWalker(top, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (!n.textContent.trim()) continue;
        const el = n.parentElement;
        if (!el || !shown(el) || el.closest('.toasts, [role=tooltip]')) continue;
        const range = document.createRange();
        range.selectNodeContents(n);
        for (const r of range.getClientRects()) {
          if (r.width < 1 || r.height < 1) continue;
          const v = visible(el, r, true);
          if (v.right - v.left < 1 || v.bottom - v.top < 1) continue;
          boxes.push({ v, text: n.textContent.trim().slice(0, 40), node: n });
        }
      }
    }
    const out = [];
    for (let i = 0; i < boxes.length; i++)
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i].v;
        const b = boxes[j].v;
        if (boxes[i].node === boxes[j].node) continue;
        const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
        const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
        if (w > 2 && h > 2) out.push(`"${boxes[i].text}" over "${boxes[j].text}"`);
      }
    return out;
  }, root);
}

/**
 * Whether an element (a tooltip) is whole: inside the window, and not cut by any box around it
 * that clips. Answers the reasons it is not, none when it is.
 */
export async function cutOff(locator) {
  await locator.page().evaluate(helpers);
  return locator.evaluate((el) => {
    const { name, visible } = window.__kelvoraChecks;
    const r = el.getBoundingClientRect();
    const out = [];
    if (r.left < 0 || r.top < 0 || r.right > window.innerWidth || r.bottom > window.innerHeight)
      out.push(`outside the window: ${Math.round(r.left)},${Math.round(r.top)} to ${Math.round(r.right)},${Math.round(r.bottom)}`);
    const v = visible(el, r);
    const shownW = Math.max(0, v.right - v.left);
    const shownH = Math.max(0, v.bottom - v.top);
    if (shownW < r.width - 0.5 || shownH < r.height - 0.5)
      out.push(`${name(el)} shows ${Math.round(shownW)}×${Math.round(shownH)} of ${Math.round(r.width)}×${Math.round(r.height)}`);
    return out;
  });
}
