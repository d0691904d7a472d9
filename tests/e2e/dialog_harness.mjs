// The dialog shell and the toast in both engines: Debian's chromium through playwright-core
// and WebKitGTK (the window's engine) through WebKitWebDriver. A harness page of the real
// components is built with Vite and served on loopback under the window's content policy.
//
//   node dialog_harness.mjs FRONTEND_DIR SHOT_FOLDER     (inside a virtual screen)

import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { startWebDriver, waitForPort } from "./webdriver_support.mjs";
import { check, fail, failureCount, launchChromium, require, workFolder } from "./testhost_support.mjs";

const { Builder, By, Key } = require("selenium-webdriver");

const [frontend, shotFolder] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-harness-");
const out = path.join(work, "harness");

const build = spawnSync("npx", ["vite", "build", "--config", "tests/harness/vite.config.ts", "--outDir", out, "--logLevel", "error"], {
  cwd: frontend,
  encoding: "utf8",
});
if (build.status !== 0) {
  console.error(`FAIL: the harness did not build: ${build.stderr}`);
  process.exit(1);
}

const POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2" };
const server = http.createServer((request, response) => {
  const { pathname } = new URL(request.url, "http://127.0.0.1");
  const file = path.join(out, pathname === "/" ? "index.html" : path.normalize(pathname).replace(/^(\.\.[/\\])+/, ""));
  try {
    const body = readFileSync(file);
    response.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream", "Content-Security-Policy": POLICY });
    response.end(body);
  } catch {
    response.writeHead(404);
    response.end();
  }
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const base = `http://127.0.0.1:${server.address().port}/`;
const hostile = "<img src=x onerror=window.__pwned=1>";

// What the page says about itself, the same script in both engines.
const STATE = `
  const dialog = document.querySelector("dialog");
  const toast = document.querySelector(".nt-toast");
  return {
    open: Boolean(dialog && dialog.open),
    modal: Boolean(dialog && dialog.matches(":modal")),
    toastInDialog: Boolean(toast && dialog && toast.parentElement === dialog),
    toastPopover: Boolean(toast && toast.matches(":popover-open")),
    toastText: toast ? toast.textContent : null,
    focused: document.activeElement ? document.activeElement.id : null,
    inertSecond: Boolean(document.getElementById("in-two") && document.getElementById("in-two").closest("[inert]")),
    images: document.querySelectorAll("img").length,
    pwned: window.__pwned === 1,
    popovers: "showPopover" in HTMLElement.prototype,
    modalMatch: (() => { try { return document.querySelector(":modal") !== undefined; } catch (e) { return String(e); } })(),
    segmenter: typeof Intl.Segmenter === "function" && [...new Intl.Segmenter("en", { granularity: "word" }).segment("two words")].length === 3,
  };`;

async function scenario(engine, { open, click, escape, state, shot, wait }) {
  // The page's state once `done` holds of it, or after 30 s (a loaded machine draws late).
  const settled = async (done) => {
    const deadline = Date.now() + 30000;
    let value = await state();
    while (!done(value) && Date.now() < deadline) {
      await wait();
      value = await state();
    }
    return value;
  };
  await open(`${base}?notice=${encodeURIComponent(hostile)}&banner=${encodeURIComponent(hostile)}`);
  await click("open");
  let s = await settled((v) => v.open && v.modal);
  check(s.open && s.modal, `${engine}: the dialog opens as a modal`);
  await click("notice");
  // The move waits for an animation frame.
  s = await settled((v) => v.toastInDialog && v.toastPopover);
  check(s.toastInDialog && s.toastPopover, `${engine}: a notice raised over the modal dialog is drawn inside it as a popover (${JSON.stringify(s)})`);
  check(s.toastText === hostile && s.images === 0 && !s.pwned, `${engine}: outside text in a notice shows literally`);
  await shot(`${engine}-dialog-toast.png`);
  await click("lock");
  await escape();
  await wait();
  await escape();
  await wait();
  s = await state();
  check(s.open, `${engine}: a locked dialog survives Escape twice`);
  check(s.inertSecond, `${engine}: the inactive tab panel is inert`);
  await click("lock");
  await escape();
  s = await settled((v) => !v.open && !v.toastInDialog);
  check(!s.open && !s.toastInDialog && !s.toastPopover, `${engine}: Escape closes the unlocked dialog and the notice goes back (${JSON.stringify(s)})`);
  check(s.focused === "open", `${engine}: focus returns to what opened the dialog (${s.focused})`);
  check(s.segmenter, `${engine}: Intl.Segmenter splits words`);
}

try {
  // ---- Chromium ----
  const browser = await launchChromium();
  try {
    const page = await (await browser.newContext({ viewport: { width: 1000, height: 700 } })).newPage();
    const violations = [];
    page.on("console", (message) => {
      if (/Content Security Policy/.test(message.text())) violations.push(message.text());
    });
    await scenario("chromium", {
      open: (url) => page.goto(url),
      click: (id) => page.click(`#${id}`),
      escape: () => page.keyboard.press("Escape"),
      state: () => page.evaluate(new Function(STATE)),
      shot: (name) => page.screenshot({ path: path.join(shotFolder, name) }),
      wait: () => page.waitForTimeout(150),
    });
    check(violations.length === 0, `chromium: no content-policy violation (${violations})`);
  } finally {
    await browser.close();
  }

  // ---- WebKitGTK ----
  const { port, process: driverProcess } = await startWebDriver(process.env);
  await waitForPort(port, Date.now() + 60000);
  let driver;
  try {
    driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: "MiniBrowser",
        "webkitgtk:browserOptions": { binary: "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser", args: ["--automation"] },
      })
      .build();
    await scenario("webkit", {
      open: async (url) => {
        await driver.get(url);
        for (let i = 0; i < 600 && (await driver.findElements(By.id("open"))).length === 0; i += 1) await new Promise((r) => setTimeout(r, 100));
      },
      click: (id) => driver.findElement(By.id(id)).click(),
      escape: () => driver.actions().sendKeys(Key.ESCAPE).perform(),
      state: () => driver.executeScript(STATE),
      shot: async (name) => writeFileSync(path.join(shotFolder, name), await driver.takeScreenshot(), "base64"),
      wait: () => new Promise((r) => setTimeout(r, 200)),
    });
  } finally {
    if (driver) await driver.quit().catch(() => {});
    driverProcess.kill();
  }
} catch (error) {
  console.error("FAIL:", error);
  fail();
} finally {
  server.close();
  rmSync(work, { recursive: true, force: true });
}

console.log(failureCount() === 0 ? "all checks passed" : `${failureCount()} check(s) failed`);
process.exit(failureCount() === 0 ? 0 : 1);
