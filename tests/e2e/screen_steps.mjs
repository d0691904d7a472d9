// The few steps the screen walks of layout_checks.mjs and axe_checks.mjs take, so that one walk
// runs in chromium through playwright and in the real window through WebDriver. Each engine's
// `steps` object has:
//   run(fn, arg)            runs fn(arg) in the page (it may answer a promise) and answers its value
//   inject(source)          runs a script's source in the page through the driver, which the
//                           page's content policy (no inline scripts, no eval) leaves alone
//   settle()                waits two frames
//   resize(width, height)   sizes the page
//   click(selector, nth, { control })   a real click on the nth match
//   contextClick(selector)  a real right click on the first match
//   clickText(selector, text)           a real click on the first match holding text
//   press(key)              a key ("Escape") to the focused element
//   type(words)             text into the focused element, key by key
//   shot(name)              saves a screenshot as SHOT_FOLDER/name.png
// The playwright steps are here; the WebDriver ones are webdriverSteps in webdriver_support.mjs.

import { mkdirSync } from "node:fs";
import path from "node:path";

// Waits until `selector` matches (or, with present false, matches nothing) in the page.
export async function waitIn(steps, selector, present = true, what = `${selector} ${present ? "to show" : "to go"}`, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const found = await steps.run((s) => document.querySelector(s) !== null, selector);
    if (found === present) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Waits until the boxes of the matches at `indexes` stay where they are over two frames, so
// that a click at their middle (the driver clicks at coordinates) lands on them.
export async function waitSteady(steps, selector, indexes, ms = 30000) {
  const end = Date.now() + ms;
  let last = null;
  for (;;) {
    await steps.settle();
    const boxes = await steps.run(
      ([s, list]) => {
        const all = document.querySelectorAll(s);
        const seen = list.map((i) => {
          const box = all[i]?.getBoundingClientRect();
          return box && box.width > 0 ? [box.left, box.top, box.width, box.height].map(Math.round).join() : null;
        });
        return seen.includes(null) ? null : seen.join(";");
      },
      [selector, indexes],
    );
    if (boxes !== null && boxes === last) return;
    last = boxes;
    if (Date.now() > end) throw new Error(`timed out waiting for ${selector} ${indexes.join(", ")} to stay in place`);
  }
}

export function shotPath(shotFolder, name) {
  const file = path.join(shotFolder, `${name}.png`);
  mkdirSync(path.dirname(file), { recursive: true });
  return file;
}

export function playwrightSteps(page, shotFolder) {
  return {
    run: (fn, arg) => page.evaluate(fn, arg),
    inject: (source) => page.evaluate(source),
    settle: () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))),
    resize: (width, height) => page.setViewportSize({ width, height }),
    click: (selector, nth = 0, { control = false } = {}) => page.locator(selector).nth(nth).click(control ? { modifiers: ["Control"] } : {}),
    contextClick: (selector) => page.locator(selector).first().click({ button: "right" }),
    clickText: (selector, text) => page.locator(selector, { hasText: text }).first().click(),
    press: (key) => page.keyboard.press(key),
    type: (words) => page.keyboard.type(words),
    shot: (name) => page.screenshot({ path: shotPath(shotFolder, name) }),
  };
}
