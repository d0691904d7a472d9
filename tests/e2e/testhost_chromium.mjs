// Drives Debian's chromium against noraltac-testhost: the page's guards, the season at a
// mocked clock, the first frame under a dark system, the library gate while the library
// opens and on the failure screens of real damaged or foreign files, Try again, and the
// window bar's calls. Screenshots go to SHOT_FOLDER for a person to look at.
//
//   node testhost_chromium.mjs /path/to/noraltac-testhost SHOT_FOLDER [PART...]
//
// PART (ready, gate, failures, locked, outside) runs only those parts; each starts hosts of
// its own, so CTest runs them as tests of their own.

import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { check, fail, failureCount, launchChromium, startHost as startTestHost, stopChildren, workFolder } from "./testhost_support.mjs";


const [hostProgram, shotFolder, ...parts] = process.argv.slice(2);
const wanted = (part) => parts.length === 0 || parts.includes(part);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-e2e-");

const startHost = (dataDir, ...extra) => startTestHost(hostProgram, dataDir, ...extra);

function python(script, ...args) {
  const run = spawnSync("python3", ["-c", script, ...args], { encoding: "utf8" });
  if (run.status !== 0) throw new Error(`python3 failed: ${run.stderr}`);
  return run.stdout;
}

const LIBRARY_ID = 0x4e544c42;

const browser = await launchChromium();

async function openPage(host, options = {}) {
  const context = await browser.newContext({
    viewport: { width: 1200, height: 800 },
    extraHTTPHeaders: { Authorization: `Bearer ${host.token}` },
    colorScheme: options.colorScheme ?? "light",
    permissions: ["clipboard-read", "clipboard-write"],
  });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  if (options.beforeLoad) await options.beforeLoad(page);
  await page.goto(`${host.base}/?token=${host.token}`);
  return { page, context, problems };
}

async function fresh(name) {
  const dir = path.join(work, name);
  mkdirSync(dir, { recursive: true });
  return dir;
}

