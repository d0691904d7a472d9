// What the tests of the real window share: the program's own folders in the work folder, the
// tally of checks and the run's end, WebKitWebDriver on a free port, the wait for it to
// listen, a session on the window, screenshots, and a call through the page's own channel to
// the bridge.

import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { shotPath } from "./screen_steps.mjs";
import { fail, failureCount, require, withoutAccessibilityBus } from "./testhost_support.mjs";

export { check } from "./testhost_support.mjs";

// selenium-webdriver from the test tools' own node_modules; its locators, keys and waits.
const selenium = require("selenium-webdriver");
export const { By, Key, until } = selenium;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The environment of the program under test: a home, cache, settings and data folders of its
// own in WORK_FOLDER, with the library in WORK_FOLDER/data.
export function windowEnvironment(work) {
  const env = {
    ...process.env,
    HOME: path.join(work, "home"),
    XDG_CACHE_HOME: path.join(work, "cache"),
    XDG_CONFIG_HOME: path.join(work, "config"),
    XDG_DATA_HOME: path.join(work, "share"),
    NORALTAC_DATA_DIR: path.join(work, "data"),
  };
  for (const folder of [env.HOME, env.XDG_DATA_HOME, env.XDG_CONFIG_HOME]) mkdirSync(folder, { recursive: true });
  return env;
}

// A failure thrown out of a test's steps: said with where it came from, and counted.
export function failedWith(error) {
  console.error(`FAIL: ${error.stack ?? error}`);
  fail();
}

// The end of a window test: the tally, and an exit status that says whether every check passed.
export function exitWithTally(passed = "all passed") {
  const failures = failureCount();
  console.log(failures === 0 ? passed : `${failures} failed`);
  process.exit(failures === 0 ? 0 : 1);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

export async function waitForPort(port, deadline) {
  while (Date.now() < deadline) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1", () => {
        socket.end();
        resolve(true);
      });
      socket.on("error", () => resolve(false));
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`WebKitWebDriver did not listen on ${port}`);
}

// One command through the page's own channel to the bridge's world, as the front end calls
// it: a "noraltac-call" event on the document, answered by a "noraltac-reply" event.
export function callBridge(driver, command, args = {}) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const id = 1e9 + Math.floor(Math.random() * 1e6);
     const heard = (event) => {
       const message = JSON.parse(event.detail);
       if (message.id !== id) return;
       document.removeEventListener("noraltac-reply", heard);
       const reply = message.reply;
       done(typeof reply === "string" ? JSON.parse(reply) : reply);
     };
     document.addEventListener("noraltac-reply", heard);
     document.dispatchEvent(new CustomEvent("noraltac-call", { detail: JSON.stringify({ id, command: arguments[0], args: arguments[1] }) }));`,
    command,
    args,
  );
}

// WebKitWebDriver on a free port, started before the test's try block so that its finally
// can always end it.
export async function startWebDriver(env) {
  const port = await freePort();
  const process = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: withoutAccessibilityBus(env),
    stdio: ["ignore", "inherit", "inherit"],
  });
  return { port, process };
}

// A session on the real window: the program started by WebKitWebDriver in automation mode.
// extra: further arguments of the program, such as the test services of a testing build.
export async function openWindow(webdriver, program, extra = []) {
  await waitForPort(webdriver.port, Date.now() + 60000);
  return reopenWindow(webdriver, program, extra);
}

// Waits until the program started with this environment's data folder has ended, as after its
// Quit, up to ms; answers whether it did. Windows of other tests (the same program, another
// data folder) are not waited for. A launch while it still runs would only hand over to it.
export async function waitForWindowEnd(program, env, ms = 90000) {
  const mark = `NORALTAC_DATA_DIR=${env.NORALTAC_DATA_DIR}`;
  const running = () =>
    readdirSync("/proc").some((entry) => {
      if (!/^\d+$/.test(entry)) return false;
      try {
        return readlinkSync(`/proc/${entry}/exe`) === program && readFileSync(`/proc/${entry}/environ`, "latin1").split("\0").includes(mark);
      } catch {
        return false; // gone meanwhile, or not ours to read
      }
    });
  for (const end = Date.now() + ms; running(); await sleep(100)) if (Date.now() > end) return false;
  return true;
}

// A load (the first, or the driver's reload) that has not ended in 120 s fails the command
// that waits for it, saying so, well before a test's own time-out; the driver's default is
// 300 s, which outlasts every window test and left a stuck load as a silent hang.
const pageLoadMs = 120000;

export function reopenWindow(webdriver, program, extra = []) {
  return new selenium.Builder()
    .usingServer(`http://127.0.0.1:${webdriver.port}`)
    .withCapabilities({
      browserName: "noraltac",
      "webkitgtk:browserOptions": { binary: program, args: ["--automation", ...extra] },
      timeouts: { pageLoad: pageLoadMs },
    })
    .build();
}

export async function saveShot(driver, file) {
  writeFileSync(file, await driver.takeScreenshot(), "base64");
}

// Waits until test() answers true, checked every 150 ms; throws naming `what` after ms.
export async function waitUntil(what, test, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await test()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(150);
  }
}

