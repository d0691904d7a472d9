// The reader in the real window through WebKitWebDriver, on the sites of reader_sites.mjs in
// the network namespace of reader_webdriver.sh. WebKit runs none of the page's listeners
// inside the sandboxed reader frame, so everything pressed or clicked inside the article goes
// through the window: its navigation policy and the keys it hands back. One part per run:
//   quick    quick look (click, Space, Enter, Up and Down, keys inside the article and on its
//            links, which scroll it or walk the sheet), the window's menu of a link
//   pictures the picture viewer (click, Enter and Space inside the article, keys, wheel,
//            double click, Escape), links of the hostile page, a failure from a real page
//   reading  reading mode (J and K also from inside the article, Tab, O, Delete, Escape, the
//            window's buttons and top bar), progress kept after a restart
//   offline  the offline copy's save, update, banner, live try and removal
//   looks    screenshots: the four palettes and both fonts, quick look, narrow
// Parts joined by commas ("quick,pictures") run one after the other in one window.
// Addresses the window opens go to a stand-in browser and mail program that writes them down.
//
//   reader_webdriver.sh /path/to/noraltac SHOT_FOLDER PART[,PART...]

import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { articleViolations } from "../../frontend/src/reader/oracle.mjs";
import { startSites } from "./reader_sites.mjs";
import { shotPath } from "./screen_steps.mjs";
import { english } from "./testhost_support.mjs";
import { Key, callBridge, check, exitWithTally, failedWith, openWindow, reopenWindow, sleep, startWebDriver, webdriverSteps, windowEnvironment } from "./webdriver_support.mjs";

const [programArg, work, shotFolder, part = "quick"] = process.argv.slice(2);
const program = path.resolve(programArg);
mkdirSync(shotFolder, { recursive: true });
const env = windowEnvironment(work);

// The stand-in for the browser and the mail program.
const openedFile = path.join(work, "opened.txt");
const opener = path.join(work, "open.sh");
writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedFile}'\n`);
chmodSync(opener, 0o755);
mkdirSync(path.join(env.XDG_DATA_HOME, "applications"), { recursive: true });
const schemes = ["http", "https", "mailto"].map((s) => `x-scheme-handler/${s}`);
writeFileSync(path.join(env.XDG_DATA_HOME, "applications", "nt-opened.desktop"), `[Desktop Entry]\nType=Application\nName=Opened\nExec=${opener} %u\nMimeType=${schemes.join(";")};\nNoDisplay=true\n`);
writeFileSync(path.join(env.XDG_CONFIG_HOME, "mimeapps.list"), `[Default Applications]\n${schemes.map((s) => `${s}=nt-opened.desktop`).join("\n")}\n`);
const opened = () => (existsSync(openedFile) ? readFileSync(openedFile, "utf8").split("\n").filter(Boolean) : []);

// A key from the X server, as a person's: the driver's own keys go straight to the page and
// never take the road back through the window that a key left unhandled inside a frame takes.
const xdotool = (...args) => spawnSync("xdotool", args, { encoding: "utf8", timeout: 10000 });
const windowId = () => xdotool("search", "--onlyvisible", "--name", "^Noral Tac$").stdout.trim().split("\n")[0];
function realKey(name) {
  const id = windowId();
  if (id) xdotool("windowactivate", "--sync", id);
  const done = xdotool("key", "--clearmodifiers", name);
  if (done.status !== 0) throw new Error(`xdotool key ${name}: ${done.stderr}`);
}

// The window's place on the screen: the page's viewport starts at its corner (no frame).
function windowCorner() {
  const text = xdotool("getwindowgeometry", "--shell", windowId()).stdout;
  const values = Object.fromEntries(text.split("\n").map((line) => line.split("=")));
  return { x: Number(values.X), y: Number(values.Y) };
}
// The text on the clipboard, as another program reads it.
const clipboardText = () =>
  spawnSync("/usr/bin/python3", ["-c", "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk, Gdk; print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '', end='')"], { encoding: "utf8", timeout: 10000 }).stdout;

// The window as the X server shows it: the driver's own screenshot is at times a frame or
// more behind (a sheet just opened missing, a viewer drawn as it was before its zoom).
async function shot(name) {
  // WebKit draws here only now and then when nothing else happens (under Xvfb its animation
  // frames come late), so the page is given frames to draw in before the shot.
  for (let i = 0; i < 3; i++) {
    await steps.settle();
    await sleep(200);
  }
  const id = windowId();
  const done = id ? spawnSync("import", ["-window", id, shotPath(shotFolder, name)], { timeout: 20000 }) : null;
  if (!done || done.status !== 0) await steps.shot(name);
}

const sites = await startSites(process.env.NT_SITE_WORK ?? work);
const webdriver = await startWebDriver(env);
let driver;
let steps;
let run;