try {
  // ---- A library that opens: guards, window bar, tray labels --------------------------------
  if (wanted("ready")) {
    const host = await startHost(await fresh("ready"));
    const { page, context, problems } = await openPage(host, {
      beforeLoad: (p) =>
        p.addInitScript(() => {
          window.__calls = [];
          const original = window.fetch;
          window.fetch = (input, init) => {
            if (typeof input === "string" && input.startsWith("/ipc/")) window.__calls.push(decodeURIComponent(input.slice(5)));
            return original(input, init);
          };
        }),
    });
    await page.waitForSelector("[data-ready]");
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(shotFolder, "chromium-ready-light.png") });

    // Keys: the guard runs first, in the capture phase; a later listener sees the verdict.
    await page.evaluate(() => {
      window.__keys = [];
      window.__loaded = true;
      window.addEventListener("keydown", (event) => window.__keys.push([event.code, event.ctrlKey, event.altKey, event.shiftKey, event.defaultPrevented]));
    });
    for (const key of ["F5", "Shift+F5", "Control+KeyR", "Control+KeyP", "Control+KeyS", "Control+Alt+KeyR", "Control+KeyF"]) await page.keyboard.press(key);
    const keys = await page.evaluate(() => window.__keys.filter((k) => !["ShiftLeft", "ControlLeft", "AltLeft"].includes(k[0])));
    check(
      JSON.stringify(keys.map((k) => k[4])) === JSON.stringify([true, true, true, true, true, false, false]),
      `F5, Shift+F5, Ctrl+R/P/S suppressed, Ctrl+Alt+R and Ctrl+F not (${JSON.stringify(keys)})`,
    );
    check(await page.evaluate(() => window.__loaded === true), "no key reloaded the page");

    // Context menu: only in text fields.
    await page.evaluate(() => {
      const box = document.createElement("div");
      box.id = "fields";
      box.style.cssText = "position:fixed;left:40px;top:80px;display:flex;gap:10px";
      // Built through the DOM: the content policy refuses style attributes in markup.
      const parts = [
        ["input", "text", {}, "width:120px"],
        ["input", "search", { type: "search" }, "width:120px"],
        ["input", "check", { type: "checkbox" }, ""],
        ["div", "note", { contenteditable: "" }, "width:80px;height:20px;border:1px solid"],
        ["div", "card", {}, "width:80px;height:20px;background:#ddd"],
      ];
      for (const [tag, id, attributes, style] of parts) {
        const element = document.createElement(tag);
        element.id = id;
        for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, value);
        element.style.cssText = style;
        box.appendChild(element);
      }
      document.body.appendChild(box);
      window.__menus = {};
      window.addEventListener("contextmenu", (event) => (window.__menus[event.target.id] = !event.defaultPrevented));
    });
    for (const id of ["text", "search", "check", "note", "card"]) await page.click(`#${id}`, { button: "right" });
    await page.keyboard.press("Escape");
    const menus = await page.evaluate(() => window.__menus);
    check(JSON.stringify(menus) === JSON.stringify({ text: true, search: true, check: false, note: true, card: false }), `browser menu only in fields (${JSON.stringify(menus)})`);

    // Input modality.
    await page.keyboard.press("Tab");
    const afterTab = await page.evaluate(() => document.documentElement.dataset.input);
    await page.mouse.click(600, 400);
    const afterClick = await page.evaluate(() => document.documentElement.dataset.input);
    check(afterTab === "keys" && afterClick === "pointer", `input modality follows keys and pointer (${afterTab}, ${afterClick})`);

    // The window bar: Linux layout from get_desktop, drag and double click on the drag region.
    const buttons = await page.$$eval(".nt-windowbar button", (list) => list.map((b) => b.getAttribute("aria-label")));
    check(JSON.stringify(buttons) === JSON.stringify(["Minimize", "Maximize", "Close window"]), `bar buttons from get_desktop's right list (${buttons})`);
    await page.evaluate(() => (window.__calls.length = 0));
    await page.mouse.move(300, 16);
    await page.mouse.down();
    await page.mouse.up();
    await page.waitForFunction(() => window.__calls.includes("plugin:window|start_dragging"), null, { timeout: 60000 }).catch(() => undefined);
    const dragCalls = await page.evaluate(() => [...window.__calls]);
    check(dragCalls.includes("plugin:window|start_dragging"), `a press on the bar calls start_dragging (${dragCalls})`);
    await page.evaluate(() => (window.__calls.length = 0));
    await page.mouse.dblclick(300, 16);
    await page.waitForFunction(() => document.querySelector('[data-button="maximize"]')?.getAttribute("aria-label") === "Restore", null, { timeout: 60000 }).catch(() => undefined);
    const calls = await page.evaluate(() => [...window.__calls]);
    const middle = await page.getAttribute('[data-button="maximize"]', "aria-label");
    check(calls.includes("plugin:window|internal_toggle_maximize") && middle === "Restore", `a double click maximises and the middle button says Restore (${calls}; ${middle})`);
    await page.screenshot({ path: path.join(shotFolder, "chromium-bar-maximised.png"), clip: { x: 0, y: 0, width: 1200, height: 40 } });

    // Tray labels reached the native side.
    const labels = await page.evaluate(async () => (await fetch("/ipc/get_tray_labels", { method: "POST", body: "{}" })).json());
    check(labels.open === "Open Noral Tac" && labels.tooltip === "Noral Tac — your link library", `tray labels sent at start (${JSON.stringify(labels)})`);

    // Fonts: the Latin subset of the interface font is in use.
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family);
    });
    check(fonts.some((f) => f.includes("Onest")), `the interface font loaded (${[...new Set(fonts)]})`);
    // Every font file the style sheet names is served.
    const served = await page.evaluate(async () => {
      const sheet = document.querySelector('link[rel="stylesheet"]').href;
      const css = await (await fetch(sheet)).text();
      const files = [...new Set([...css.matchAll(/url\(([^)]+\.woff2)\)/g)].map((m) => m[1].replace(/^["']|["']$/g, "")))];
      const answers = await Promise.all(files.map(async (file) => (await fetch(new URL(file, sheet))).status));
      return { files: files.length, ok: answers.every((status) => status === 200) };
    });
    check(served.files === 21 && served.ok, `all 21 font files of the style sheet are served (${JSON.stringify(served)})`);
    check(problems.length === 0, `no page errors (${problems})`);
    await context.close();

    // Season at a mocked clock, and the dark first frame under a dark system.
    const seasonPage = await openPage(host, {
      colorScheme: "dark",
      beforeLoad: async (p) => {
        await p.clock.install({ time: new Date(2027, 0, 31, 12, 0, 0) });
        // The first frame that can show anything: the style sheet is there (it holds back
        // painting until then).
        await p.addInitScript(() => {
          const look = () => {
            const styled = document.body && getComputedStyle(document.documentElement).getPropertyValue("--nt-bg") !== "";
            if (!styled) return requestAnimationFrame(look);
            window.__firstFrame = {
              theme: document.documentElement.getAttribute("data-theme"),
              background: getComputedStyle(document.body).backgroundColor,
            };
          };
          requestAnimationFrame(look);
        });
      },
    });
    const sp = seasonPage.page;
    await sp.waitForSelector("[data-ready]");
    const first = await sp.evaluate(() => window.__firstFrame);
    check(first && first.theme !== "light" && first.background === "rgb(22, 22, 21)", `first frame dark under a dark system (${JSON.stringify(first)})`);
    check((await sp.getAttribute("html", "data-season")) === "winter", "31 January is winter");
    await sp.screenshot({ path: path.join(shotFolder, "chromium-ready-dark.png") });
    // The fake clock runs on in real time until paused, so a loaded machine would carry it past
    // the season timer: stop it a minute before midnight and step from there.
    await sp.clock.pauseAt(new Date(2027, 1, 28, 23, 59, 0));
    await sp.clock.runFor(60_000);
    const before = await sp.getAttribute("html", "data-season");
    await sp.clock.runFor(1500);
    const after = await sp.getAttribute("html", "data-season");
    check(before === "winter" && after === "spring", `spring one second after midnight on 1 March (${before} -> ${after})`);
    await seasonPage.context.close();
    host.stop();
  }

  // ---- The gate while the library opens ---------------------------------------------------------
  if (wanted("gate")) {
    const host = await startHost(await fresh("held"), "--hold-library");
    const { page, context } = await openPage(host, {
      beforeLoad: (p) =>
        p.addInitScript(() => {
          const start = performance.now();
          window.__line = null;
          new MutationObserver(() => {
            if (window.__line === null && document.querySelector(".nt-opening")) window.__line = performance.now() - start;
          }).observe(document, { subtree: true, childList: true });
        }),
    });
    await page.waitForSelector("[data-ready]", { timeout: 60000 });
    const line = await page.evaluate(() => window.__line);
    check(line === null || line >= 300, `no opening line before 300 ms (${line})`);
    await context.close();
    host.stop();
  }

  // ---- Failure screens from real files --------------------------------------------------------
  const makeReady = async (name) => {
    const dir = await fresh(name);
    const host = await startHost(dir);
    const probe = await openPage(host);
    await probe.page.waitForSelector("[data-ready]");
    await probe.context.close();
    const gone = new Promise((resolve) => host.child.once("exit", resolve));
    host.stop();
    await gone;
    return dir;
  };
  const cases = [
    {
      name: "not-a-database",
      code: "DB_NOT_DATABASE",
      prepare: async (dir) => writeFileSync(path.join(dir, "noraltac.db"), Buffer.alloc(8192, "this is not a database ")),
      buttons: ["Try again", "Open data folder", "Copy report", "Quit"],
      first: "Try again",
    },
    {
      name: "foreign",
      code: "DB_FOREIGN",
      prepare: async (dir) =>
        python("import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.execute('create table notes(x)'); c.execute('pragma user_version=3'); c.commit()", path.join(dir, "noraltac.db")),
      buttons: ["Try again", "Open data folder", "Copy report", "Quit"],
      first: "Try again",
    },
    {
      name: "schema-99",
      code: "DB_NEWER_SCHEMA",
      prepare: async (dir) =>
        python(`import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.execute('pragma application_id=${LIBRARY_ID}'); c.execute('create table bookmarks(id)'); c.execute('pragma user_version=99'); c.commit()`, path.join(dir, "noraltac.db")),
      buttons: ["Open data folder", "Copy report", "Quit"],
      first: "Open data folder",
    },
    {
      name: "damaged",
      code: "DB_CORRUPT",
      prepare: async (dir) =>
        python(
          `import sqlite3,sys
p=sys.argv[1]
c=sqlite3.connect(p); c.execute('pragma page_size=4096'); c.execute('pragma application_id=${LIBRARY_ID}'); c.execute('pragma user_version=1')
c.execute('create table bookmarks(id integer primary key, url text)'); c.execute('create index bu on bookmarks(url)')
c.executemany('insert into bookmarks(url) values(?)', [('https://example.com/%d/' % i * 3,) for i in range(3000)]); c.commit(); c.close()
f=open(p,'r+b'); f.seek(4096*5+100); f.write(b'\\xff'*3000); f.close()`,
          path.join(dir, "noraltac.db"),
        ),
      buttons: ["Try again", "Open data folder", "Copy report", "Quit"],
      first: "Try again",
    },
  ];
  const shown = new Set();
  for (const c of wanted("failures") ? cases : []) {
    const dir = await fresh(c.name);
    await c.prepare(dir);
    const host = await startHost(dir);
    const { page, context } = await openPage(host);
    const screen = await page.waitForSelector("[role=alert][data-code]", { timeout: 60000 }).catch(() => null);
    const code = screen ? await screen.getAttribute("data-code") : null;
    check(code === c.code, `${c.name}: failure screen ${c.code} (${code})`);
    if (screen) {
      const buttons = await page.$$eval(".nt-failure-actions button", (list) => list.map((b) => b.textContent));
      check(JSON.stringify(buttons) === JSON.stringify(c.buttons), `${c.name}: buttons ${buttons}`);
      const focused = await page.evaluate(() => document.activeElement?.textContent);
      check(focused === c.first, `${c.name}: first focus on ${c.first} (${focused})`);
      await page.click(`button:text-is("Copy report")`);
      await page.waitForSelector("text=Report copied", { timeout: 60000 }).catch(() => undefined);
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      check(copied.startsWith("Noral Tac ") && copied.includes(`Code: ${c.code}`) && copied.includes("Language: en"), `${c.name}: report copied`);
      if (!shown.has(c.code)) {
        await page.screenshot({ path: path.join(shotFolder, `chromium-gate-${c.name}.png`) });
        shown.add(c.code);
      }
    }
    await context.close();
    host.stop();
  }

  // ---- A lock held by another program, then Try again -------------------------------------------
  if (wanted("locked")) {
    const dir = await makeReady("locked");
    const holder = spawn(
      "python3",
      ["-c", "import sqlite3,sys,time; c=sqlite3.connect(sys.argv[1], isolation_level=None); c.execute('pragma locking_mode=exclusive'); c.execute('begin exclusive'); c.execute('select count(*) from sqlite_master').fetchall(); print('held', flush=True); sys.stdin.read()", path.join(dir, "noraltac.db")],
      { stdio: ["pipe", "pipe", "inherit"] },
    );
    await new Promise((resolve) => holder.stdout.once("data", resolve));
    const host = await startHost(dir);
    const { page, context, problems } = await openPage(host);
    const screen = await page.waitForSelector("[role=alert][data-code]", { timeout: 60000 }).catch(() => null);
    const code = screen ? await screen.getAttribute("data-code") : null;
    check(code === "DB_LOCKED", `a lock held by python3 sqlite3 shows DB_LOCKED (${code})`);
    await page.screenshot({ path: path.join(shotFolder, "chromium-gate-locked.png") });
    holder.stdin.end();
    await new Promise((resolve) => holder.once("exit", resolve));
    await page.click(`button:text-is("Try again")`);
    const ready = await page.waitForSelector("[data-ready]", { timeout: 60000 }).catch(() => null);
    const text = ready ? "" : await page.textContent("body");
    const status = ready ? null : await page.evaluate(async () => (await fetch("/ipc/get_library_status", { method: "POST", body: "{}" })).text());
    check(ready !== null, `Try again reaches ready once the lock is gone ${ready ? "" : `(${text}; ${status})`}`);
    check(problems.length === 0, `no page errors (${problems})`);
    await context.close();
    host.stop();
  }

  // ---- Outside texts render as text ---------------------------------------------------------------
  if (wanted("outside")) {
    const dir = path.join(work, "<img src=x onerror=window.__pwned=1>");
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, "noraltac.db"), Buffer.alloc(4096, "junk "));
    const host = await startHost(dir);
    const { page, context } = await openPage(host, {
      beforeLoad: (p) =>
        p.addInitScript(() => {
          window.__violations = 0;
          document.addEventListener("securitypolicyviolation", () => (window.__violations += 1));
        }),
    });
    await page.waitForSelector("[role=alert][data-code]", { timeout: 60000 });
    await page.click("summary");
    const report = await page.textContent(".nt-failure pre");
    const state = await page.evaluate(() => ({ pwned: window.__pwned, violations: window.__violations, images: document.querySelectorAll("img").length }));
    check(report.includes("<img src=x onerror=window.__pwned=1>") && state.pwned === undefined && state.images === 0 && state.violations === 0, `outside text shows literally (${JSON.stringify(state)})`);
    await context.close();
    host.stop();
  }
} catch (error) {
  console.error("FAIL:", error);
  fail();
} finally {
  await browser.close();
  stopChildren();
  rmSync(work, { recursive: true, force: true });
}

console.log(failureCount() === 0 ? "all checks passed" : `${failureCount()} check(s) failed`);
process.exit(failureCount() === 0 ? 0 : 1);