// Scrolls the library in the given look (null: leaves the window still) from the top by 120 px
// a frame until ROWS rows have passed, as a person flinging through it, and answers the time
// of each frame after the first.
export async function scrollLook(driver, look, rows) {
  const text = await driver.executeAsyncScript(
    `const [look, rows, done] = arguments;
     (async () => {
       const { app, data } = window.__ntLibrary;
       if (look) app.setView(look);
       for (let i = 0; i < 500 && !data.getSnapshot().loaded; i++) await new Promise((r) => setTimeout(r, 20));
       await new Promise((r) => setTimeout(r, 500));
       const scroller = document.querySelector(".nt-library-scroll");
       scroller.scrollTop = 0;
       const view = document.querySelector(".nt-library");
       const slots = [...view.querySelectorAll(".nt-card-row, .nt-row-slot")];
       const step = slots.length > 1 ? Math.abs(slots[1].getBoundingClientRect().top - slots[0].getBoundingClientRect().top) : 62;
       const distance = look ? (rows / Number(view.dataset.columns)) * step : 0;
       const frames = [];
       let last = performance.now();
       await new Promise((resolve) => {
         const tick = (now) => {
           frames.push(now - last);
           last = now;
           if (look) scroller.scrollTop += 120;
           if ((look && scroller.scrollTop < distance && frames.length < 3000) || (!look && frames.length < 120)) requestAnimationFrame(tick);
           else resolve();
         };
         requestAnimationFrame(tick);
       });
       done(JSON.stringify(frames.slice(1)));
     })();`,
    look,
    rows,
  );
  return JSON.parse(text);
}

// The steps of the shared screen walks (screen_steps.mjs) in the real window.
export function webdriverSteps(driver, shotFolder) {
  const run = async (fn, arg) => {
    // Answered as JSON text, so that nothing in it can trip the driver's own parsing.
    const text = await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       Promise.resolve().then(() => (${fn})(arguments[0])).then((value) => done(JSON.stringify({ value: value === undefined ? null : value })), (error) => done(JSON.stringify({ error: String(error && error.stack || error) })));`,
      arg === undefined ? null : arg,
    );
    const answer = JSON.parse(text);
    if ("error" in answer) throw new Error(answer.error);
    return answer.value;
  };
  // The middle of the nth match of selector (holding text, if given), on the page's own
  // coordinates; waited for, and for its box to stay put over two frames: a dialog sliding in
  // would otherwise take the click beside its button. Clicks go there through the driver's
  // pointer, so that no element reference can go stale between finding and clicking.
  const middle = async (selector, index = 0, text = null) => {
    const end = Date.now() + 20000;
    for (;;) {
      const at = await run(
        async ([s, i, t]) => {
          const place = () => {
            const element = [...document.querySelectorAll(s)].filter((e) => t === null || e.textContent.includes(t))[i];
            const box = element?.getBoundingClientRect();
            return box && box.width > 0 ? { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) } : null;
          };
          const before = place();
          if (!before) return null;
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          const after = place();
          return after && after.x === before.x && after.y === before.y ? after : null;
        },
        [selector, index, text],
      );
      if (at) return at;
      if (Date.now() > end) throw new Error(`no ${selector} number ${index}${text === null ? "" : ` holding “${text}”`}`);
      await sleep(100);
    }
  };
  const clickAt = async ({ x, y }, control = false) => {
    let actions = driver.actions();
    if (control) actions = actions.keyDown(Key.CONTROL);
    actions = actions.move({ x, y, origin: "viewport" }).press().release();
    if (control) actions = actions.keyUp(Key.CONTROL);
    await actions.perform();
  };
  return {
    run,
    // The text of every match, joined by line breaks; the number of matches.
    text: (selector) => run((s) => [...document.querySelectorAll(s)].map((e) => e.textContent).join("\n"), selector),
    count: (selector) => run((s) => document.querySelectorAll(s).length, selector),
    inject: (source) => driver.executeScript(source),
    settle: () => run(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))),
    resize: async (width, height) => {
      await driver.manage().window().setRect({ width, height });
      const end = Date.now() + 20000;
      while ((await run(() => [innerWidth, innerHeight])).join() !== `${width},${height}`) {
        if (Date.now() > end) throw new Error(`the window did not take ${width}×${height}`);
        await sleep(100);
      }
    },
    click: async (selector, index = 0, { control = false } = {}) => clickAt(await middle(selector, index), control),
    // Dispatched in the page: a right button sent through WebKitWebDriver's input now and
    // then opens no menu at all (seen in the selection sweep, both themes).
    contextClick: async (selector) => {
      await middle(selector);
      await run((s) => {
        const element = document.querySelector(s);
        const box = element.getBoundingClientRect();
        const at = { bubbles: true, cancelable: true, composed: true, button: 2, buttons: 2, clientX: box.left + box.width / 2, clientY: box.top + box.height / 2 };
        element.dispatchEvent(new PointerEvent("pointerdown", at));
        element.dispatchEvent(new MouseEvent("mousedown", at));
        element.dispatchEvent(new PointerEvent("pointerup", { ...at, buttons: 0 }));
        element.dispatchEvent(new MouseEvent("mouseup", { ...at, buttons: 0 }));
        element.dispatchEvent(new MouseEvent("contextmenu", at));
      }, selector);
    },
    clickText: async (selector, text) => clickAt(await middle(selector, 0, text)),
    // Keys by their DOM names ("ArrowDown", "Escape") or as text.
    press: (key) => driver.actions().sendKeys(Key[key.replace(/([a-z])([A-Z])/g, "$1_$2").toUpperCase()] ?? key).perform(),
    // Text into the focused field, key by key.
    type: (words) => driver.actions().sendKeys(words).perform(),
    shot: (name) => saveShot(driver, shotPath(shotFolder, name)),
  };
}