const waitUntil = async (what, fn, arg, ms = 30000) => {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await run(fn, arg).catch((error) => String(error));
    if (last === true) return true;
    if (Date.now() > end) {
      check(false, `${what} (last: ${JSON.stringify(last)})`);
      return false;
    }
    await sleep(150);
  }
};
const waitFor = async (what, fn, ms = 15000) => {
  const end = Date.now() + ms;
  for (;;) {
    if (await fn()) return true;
    if (Date.now() > end) {
      check(false, what);
      return false;
    }
    await sleep(200);
  }
};

async function startWindow(first) {
  driver = first ? await openWindow(webdriver, program) : await reopenWindow(webdriver, program);
  steps = webdriverSteps(driver, shotFolder);
  run = steps.run;
  await waitUntil("the library", () => !!document.querySelector(".nt-library") && !!window.__ntLibrary, undefined, 90000);
}

// The bridge answers {ok} or {err}.
const bridge = async (command, args) => {
  const reply = await callBridge(driver, command, args);
  if (reply && typeof reply === "object" && "ok" in reply) return reply.ok;
  throw new Error(`${command}: ${JSON.stringify(reply)}`);
};
const bookmarkOf = async (id) => (await bridge("get_bookmarks", { query: { id, limit: 1 } })).items?.[0];

// The visible reader frame: in quick look, else in reading mode.
const FRAME = "dialog.nt-quick[open] iframe:not([hidden]), .nt-reading iframe:not([hidden])";
const inFrame = (selector) => run(([f, s]) => !!document.querySelector(f)?.contentDocument?.querySelector(s), [FRAME, selector]);
const waitInFrame = (what, selector, ms = 30000) =>
  waitUntil(what, ([f, s]) => !!document.querySelector(f)?.contentDocument?.querySelector(s), [FRAME, selector], ms);
const frameTitle = () => run((f) => document.querySelector(f)?.contentDocument?.querySelector(".nt-article-title")?.textContent?.trim() ?? null, FRAME);
const frameUrl = () => run((f) => document.querySelector(f)?.contentWindow?.location.href ?? null, FRAME);
// The middle of an element inside the frame, on the window's coordinates.
const frameMiddle = async (selector, text = null) => {
  const end = Date.now() + 20000;
  for (;;) {
    const at = await run(
      ([f, s, t]) => {
        const frame = document.querySelector(f);
        const element = [...(frame?.contentDocument?.querySelectorAll(s) ?? [])].find((e) => t === null || e.textContent.includes(t));
        if (!element) return null;
        element.scrollIntoView({ block: "center" });
        const outer = frame.getBoundingClientRect();
        // The first line's box: a link broken over two lines has its middle between them.
        const inner = element.getClientRects()[0] ?? element.getBoundingClientRect();
        return inner.width > 0 ? { x: Math.round(outer.left + inner.left + inner.width / 2), y: Math.round(outer.top + inner.top + inner.height / 2) } : null;
      },
      [FRAME, selector, text],
    );
    if (at) return at;
    if (Date.now() > end) throw new Error(`no ${selector} in the frame`);
    await sleep(150);
  }
};
const clickAt = ({ x, y }) => driver.actions().move({ x, y, origin: "viewport" }).press().release().perform();
const clickInFrame = async (selector, text = null) => clickAt(await frameMiddle(selector, text));
const focusedIs = () =>
  run((f) => {
    const frame = document.querySelector(f);
    if (document.activeElement === frame) return `frame:${frame.contentDocument.activeElement?.localName ?? "none"}`;
    return document.activeElement?.className || document.activeElement?.localName || "none";
  }, FRAME);

// A link inside the article focused, and the window told so: from then on it hands the keys
// that would scroll the frame to the page.
const focusFrameLink = async (selector) => {
  await run(([f, s]) => document.querySelector(f).contentDocument.querySelector(s).focus(), [FRAME, selector]);
  await waitUntil(`the window to hold the keys of the focused ${selector}`, (f) => document.querySelector(f)?.dataset.keys === "held", FRAME, 5000);
};
// The window's menu of a link inside the article, from a right-click, and one of its items by
// its mnemonic.
const linkMenu = async (selector, mnemonic, shotName = null) => {
  const link = await frameMiddle(selector);
  const corner = windowCorner();
  xdotool("mousemove", String(corner.x + link.x), String(corner.y + link.y));
  xdotool("click", "3");
  await sleep(500);
  // The menu is a window of its own: the whole screen.
  if (shotName) spawnSync("import", ["-window", "root", shotPath(shotFolder, shotName)], { timeout: 20000 });
  realKey(mnemonic);
};
const frameTop = () => run((f) => document.querySelector(f)?.contentDocument?.scrollingElement?.scrollTop ?? -1, FRAME);

const sheetOpen = () => run(() => !!document.querySelector("dialog.nt-quick[open]"));
const closeSheet = async () => {
  // From the X server: the focus may be on a link inside the article.
  realKey("Escape");
  // Gone, leave animation and all: while it leaves, the sheet swallows every key.
  await waitUntil("the sheet to close", () => !document.querySelector(".nt-quick"), undefined, 10000);
};
const viewerOpen = () => run(() => !!document.querySelector("dialog.nt-viewer[open]"));
const level = () => run(() => Number(document.querySelector("dialog.nt-viewer[open] .nt-viewer-level")?.textContent.replace(/\D/g, "") ?? "0"));

const ids = {};
const titles = {};
async function addBookmarks() {
  for (const [name, url, title] of [
    ["a1", "http://read.test/a1", "Alpine lakes in winter"],
    ["a2", "http://read.test/a2", "Alpine huts above the treeline"],
    ["a3", "http://read.test/a3", "Alpine passes after the snow"],
    ["hostile", "http://evil.test/hostile", "Hostile markup"],
    ["busy", "http://fail.test/503", "A busy site"],
  ]) {
    const record = await bridge("add_bookmark", { url, title, collectionId: null, tags: [] });
    ids[name] = record.bookmark?.id ?? record.id;
    titles[ids[name]] = title;
  }
}
async function showLibrary() {
  await run(() => {
    window.__ntLibrary.app.navigate({});
    window.__ntLibrary.data.refresh();
  });
  await waitUntil("the cards", (id) => !!document.querySelector(`.nt-library [data-id="${id}"]`), ids.a1);
}
const openCard = async (name, title) => {
  await steps.click(`.nt-library [data-id="${ids[name]}"] .nt-title-link`);
  if (title) await waitUntil(`quick look on “${title}”`, ([f, t]) => document.querySelector(f)?.contentDocument?.querySelector(".nt-article-title")?.textContent === t, [FRAME, title]);
};

// ---- Quick look --------------------------------------------------------------------------------
async function quick() {
  await openCard("a1", "Alpine lakes in winter");
  const facts = await run((f) => {
    const frame = document.querySelector(f);
    return { sandbox: frame.getAttribute("sandbox"), url: frame.contentWindow.location.href, scripts: frame.contentDocument.scripts.length };
  }, FRAME);
  check(facts.sandbox === "allow-same-origin" && facts.url === "about:srcdoc", `WebKit shows the article in the sandboxed srcdoc frame (${JSON.stringify(facts)})`);
  await waitInFrame("the lead picture to become a picture link", "a[data-nt-picture] img[data-nt-zoom]");
  const links = await run((f) => [...document.querySelector(f).contentDocument.querySelectorAll(".nt-article-body a[href]")].map((a) => a.getAttribute("href")), FRAME);
  check(links.length > 0 && links.every((href) => href.startsWith("about:srcdoc#")), `every link of the article is a jump of the frame's own (${JSON.stringify(links.slice(0, 4))})`);
  // Pictures load as they come near the view: the tiny one and the tracker are further down.
  await run((f) => document.querySelector(f).contentDocument.querySelector("img[src$='/icon.png'], img[data-nt-src$='/icon.png']").scrollIntoView({ block: "center" }), FRAME);
  // Each is judged once its picture has loaded, the tracker not always before the tiny one.
  await waitInFrame("the tiny picture inline", "img[data-nt-inline]");
  await waitInFrame("the tracking picture hidden", "img[hidden], figure[hidden]");
  await run((f) => document.querySelector(f).contentDocument.scrollingElement.scrollTo({ top: 0 }), FRAME);
  check(!(await inFrame("a[data-nt-picture] img[data-nt-inline]")), "the inline picture is no picture link");
  await shot("webkit-reader-quick-look");
  // One bookmark in the sheet: Down on the link scrolls the article, Space a page further.
  await waitInFrame("the lead picture's link", "a[data-nt-picture] img[data-nt-zoom]");
  await focusFrameLink("a[data-nt-picture]");
  const atTop = await frameTop();
  realKey("Down");
  await waitFor("Down on the link to scroll the article", async () => (await frameTop()) > atTop, 5000);
  const after = await frameTop();
  await focusFrameLink(".nt-article-body a[href]:not([data-nt-picture])");
  const linkTop = await frameTop();
  realKey("space");
  await waitFor("Space on a web link to scroll the article by a page", async () => (await frameTop()) > linkTop + 100, 5000);
  check(after > atTop && opened().length === 0, `the keys scrolled and opened nothing (${atTop} -> ${after}; ${opened()})`);
  // Right-click on a link: its address, not the frame's jump, goes to the clipboard, and Open
  // Link opens it outside.
  const WEB_LINK = ".nt-article-body a[href]:not([data-nt-picture]):not([data-nt-href^=mailto])";
  const address = await run(([f, s]) => document.querySelector(f).contentDocument.querySelector(s).getAttribute("data-nt-href"), [FRAME, WEB_LINK]);
  await linkMenu(WEB_LINK, "a", "webkit-reader-link-menu");
  await waitFor("Copy Link Address to copy the link's own address", async () => clipboardText() === address, 5000);
  check(clipboardText() === address, `the clipboard holds the link's address (${clipboardText()} against ${address})`);
  await linkMenu(".nt-article-body a[data-nt-href^=mailto]", "a");
  await waitFor("Copy Link Address on a mail link to copy the mail address", async () => clipboardText() === "mailto:lakes@read.test", 5000);
  await linkMenu(WEB_LINK, "o");
  await waitFor("Open Link to open the link's address outside", async () => opened().includes(address), 10000);
  await closeSheet();

  await run((id) => document.querySelector(`.nt-library [data-id="${id}"]`).focus(), ids.a1);
  await steps.press(" ");
  await waitUntil("Space to open quick look", () => !!document.querySelector("dialog.nt-quick[open]"), undefined, 10000);
  await closeSheet();
  await run((id) => document.querySelector(`.nt-library [data-id="${id}"]`).focus(), ids.a2);
  await steps.press("Enter");
  await waitUntil("Enter to open quick look on the second", ([f]) => document.querySelector(f)?.contentDocument?.querySelector(".nt-article-title")?.textContent === "Alpine huts above the treeline", [FRAME]);
  await closeSheet();

  // Three selected, walked with Down and Up, also from inside the article.
  await run((list) => window.__ntLibrary.selection.update(list), [ids.a1, ids.a2, ids.a3]);
  const order = await run((list) => window.__ntLibrary.data.getSnapshot().bookmarks.map((b) => b.id).filter((id) => list.includes(id)), [ids.a1, ids.a2, ids.a3]);
  await run((id) => document.querySelector(`.nt-library [data-id="${id}"]`).focus(), order[0]);
  await steps.press(" ");
  await waitUntil("the sheet of three", () => document.querySelector(".nt-quick-position")?.textContent.includes("1 of 3"), undefined, 10000);
  await steps.press("ArrowDown");
  await waitUntil("Down to the second", () => document.querySelector(".nt-quick-position")?.textContent.includes("2 of 3"), undefined, 10000);
  await waitInFrame("the second article", ".nt-article-body p");
  await clickInFrame(".nt-article-body p");
  await waitUntil("a click in the article's text to leave the keys with the page", () => document.activeElement?.classList.contains("nt-reader-frame") ?? false, undefined, 5000);
  await steps.press("ArrowDown");
  await waitUntil("Down pressed in the article to reach the third", () => document.querySelector(".nt-quick-position")?.textContent.includes("3 of 3"), undefined, 10000);
  await steps.press("ArrowUp");
  await waitUntil("Up back to the second", () => document.querySelector(".nt-quick-position")?.textContent.includes("2 of 3"), undefined, 10000);
  // Text can still be selected there, though the keys stay with the page.
  await waitInFrame("the second article again", ".nt-article-body p");
  const from = await frameMiddle(".nt-article-body p");
  await driver.actions().move({ x: from.x - 150, y: from.y, origin: "viewport" }).press().move({ x: from.x + 150, y: from.y, origin: "viewport", duration: 300 }).release().perform();
  await waitUntil("a drag in the article to select its text", (f) => (document.querySelector(f).contentDocument.getSelection()?.toString().length ?? 0) > 20, FRAME, 5000);
  // On a link inside the article the focus stays there; the window hands its keys back, Down
  // and Up too, which walk the sheet rather than scroll the article.
  await waitInFrame("the second article's picture link", "a[data-nt-picture] img[data-nt-zoom]");
  await focusFrameLink(".nt-article-body a[href]:not([data-nt-picture])");
  const top = await frameTop();
  realKey("Down");
  await waitUntil("Down pressed on a link inside the article to reach the third", () => document.querySelector(".nt-quick-position")?.textContent.includes("3 of 3"), undefined, 10000);
  check(top === 0, `the second article was at its top (${top})`);
  const pictureOf = (n) => waitUntil(`article ${n + 1}'s picture link`, ([f, t]) => document.querySelector(f)?.contentDocument?.querySelector(".nt-article-title")?.textContent === t && !!document.querySelector(f).contentDocument.querySelector("a[data-nt-picture] img[data-nt-zoom]"), [FRAME, titles[order[n]]]);
  await pictureOf(2);
  await focusFrameLink("a[data-nt-picture]");
  realKey("Up");
  await waitUntil("Up pressed on a picture link inside the article to go back to the second", () => document.querySelector(".nt-quick-position")?.textContent.includes("2 of 3"), undefined, 10000);
  await pictureOf(1);
  await run((f) => document.querySelector(f).contentDocument.querySelector("a[data-nt-picture]").focus(), FRAME);
  check((await focusedIs()) === "frame:a", `the picture link inside the article has the focus (${await focusedIs()})`);
  realKey("Escape");
  await waitUntil("Escape pressed on a link inside the article to close the sheet", () => !document.querySelector(".nt-quick"), undefined, 10000);
  await run(() => window.__ntLibrary.selection.clear());
}

// ---- The picture viewer, the hostile page's links, a failure -------------------------------------
async function pictures() {
  // The picture viewer from a click inside the article.
  await openCard("a1", "Alpine lakes in winter");
  await waitInFrame("the picture link", "a[data-nt-picture] img[data-nt-zoom]");
  await clickInFrame("a[data-nt-picture] img");
  await waitUntil("a click on the picture to open the viewer", () => !!document.querySelector("dialog.nt-viewer[open]"), undefined, 10000);
  check((await frameUrl()) === "about:srcdoc", "the picture link leaves the frame at about:srcdoc");
  const fitted = await level();
  check(fitted > 0 && fitted < 100, `the 1600-pixel picture opens fitted (${fitted}%)`);
  check((await run(() => document.activeElement?.getAttribute("aria-label"))) === english.viewer.close, "the viewer focuses its close button");
  await sleep(300);
  await shot("webkit-viewer-fitted");
  await steps.press("+");
  await waitFor("+ to zoom", async () => (await level()) > fitted, 5000);
  await steps.press("0");
  await waitFor("0 to fit", async () => (await level()) === fitted, 5000);
  const stage = await run(() => {
    const box = document.querySelector("dialog.nt-viewer[open] .nt-viewer-stage").getBoundingClientRect();
    return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
  });
  await driver.actions().scroll(stage.x, stage.y, 0, -100).perform();
  await waitFor("the mouse wheel to zoom", async () => (await level()) > fitted, 5000);
  await steps.press("0");
  await waitFor("0 to fit", async () => (await level()) === fitted, 5000);
  await driver.actions().move({ x: stage.x, y: stage.y, origin: "viewport" }).doubleClick().perform();
  await waitFor("a double click to zoom 2.5 times", async () => Math.abs((await level()) - Math.round(fitted * 2.5)) <= 1, 5000);
  await sleep(300);
  await shot("webkit-viewer-zoomed");
  await steps.press("Escape");
  await waitUntil("Escape to close the viewer", () => !document.querySelector("dialog.nt-viewer[open]"), undefined, 5000);
  check(await sheetOpen(), "Escape in the viewer leaves the sheet open");
  // By keyboard: Enter on the picture link inside the article; the focus comes back to it.
  await run((f) => document.querySelector(f).contentDocument.querySelector("a[data-nt-picture]").focus(), FRAME);
  await steps.press("Enter");
  await waitUntil("Enter on the picture to open the viewer", () => !!document.querySelector("dialog.nt-viewer[open]"), undefined, 10000);
  await steps.press("Escape");
  await waitUntil("the viewer to close", () => !document.querySelector("dialog.nt-viewer[open]"), undefined, 5000);
  check((await focusedIs()) === "frame:a", `after the viewer the focus is back on the picture (${await focusedIs()})`);
  // Space on the picture link opens the viewer as Enter does, and the article stays put.
  await focusFrameLink("a[data-nt-picture]");
  const still = await frameTop();
  realKey("space");
  await waitUntil("Space on the picture link to open the viewer", () => !!document.querySelector("dialog.nt-viewer[open]"), undefined, 10000);
  check((await frameTop()) === still, `Space on the picture link left the article where it was (${still} -> ${await frameTop()})`);
  realKey("Escape");
  await waitUntil("the viewer to close", () => !document.querySelector("dialog.nt-viewer[open]"), undefined, 5000);
  await closeSheet();

  // The hostile page: WebKit's own parse, its links, and nothing ran.
  await openCard("hostile");
  await waitInFrame("the hostile article", ".nt-article-body p");
  await sleep(1000);
  // The oracle goes into the driver's own script: the page's policy allows no eval.
  // The links are jumps of the frame's own in WebKit, each with its address kept aside, and
  // the pictures not yet near the view keep theirs aside too: the article is judged as it was
  // drawn, with those put back.
  const hostile = await run(`() => {
    const frame = document.querySelector(${JSON.stringify(FRAME)});
    const body = frame.contentDocument.querySelector(".nt-article-body").cloneNode(true);
    for (const link of body.querySelectorAll("a[data-nt-picture]")) link.replaceWith(...link.childNodes);
    for (const link of body.querySelectorAll("a[data-nt-href]")) {
      link.setAttribute("href", link.getAttribute("data-nt-href"));
      link.removeAttribute("data-nt-href");
    }
    for (const img of body.querySelectorAll("img[data-nt-src], img[data-nt-srcset]")) {
      for (const name of ["src", "srcset"]) {
        if (!img.hasAttribute("data-nt-" + name)) continue;
        img.setAttribute(name, img.getAttribute("data-nt-" + name));
        img.removeAttribute("data-nt-" + name);
      }
    }
    for (const img of body.querySelectorAll("img")) for (const name of ["data-nt-zoom", "data-nt-inline", "tabindex", "role", "aria-haspopup", "aria-label", "hidden"]) img.removeAttribute(name);
    const violations = (${articleViolations.toString()})(body);
    return { violations, probed: window.__probed ?? null, url: frame.contentWindow.location.href };
  }`);
  check(hostile.violations.length === 0 && hostile.probed === null && hostile.url === "about:srcdoc", `WebKit's parse of the hostile article holds only allowed parts and nothing ran (${JSON.stringify(hostile)})`);
  const before = opened().length;
  // The extractor may turn the script link into its text; whatever of it is a link is
  // clicked all the same.
  for (const text of ["a script link", "a relative link", "a web link", "write to the editor"]) {
    const isLink = await run(([f, t]) => [...document.querySelector(f).contentDocument.querySelectorAll(".nt-article-body a")].some((e) => e.textContent === t), [FRAME, text]);
    if (!isLink) continue;
    const before = opened().length;
    await clickInFrame(".nt-article-body a", text);
    if (text !== "a script link") await waitFor(`“${text}” to open outside`, async () => opened().length > before, 10000);
  }
  await waitFor("the web and mail links to open outside", async () => opened().length - before >= 3, 10000);
  await sleep(1000);
  const outside = opened().slice(before);
  check(
    outside.includes("https://read.test/a1") && outside.includes("http://evil.test/a2") && outside.includes("mailto:editor@read.test") && outside.length === 3,
    `the web and relative links opened their absolute addresses, the mail link the mail program, the script link nothing (${JSON.stringify(outside)})`,
  );
  check((await frameUrl()) === "about:srcdoc" && (await run(() => window.__probed ?? null)) === null && (await sheetOpen()), "after the clicks the frame is still at about:srcdoc and no probe ran");
  await shot("webkit-reader-hostile");
  await closeSheet();

  // A failure from a real page.
  await openCard("busy");
  await waitUntil("the failure card", () => !!document.querySelector("dialog.nt-quick .nt-reader-failure"), undefined, 30000);
  const failure = await run(() => document.querySelector("dialog.nt-quick .nt-reader-failure").textContent);
  check(failure.includes(english.reader.failure.title) && failure.includes("503"), `the 503 page shows its failure (${failure})`);
  await shot("webkit-reader-failure");
  await closeSheet();
}

// ---- Reading mode ------------------------------------------------------------------------------
const currentId = () => run(() => document.querySelector(".nt-queue-item[data-current]")?.getAttribute("data-id"));
const toasts = () => run(() => [...document.querySelectorAll(".nt-toast")].map((t) => t.textContent).join("|"));
async function openReadingMode() {
  await steps.click(".nt-toolbar .nt-reading-open");
  await waitUntil("the queue", () => document.querySelectorAll(".nt-reading .nt-queue-item").length > 0, undefined, 20000);
}
async function leaveReading() {
  await steps.click(".nt-reading .nt-reading-toggle");
  await waitUntil("reading mode to close", () => !document.querySelector(".nt-reading"), undefined, 10000);
}
const scrollFrameTo = (share) =>
  run(([f, s]) => {
    const doc = document.querySelector(f).contentDocument;
    const element = doc.scrollingElement;
    element.scrollTo(0, s * (element.scrollHeight - element.clientHeight));
  }, [FRAME, share]);
const frameShare = () =>
  run((f) => {
    const element = document.querySelector(f)?.contentDocument?.scrollingElement;
    return element ? element.scrollTop / Math.max(1, element.scrollHeight - element.clientHeight) : -1;
  }, FRAME);

async function reading() {
  await bridge("bulk_update", { ids: [ids.a1, ids.a2, ids.a3, ids.hostile], change: { action: "reading", reading: true } });
  await openReadingMode();
  await waitUntil("four in the queue", () => document.querySelectorAll(".nt-reading .nt-queue-item").length === 4, undefined, 20000);
  const first = await currentId();
  await waitInFrame("the first article", ".nt-article-body p");
  await steps.press("j");
  await waitUntil("J to move on", (was) => document.querySelector(".nt-queue-item[data-current]")?.getAttribute("data-id") !== was, first, 10000);
  const second = await currentId();
  await waitInFrame("the second article", ".nt-article-body p");
  // From inside the article: its text (the keys come back to the page) and a picture link in
  // it (the window hands them back).
  await clickInFrame(".nt-article-body p");
  await steps.press("k");
  await waitUntil("K pressed in the article's text to move back", (was) => document.querySelector(".nt-queue-item[data-current]")?.getAttribute("data-id") === was, first, 10000);
  await waitInFrame("a link in the first article", ".nt-article-body a[href]");
  await run((f) => document.querySelector(f).contentDocument.querySelector(".nt-article-body a[href]").focus(), FRAME);
  realKey("j");
  await waitUntil("J pressed on a link in the article to move on", (was) => document.querySelector(".nt-queue-item[data-current]")?.getAttribute("data-id") === was, second, 10000);
  // Tab from the queue to the article and Shift+Tab back.
  realKey("Escape");
  await waitUntil("Escape in the article to focus the queue", () => document.activeElement?.classList.contains("nt-queue-item") ?? false, undefined, 5000);
  await steps.press("Tab");
  await waitUntil("Tab to move to the article", () => !!document.activeElement?.closest(".nt-reading-article"), undefined, 5000);
  await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
  await waitUntil("Shift+Tab to move back to the queue", () => document.activeElement?.classList.contains("nt-queue-item") ?? false, undefined, 5000);
  await clickInFrame(".nt-article-body p");
  await waitInFrame("the article's picture", ".nt-article-body img");
  await shot("webkit-reader-reading-mode");
  // The window's own buttons over reading mode, and its top bar as the window's bar.
  const labelOf = () => run(() => document.querySelector('.nt-reading .nt-windowbar [data-button="maximize"]')?.getAttribute("aria-label") ?? null);
  check((await run(() => document.querySelectorAll(".nt-reading .nt-windowbar button").length)) === 3, "reading mode shows the window's three buttons");
  await steps.click('.nt-reading .nt-windowbar [data-button="maximize"]');
  await waitFor("Maximize in reading mode to maximise the window", async () => (await labelOf()) === english.window.restore, 15000);
  await steps.click('.nt-reading .nt-windowbar [data-button="maximize"]');
  await waitFor("Restore in reading mode to restore the window", async () => (await labelOf()) === english.window.maximize, 15000);
  const doubleClickTopBar = async () => {
    const space = await run(() => {
      const box = document.querySelector(".nt-reading .nt-reading-space").getBoundingClientRect();
      return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
    });
    const corner = windowCorner();
    xdotool("mousemove", String(corner.x + space.x), String(corner.y + space.y));
    xdotool("click", "--repeat", "2", "--delay", "80", "1");
  };
  await doubleClickTopBar();
  await waitFor("a double click on the top bar to maximise the window", async () => (await labelOf()) === english.window.restore, 15000);
  await doubleClickTopBar();
  await waitFor("a second double click to restore it", async () => (await labelOf()) === english.window.maximize, 15000);
  // O opens the page outside.
  const before = opened().length;
  await steps.press("o");
  await waitFor("O to open the page in the browser", async () => opened().length > before, 10000);
  check(opened().slice(before).every((url) => url.startsWith("http://read.test/")), `O opened the current page (${opened().slice(before)})`);

  // Progress: the end sends 1; a middle share is kept and restored after a restart.
  const id = Number(await currentId());
  await scrollFrameTo(1);
  await waitFor("the end to keep progress 1", async () => (await bookmarkOf(id))?.reading_progress === 1, 15000);
  await steps.press("j");
  await waitUntil("J to the next", (was) => document.querySelector(".nt-queue-item[data-current]")?.getAttribute("data-id") !== String(was), id, 10000);
  const middleId = Number(await currentId());
  await waitInFrame("the next article", ".nt-article-body p");
  await scrollFrameTo(0.5);
  let stored = 0;
  await waitFor("a middle share to be kept", async () => {
    stored = (await bookmarkOf(middleId))?.reading_progress ?? 0;
    return stored > 0.3 && stored < 0.7;
  }, 15000);
  // Delete takes the bookmark out of Reading and moves on.
  await steps.press("k");
  await waitUntil("K back to the finished one", (was) => document.querySelector(".nt-queue-item[data-current]")?.getAttribute("data-id") === String(was), id, 10000);
  await steps.press("Delete");
  await waitUntil("Delete to move on", (was) => document.querySelector(".nt-queue-item[data-current]")?.getAttribute("data-id") !== String(was), id, 10000);
  await waitFor("Delete to take it out of Reading", async () => (await bookmarkOf(id))?.reading_at === null, 10000);
  await steps.press("Escape");
  await steps.press("Escape");
  await waitUntil("Escape twice to leave reading mode", () => !document.querySelector(".nt-reading"), undefined, 10000);
  check(await run(() => document.activeElement?.classList.contains("nt-reading-open") ?? false), "leaving gives the focus back to the Reading mode button");

  await driver.quit().catch(() => undefined);
  await startWindow(false);
  check(Math.abs(((await bookmarkOf(middleId))?.reading_progress ?? 0) - stored) < 0.01, `the progress is kept after a restart (${stored})`);
  await run((id) => window.__ntLibrary.app.navigate({ onlyReading: true }), middleId);
  await waitUntil("the Reading list", (id) => !!document.querySelector(`.nt-library [data-id="${id}"]`), middleId, 20000);
  await openReadingMode();
  await run((id) => document.querySelector(`.nt-queue-item[data-id="${id}"]`)?.click(), middleId);
  await waitInFrame("the article read halfway", ".nt-article-body p");
  await waitFor("the article to open where it was left", async () => Math.abs((await frameShare()) - stored) < 0.1, 15000);

}

// Offline copies: save, update, the site gone while offline, the live try, removal.
async function offline() {
  await bridge("bulk_update", { ids: [ids.a1, ids.hostile], change: { action: "reading", reading: true } });
  await openReadingMode();
  await run((id) => document.querySelector(`.nt-queue-item[data-id="${id}"]`)?.click(), ids.hostile);
  await waitInFrame("the hostile article in reading mode", ".nt-article-body p");
  await steps.click(".nt-reading .nt-reading-offline");
  await waitFor("“Saved for offline”", async () => (await toasts()).includes(english.offline.savedNotice), 30000);
  await waitFor("the copy to be recorded", async () => (await bookmarkOf(ids.hostile))?.offline_at !== null, 10000);
  const firstCopy = (await bookmarkOf(ids.hostile)).offline_at;
  await sleep(10);
  await steps.click(".nt-reading .nt-reading-offline");
  await steps.clickText("[role=menu] [role=menuitem]", english.offline.update);
  await waitFor("Update copy to save a new copy", async () => ![null, firstCopy].includes((await bookmarkOf(ids.hostile))?.offline_at ?? null), 30000);
  await run((id) => document.querySelector(`.nt-queue-item[data-id="${id}"]`)?.click(), ids.a1);
  sites.takeDown();
  await run(() => {
    Object.defineProperty(Navigator.prototype, "onLine", { configurable: true, get: () => false });
    window.dispatchEvent(new Event("offline"));
  });
  await run((id) => document.querySelector(`.nt-queue-item[data-id="${id}"]`)?.click(), ids.hostile);
  await waitUntil("the offline banner", () => !!document.querySelector(".nt-reading .nt-offline-banner"), undefined, 20000);
  const banner = await run(() => document.querySelector(".nt-reading .nt-offline-banner").textContent);
  check(banner.includes(english.reader.offlineBanner.split("{{")[0].trim()) && banner.includes(english.reader.tryLive), `the offline banner (${banner})`);
  await shot("webkit-reader-offline-banner");
  await steps.clickText(".nt-reading .nt-offline-banner button", english.reader.tryLive);
  await waitInFrame("the copy again after the live page failed", ".nt-article-body p");
  await steps.click(".nt-reading .nt-reading-offline");
  await steps.clickText("[role=menu] [role=menuitem]", english.offline.remove);
  await waitFor("“Offline copy removed”", async () => (await toasts()).includes(english.offline.removedNotice), 20000);
  await waitFor("the copy to be gone", async () => (await bookmarkOf(ids.hostile))?.offline_at === null, 10000);
}

// ---- Screenshots of the looks ------------------------------------------------------------------
async function looks() {
  await bridge("bulk_update", { ids: [ids.a1, ids.a2], change: { action: "reading", reading: true } });
  await openReadingMode();
  await waitInFrame("an article", ".nt-article-body img");
  const choose = async (group, label) => {
    await steps.click(".nt-reading .nt-aa-button");
    await waitUntil("the text and theme panel", () => !!document.querySelector(".nt-aa-panel"), undefined, 5000);
    await steps.clickText(".nt-aa-panel [role=radio]", label);
    await steps.press("Escape");
    await waitUntil("the panel to close", () => !document.querySelector(".nt-aa-panel"), undefined, 5000);
  };
  for (const theme of ["white", "dark", "paper", "sepia"]) {
    await choose("theme", english.readerAa.themes[theme]);
    for (const font of ["serif", "sans"]) {
      await choose("font", english.readerAa.fonts[font]);
      await sleep(300);
      await shot(`webkit-reading-${theme}-${font}`);
    }
  }
  const look = await run((f) => document.querySelector(f).contentDocument.documentElement.style.getPropertyValue("--nt-read"), FRAME);
  check(look === "#efe1c6", `the frame took the last palette, sepia (${look})`);
  await leaveReading();
  await openCard("a1", "Alpine lakes in winter");
  await waitInFrame("the lead picture", "a[data-nt-picture] img[data-nt-zoom]");
  await sleep(300);
  await shot("webkit-quick-look-sepia-sans");
  await closeSheet();
  // The narrowest the window goes; the reader is narrow below 1000 pixels.
  await steps.resize(800, 700);
  // At this width the toolbar's last buttons stand past the page's edge, out of the pointer's
  // reach: the button is pressed from the page.
  await run(() => document.querySelector(".nt-toolbar .nt-reading-open").click());
  await waitUntil("the queue", () => !!document.querySelector(".nt-reading"), undefined, 20000);
  await waitInFrame("the narrow article", ".nt-article-body img");
  await sleep(300);
  await shot("webkit-reading-narrow");
  await leaveReading();
}

// The parts named, one after the other in one window.
const parts = { quick, pictures, reading, offline, looks };
const walked = part.split(",");
for (const one of walked) if (!(one in parts)) throw new Error(`no part ${one}: ${Object.keys(parts).join(", ")}, or several joined by commas`);
let current = walked[0];
try {
  await startWindow(true);
  await addBookmarks();
  await showLibrary();
  for (const one of walked) {
    current = one;
    await parts[one]();
  }
} catch (error) {
  failedWith(error);
  await steps?.shot(`webkit-reader-${current}-failed`).catch(() => undefined);
} finally {
  sites.close();
  if (driver) await driver.quit().catch(() => undefined);
  webdriver.process.kill();
}
exitWithTally(`all reader window checks of ${part} passed`);
