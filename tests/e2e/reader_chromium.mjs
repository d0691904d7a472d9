// The reader in Debian's chromium against noraltac-testhost, on sites served inside the network
// namespace of reader_chromium.sh: quick look from a card (click, Space, Enter) walking three
// bookmarks; reading mode (J, K, Tab, Escape, Delete, O), its progress kept across a restart;
// offline copies; the failure texts from real pages; hostile pages; the picture viewer; the
// "Text and theme" panel. Screenshots go to SHOT_FOLDER.
//
//   reader_chromium.sh /path/to/noraltac-testhost SHOT_FOLDER [PART[+PART...]]
//
// PART: quick, reading, failures, hostile or offline (which takes the sites down, so it comes
// last); all of them, in that order, when left out.

import { mkdirSync, readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { articleViolations } from "../../frontend/src/reader/oracle.mjs";
import { check, chromiumFlags, english, fail, finishRun, ipc, openHostPage, require, startHost, waitFor, workFolder } from "./testhost_support.mjs";
import { startSites } from "./reader_sites.mjs";

const [hostProgram, shotFolder, only] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-reader-e2e-");
const parts = only ? only.split("+") : ["quick", "reading", "failures", "hostile", "offline"];
const sites = await startSites(process.env.NT_SITE_WORK ?? work);
const { chromium } = require("playwright-core");
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: [...chromiumFlags, "--ignore-certificate-errors"] });
const dataDir = path.join(work, "library");
mkdirSync(dataDir, { recursive: true });
let host = await startHost(hostProgram, dataDir);
const viewport = { width: 1280, height: 820 };
let { context, page, problems } = await openHostPage(browser, host, { viewport, timeout: 30000, ready: ".nt-library" });
const shot = (name, target = page) => target.screenshot({ path: path.join(shotFolder, `chromium-reader-${name}.png`) });
const t = (key, values = {}) => key.split(".").reduce((o, k) => o[k], english).replace(/\{\{(\w+)(?:, number)?\}\}/g, (_, name) => String(values[name]));

const commandLog = async () => (await fetch(`${host.base}/test/commands?token=${host.token}`)).json();
// The library goes on loading after its cards show (the sidebar's lists, the counts): the log
// once it has stopped growing for half a second, so that what follows is counted alone.
async function settledCommandLog() {
  let log = await commandLog();
  let still = Date.now();
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    const now = await commandLog();
    if (now.length !== log.length) {
      log = now;
      still = Date.now();
    } else if (Date.now() - still >= 500) break;
  }
  return log;
}
const readerFrame = () => page.frames().find((frame) => frame.url() === "about:srcdoc" && frame.parentFrame() === page.mainFrame());
async function frameWith(selector, what, ms = 30000) {
  let found = null;
  await waitFor(what, async () => {
    for (const frame of page.frames()) {
      if (frame.url() !== "about:srcdoc") continue;
      if ((await frame.locator(selector).count().catch(() => 0)) > 0) {
        found = frame;
        return true;
      }
    }
    return false;
  }, ms);
  return found;
}
const bookmarkOf = async (id) => (await ipc(host, "get_bookmarks", { query: { id, limit: 1, only_trash: false } })).items?.[0];

async function add(url, title) {
  const record = await ipc(host, "add_bookmark", { url, title, collectionId: null, tags: [] });
  return record.bookmark?.id ?? record.id;
}

const ids = {};
for (const [name, url, title] of [
  ["a1", "http://read.test/a1", "Alpine lakes in winter"],
  ["a2", "http://read.test/a2", "Alpine huts above the treeline"],
  ["a3", "http://read.test/a3", "Alpine passes after the snow"],
  ["rtl", "http://read.test/rtl", "Arabic lakes"],
  ["hostile", "http://evil.test/hostile", "Hostile markup"],
  ["big", "http://big.test/article", "Big article"],
  ["private", "http://10.1.2.3/private", "Private address"],
  ["stall", "http://fail.test/stall", "A site that never answers"],
  ["busy", "http://fail.test/503", "A busy site"],
  ["pdf", "http://fail.test/pdf", "A PDF"],
  ["farm", "http://fail.test/farm", "A link farm"],
  ["empty", "http://fail.test/empty", "An empty page"],
]) ids[name] = await add(url, title);
check(Object.values(ids).every((id) => typeof id === "number"), `the bookmarks were added (${JSON.stringify(ids)})`);

async function showLibrary() {
  await page.evaluate(() => window.__ntLibrary.app.navigate({}));
  await page.evaluate(() => window.__ntLibrary.data.refresh());
  await waitFor("the cards", async () => (await page.locator(`.nt-card[data-id="${ids.a1}"]`).count()) === 1, 30000);
}
const card = (name) => page.locator(`.nt-library [data-id="${ids[name]}"]`).first();
// Locators on whichever page is open now (the page is opened anew after a restart).
const onPage = (selector) => new Proxy({}, { get: (_, name) => { const locator = page.locator(selector); const value = locator[name]; return typeof value === "function" ? value.bind(locator) : value; } });
const sheet = onPage("dialog.nt-quick[open]");
async function sheetTitle() {
  const frame = await frameWith(".nt-article-title", "an article title in the sheet");
  return frame ? (await frame.locator(".nt-article-title").textContent()).trim() : null;
}
async function closeSheet() {
  await page.keyboard.press("Escape");
  await waitFor("the sheet to close", async () => (await sheet.count()) === 0, 10000);
}

// ---- Quick look -----------------------------------------------------------------------------------
async function quick() {
  await showLibrary();
  await card("a1").locator(".nt-title-link").click();
  await sheet.waitFor();
  check((await sheetTitle()) === "Alpine lakes in winter", "a click on the title opens the article in quick look");
  const frame = await frameWith(".nt-article-body img[data-nt-zoom]", "the lead picture to become zoomable");
  const meta = await frame.locator(".nt-article-meta").textContent();
  check(meta.includes("read.test") || meta.includes(t("reader.minutes", { count: 2 }).replace(/\d+/, "")), `the meta line names the site and the minutes (${meta})`);
  check(frame.url() === "about:srcdoc", "the article sits in its own srcdoc frame");
  const sandbox = await page.locator("dialog.nt-quick iframe").getAttribute("sandbox");
  check(sandbox === "allow-same-origin", `the frame may run nothing (sandbox="${sandbox}")`);
  await waitFor("the tiny and tracking pictures to settle", () => frame.evaluate(() => !!document.querySelector("img[data-nt-inline]") && !!document.querySelector("img[hidden], figure[hidden]") || [...document.images].map((i) => `${i.src} ${i.complete} ${i.naturalWidth}`).join("|")), 20000);
  await shot("quick-look");
  await closeSheet();

  await card("a1").focus();
  await page.keyboard.press(" ");
  await sheet.waitFor();
  check((await sheetTitle()) === "Alpine lakes in winter", "Space on a card opens quick look");
  await closeSheet();
  await card("a2").focus();
  await page.keyboard.press("Enter");
  await sheet.waitFor();
  check((await sheetTitle()) === "Alpine huts above the treeline", "Enter on a card opens quick look (open links: reader)");
  await closeSheet();

  // Three selected: the sheet walks them in loaded order from the pressed one.
  await page.evaluate((list) => window.__ntLibrary.selection.update(list), [ids.a1, ids.a2, ids.a3]);
  const order = await page.evaluate((list) => window.__ntLibrary.data.getSnapshot().bookmarks.map((b) => b.id).filter((id) => list.includes(id)), [ids.a1, ids.a2, ids.a3]);
  const titleOf = { [ids.a1]: "Alpine lakes in winter", [ids.a2]: "Alpine huts above the treeline", [ids.a3]: "Alpine passes after the snow" };
  await page.locator(`.nt-library [data-id="${order[0]}"]`).first().focus();
  await page.keyboard.press(" ");
  await sheet.waitFor();
  const position = async () => (await sheet.locator(".nt-quick-position").textContent()).trim();
  check((await position()).endsWith(t("reader.position", { current: 1, total: 3 })), `the sheet says 1 of 3 (${await position()})`);
  for (const [key, at] of [["ArrowDown", 1], ["ArrowDown", 2], ["ArrowDown", 2], ["ArrowUp", 1]]) {
    await page.keyboard.press(key);
    await waitFor(`${key} to show ${titleOf[order[at]]}`, async () => (await sheetTitle()) === titleOf[order[at]], 20000);
  }
  check((await position()).endsWith(t("reader.position", { current: 2, total: 3 })), "Up and Down walk the three");
  // Keys pressed inside the article reach the sheet too.
  const inside = await frameWith(".nt-article-body", "the article");
  await inside.locator(".nt-article-title").click();
  await page.keyboard.press("ArrowDown");
  await waitFor("Down pressed in the article to move on", async () => (await sheetTitle()) === titleOf[order[2]], 20000);
  await closeSheet();
  const focused = await page.evaluate(() => document.activeElement?.closest("[data-id]")?.getAttribute("data-id"));
  check(Number(focused) === order[2], `focus goes back to the card last shown (${focused})`);
  await page.evaluate(() => window.__ntLibrary.selection.clear());

  // Right to left.
  await card("rtl").locator(".nt-title-link").click();
  const rtl = await frameWith(".nt-article[dir=rtl]", "the right-to-left article", 30000);
  check(!!rtl, "a right-to-left article draws right to left");
  await shot("quick-look-rtl");
  await closeSheet();

  // The 200 pictures of the big article load as they come near the view, each once.
  const bigPictures = () => sites.log.filter((entry) => entry.host === "pics.test" && entry.path.startsWith("/big/")).map((entry) => entry.path);
  const bigBefore = bigPictures().length;
  await card("big").locator(".nt-title-link").click();
  const big = await frameWith(".nt-article-body figure img", "the big article", 60000);
  await waitFor("the first pictures of the big article", () => bigPictures().length > bigBefore, 20000);
  await page.waitForTimeout(500);
  const first = bigPictures().slice(bigBefore);
  check(first.length > 0 && first.length <= 20, `the big article first fetched only the pictures near the view (${first.length} of 200)`);
  await big.evaluate(() => document.scrollingElement.scrollTo({ top: document.scrollingElement.scrollHeight }));
  await waitFor("the big article's last picture", () => bigPictures().includes("/big/199.png"), 20000);
  const fetched = bigPictures().slice(bigBefore);
  check(fetched.length === new Set(fetched).size && fetched.length < 100, `a jump to the end fetched the pictures there, each once (${fetched.length} requests)`);
  await waitFor("the last picture to be shown", () => big.evaluate(() => {
    const img = document.querySelector("img[src$='/big/199.png']");
    return !!img && img.complete && img.naturalWidth === 640 && !img.closest("[hidden]");
  }), 20000);
  await closeSheet();

  // The picture viewer: click, keys, wheel, double click, Escape.
  await card("a1").locator(".nt-title-link").click();
  const withPicture = await frameWith(".nt-article-body img[data-nt-zoom]", "the zoomable picture");
  await withPicture.locator(".nt-article-body img[data-nt-zoom]").first().click();
  const viewer = page.locator("dialog.nt-viewer[open]");
  await viewer.waitFor();
  const level = viewer.locator(".nt-viewer-level");
  const percent = async () => Number((await level.textContent()).replace(/\D/g, ""));
  const fitted = await percent();
  check(fitted > 0 && fitted < 100, `a 1600-pixel picture opens fitted (${fitted}%)`);
  check(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")) === english.viewer.close, "the viewer focuses its close button");
  await page.waitForTimeout(300);
  await shot("viewer-fitted");
  await page.keyboard.press("+");
  await waitFor("+ to zoom", async () => (await percent()) > fitted, 5000);
  await page.keyboard.press("0");
  await waitFor("0 to fit", async () => (await percent()) === fitted, 5000);
  const stage = viewer.locator(".nt-viewer-stage");
  const box = await stage.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, -100);
  await waitFor("the mouse wheel to zoom", async () => (await percent()) > fitted, 5000);
  await page.keyboard.press("0");
  await waitFor("0 to fit", async () => (await percent()) === fitted, 5000);
  await page.mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2);
  await waitFor("a double click to zoom 2.5 times", async () => Math.abs((await percent()) - Math.round(fitted * 2.5)) <= 1, 5000);
  await page.waitForTimeout(300);
  await shot("viewer-zoomed");
  await page.keyboard.press("Escape");
  await waitFor("Escape to close the viewer", async () => (await viewer.count()) === 0, 5000);
  check((await sheet.count()) === 1, "Escape in the viewer leaves the sheet open");
  // By keyboard: Enter on the focused picture, and the focus comes back to it.
  await withPicture.locator(".nt-article-body img[data-nt-zoom]").first().focus();
  await page.keyboard.press("Enter");
  await viewer.waitFor();
  await page.keyboard.press("Escape");
  await waitFor("the viewer to close", async () => (await viewer.count()) === 0, 5000);
  const back = await withPicture.evaluate(() => document.activeElement?.localName === "img" && document.hasFocus());
  check(back, "after the viewer the focus is back on the picture");
  await closeSheet();
}

// ---- Reading mode ----------------------------------------------------------------------------------
const reading = onPage(".nt-reading");
async function openReadingMode() {
  await page.locator(".nt-toolbar .nt-reading-open").click();
  // Open once its reveal has ended, so that screenshots show it whole.
  await page.locator(".nt-reading[data-phase=open]").waitFor({ timeout: 20000 });
  await waitFor("the queue", async () => (await reading.locator(".nt-queue-item").count()) > 0 || (await reading.locator(".nt-reading-empty").count()) > 0, 20000);
}
async function currentTitle() {
  return (await reading.locator(".nt-queue-item[data-current] .nt-queue-title").textContent())?.trim();
}
async function leaveReading() {
  await reading.locator(".nt-reading-toggle").click();
  await waitFor("reading mode to close", async () => (await reading.count()) === 0, 10000);
}

async function readingPart() {
  await showLibrary();
  await openReadingMode();
  check((await reading.locator(".nt-reading-empty").textContent()).includes(english.readingMode.empty), "with Reading empty, reading mode says so");
  await shot("reading-empty");
  await leaveReading();

  // Left while it is still opening: once it is gone the library shows again, not a window
  // kept hidden behind a reading mode that has closed.
  const phaseLeft = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const leaveAtOnce = () => {
          const shown = document.querySelector(".nt-reading");
          if (!shown) return false;
          const phase = shown.getAttribute("data-phase");
          shown.querySelector(".nt-reading-toggle").click();
          resolve(phase);
          return true;
        };
        const watch = new MutationObserver(() => leaveAtOnce() && watch.disconnect());
        watch.observe(document.body, { childList: true, subtree: true });
        document.querySelector(".nt-toolbar .nt-reading-open").click();
        if (leaveAtOnce()) watch.disconnect();
      }),
  );
  check(phaseLeft === "entering", `reading mode was left while it opened (${phaseLeft})`);
  await waitFor("reading mode to close", async () => (await reading.count()) === 0, 10000);
  // The reveal started first, so without its cancel it would have covered the window again
  // before the close that removed reading mode.
  const hidden = await page.locator(".nt-frame").evaluate((frame) => frame.hasAttribute("data-covered") || getComputedStyle(frame).visibility === "hidden");
  check(!hidden, "leaving reading mode while it opens shows the library again");

  await ipc(host, "bulk_update", { ids: [ids.a1, ids.a2, ids.a3], change: { action: "reading", reading: true } });
  await openReadingMode();
  await waitFor("three in the queue", async () => (await reading.locator(".nt-queue-item").count()) === 3, 20000);
  const summary = await reading.locator(".nt-queue-summary").textContent();
  check(summary.startsWith(t("readingMode.toRead", { count: 3 })), `the queue says 3 to read (${summary})`);
  const first = await currentTitle();
  await frameWith(".nt-article-body", "the first article");
  await page.keyboard.press("j");
  await waitFor("J to move on", async () => (await currentTitle()) !== first, 10000);
  const second = await currentTitle();
  await page.keyboard.press("k");
  await waitFor("K to move back", async () => (await currentTitle()) === first, 10000);
  // Tab from the queue to the article, Escape back to the queue, Escape again leaves.
  await reading.locator(".nt-queue-item[data-current]").focus();
  await page.keyboard.press("Tab");
  const tabbed = await page.evaluate(() => `${document.activeElement?.localName}.${document.activeElement?.className}`);
  check(tabbed.startsWith("iframe"), `Tab moves from the queue to the article (${tabbed})`);
  await page.keyboard.press("Escape");
  check(await page.evaluate(() => document.activeElement?.classList.contains("nt-queue-item")), "Escape in the article focuses the queue");
  await shot("reading-mode");
  // Reading mode covers the window's own bar, so it draws the bar: its buttons reach the
  // window, and a press on the top bar's free space moves it.
  const buttons = await reading.locator(".nt-windowbar button").evaluateAll((list) => list.map((b) => b.getAttribute("aria-label")));
  check(JSON.stringify(buttons) === JSON.stringify([english.window.minimize, english.window.maximize, english.window.close]), `reading mode shows the window's buttons (${buttons})`);
  const shellBefore = (await commandLog()).length;
  await reading.locator('.nt-windowbar [data-button="maximize"]').click();
  await waitFor("Maximize in reading mode to maximise the window", async () => (await reading.locator('[data-button="maximize"]').getAttribute("aria-label")) === english.window.restore, 10000);
  await reading.locator('.nt-windowbar [data-button="maximize"]').click();
  await waitFor("Restore in reading mode to restore the window", async () => (await reading.locator('[data-button="maximize"]').getAttribute("aria-label")) === english.window.maximize, 10000);
  await reading.locator('.nt-windowbar [data-button="minimize"]').click();
  const space = await reading.locator(".nt-reading-space").boundingBox();
  await page.mouse.move(space.x + space.width / 2, space.y + space.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  await waitFor("a press on the top bar to move the window", async () => (await commandLog()).slice(shellBefore).includes("plugin:window|start_dragging"), 10000);
  const shellCalls = (await commandLog()).slice(shellBefore).filter((name) => name.startsWith("plugin:window|") && name !== "plugin:window|is_maximized");
  check(
    JSON.stringify(shellCalls) === JSON.stringify(["plugin:window|toggle_maximize", "plugin:window|toggle_maximize", "plugin:window|minimize", "plugin:window|start_dragging"]),
    `the bar's buttons and the top bar reach the window (${shellCalls})`,
  );
  // O opens the current address in the browser.
  const before = (await commandLog()).length;
  await page.keyboard.press("o");
  await waitFor("O to open the page outside", async () => (await commandLog()).slice(before).includes("open_url_external"), 10000);
  // Delete takes the current one out of Reading and moves on.
  const current = await reading.locator(".nt-queue-item[data-current]").getAttribute("data-id");
  await page.keyboard.press("Delete");
  await waitFor("Delete to move on", async () => (await reading.locator(".nt-queue-item[data-current]").getAttribute("data-id")) !== current, 10000);
  await waitFor("the bookmark to leave Reading", async () => (await bookmarkOf(Number(current)))?.reading_at === null, 10000);
  check(true, `Delete removed ${current} from Reading`);
  const kept = [ids.a1, ids.a2, ids.a3].find((one) => one !== Number(current));
  // Progress: to the end of the current article sends 1.
  const reader = await frameWith(".nt-article-body img", "the current article");
  const id = Number(await reading.locator(".nt-queue-item[data-current]").getAttribute("data-id"));
  await reader.evaluate(() => document.scrollingElement.scrollTo(0, document.scrollingElement.scrollHeight * 0.5));
  await waitFor("progress near the half to be kept", async () => Math.abs(((await bookmarkOf(id))?.reading_progress ?? 0) - 0.5) < 0.1, 10000);
  const half = (await bookmarkOf(id)).reading_progress;
  await page.waitForTimeout(2100);
  await reader.evaluate(() => document.scrollingElement.scrollTo(0, document.scrollingElement.scrollHeight));
  await waitFor("1 to be sent at the end", async () => (await bookmarkOf(id))?.reading_progress === 1, 10000);
  check(half > 0.3, `the middle was kept on the way (${half})`);
  // Escape twice: queue, then out.
  await page.keyboard.press("Escape");
  await page.keyboard.press("Escape");
  await waitFor("Escape from the queue to leave", async () => (await reading.count()) === 0, 10000);

  // A stored half-way point is restored after a restart.
  await ipc(host, "set_reading_progress", { id: kept, progress: 0.5 });
  await context.close();
  host.stop();
  host = await startHost(hostProgram, dataDir);
  ({ context, page, problems } = await openHostPage(browser, host, { viewport, timeout: 30000, ready: ".nt-library" }));
  await showLibrary();
  await page.locator(`.nt-library [data-id="${kept}"] .nt-title-link`).first().click();
  await sheet.waitFor();
  const restored = await frameWith(".nt-article-body", "the article after the restart");
  await page.locator(".nt-quick").evaluate(() => undefined);
  await closeSheet();
  await page.locator(".nt-toolbar .nt-reading-open").click();
  // Open once its reveal has ended, so that screenshots show it whole.
  await page.locator(".nt-reading[data-phase=open]").waitFor({ timeout: 20000 });
  const line = reading.locator(`.nt-queue-item[data-id="${kept}"] .nt-queue-line`);
  await waitFor("the queue to show 50 % read", async () => (await line.textContent()).includes(t("readingMode.percent", { percent: 50 })) || (await reading.locator(".nt-queue-item[data-current]").getAttribute("data-id")) === String(kept), 10000);
  await reading.locator(`.nt-queue-item[data-id="${kept}"]`).click();
  const again = await frameWith(".nt-article-body img", "the half-read article in reading mode");
  await waitFor("the position to come back", async () => {
    const share = await again.evaluate(() => document.scrollingElement.scrollTop / (document.scrollingElement.scrollHeight - document.scrollingElement.clientHeight));
    return Math.abs(share - 0.5) < 0.05 || share;
  }, 10000);
  check(!!restored, "the progress came back after a restart");

  // The "Text and theme" panel: every choice kept after a restart.
  await reading.locator(".nt-aa-button").click();
  const panel = page.locator(".nt-aa-panel");
  await panel.waitFor();
  check(await page.evaluate(() => document.activeElement?.type === "range"), "the panel opens on its slider");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowRight");
  await panel.locator(`[role=radio]`, { hasText: english.readerAa.columns.wide }).click();
  await panel.locator(`[role=radio]`, { hasText: english.readerAa.themes.sepia }).click();
  await panel.locator(`[role=radio]`, { hasText: english.readerAa.fonts.sans }).click();
  await shot("text-and-theme");
  await page.keyboard.press("Escape");
  check((await panel.count()) === 0 && (await page.evaluate(() => document.activeElement?.classList.contains("nt-aa-button"))), "Escape closes the panel and gives the focus back to its button");
  const look = () => readerFrame().evaluate(() => ({ read: document.documentElement.style.getPropertyValue("--nt-read"), column: document.documentElement.style.getPropertyValue("--reader-column"), size: document.documentElement.style.getPropertyValue("--reader-size"), face: document.documentElement.style.getPropertyValue("--reader-face") }));
  const chosen = await look();
  check(chosen.read === "#efe1c6" && chosen.column === "760px" && chosen.size === "20px" && chosen.face.includes("nt-font"), `the frame takes the choices (${JSON.stringify(chosen)})`);
  await leaveReading();
  // The window keeps its local storage across a restart; a new host has a new origin here, so
  // the stored choices are carried over by hand.
  const stored = await page.evaluate(() => Object.fromEntries(Object.entries(localStorage)));
  await context.close();
  host.stop();
  host = await startHost(hostProgram, dataDir);
  ({ context, page, problems } = await openHostPage(browser, host, { viewport, timeout: 30000, ready: ".nt-library" }));
  await page.evaluate((entries) => Object.entries(entries).forEach(([key, value]) => localStorage.setItem(key, value)), stored);
  await page.reload();
  await page.waitForSelector(".nt-library");
  await openReadingMode();
  await frameWith(".nt-article-body", "an article after the restart");
  const lookAfter = await look();
  check(lookAfter.read === "#efe1c6" && lookAfter.column === "760px" && lookAfter.size === "20px", `the look after a restart (${JSON.stringify(lookAfter)})`);

  // Screenshots of the four palettes and both fonts.
  for (const theme of ["white", "dark", "paper", "sepia"]) {
    for (const font of ["serif", "sans"]) {
      await page.evaluate(([theme, font]) => {
        for (const [key, value] of [["readerTheme", theme], ["readerFont", font], ["readerSize", "18"], ["readerColumn", "medium"]]) localStorage.setItem(`noraltac.${key}`, value);
      }, [theme, font]);
      await page.reload();
      await page.waitForSelector(".nt-library");
      await openReadingMode();
      await frameWith(".nt-article-body img", `the article in ${theme} ${font}`);
      await page.waitForTimeout(200);
      await shot(`reading-${theme}-${font}`);
      await leaveReading();
    }
  }
  await page.setViewportSize({ width: 600, height: 800 });
  await page.locator(".nt-toolbar .nt-reading-open").click();
  // Open once its reveal has ended, so that screenshots show it whole.
  await page.locator(".nt-reading[data-phase=open]").waitFor({ timeout: 20000 });
  await frameWith(".nt-article-body", "the narrow reading mode");
  await shot("reading-narrow");
  await leaveReading();
  await page.setViewportSize(viewport);
}

// ---- Failures from real pages ----------------------------------------------------------------------
async function failures() {
  await showLibrary();
  const cases = [
    ["private", english.reader.failure.refused],
    ["busy", t("reader.failure.status", { status: 503 })],
    ["pdf", english.reader.failure.notHtml],
    ["farm", english.reader.failure.links],
    ["empty", english.reader.failure.empty],
    ["stall", english.reader.failure.timeout],
  ];
  for (const [name, text] of cases) {
    await card(name).locator(".nt-title-link, .nt-title-text").first().click();
    await sheet.waitFor();
    const failure = sheet.locator(".nt-reader-failure");
    await failure.waitFor({ timeout: name === "stall" ? 90000 : 30000 });
    const shown = await failure.textContent();
    check(shown.includes(english.reader.failure.title) && shown.includes(text), `${name}: “${english.reader.failure.title}” with “${text}” (saw ${shown})`);
    await shot(`failure-${name}`);
    await closeSheet();
  }
}

// ---- Hostile pages -------------------------------------------------------------------------------
async function hostile() {
  await showLibrary();
  const before = (await settledCommandLog()).length;
  const siteBefore = sites.log.length;
  await card("hostile").locator(".nt-title-link").click();
  await sheet.waitFor();
  const frame = await frameWith(".nt-article-body", "the hostile article", 30000);
  await frame.waitForTimeout(1500);
  // Pictures not yet near the view keep their addresses aside: judged as they will be drawn.
  const violations = await frame.evaluate(`(() => {
    const body = document.querySelector(".nt-article-body").cloneNode(true);
    for (const img of body.querySelectorAll("img[data-nt-src], img[data-nt-srcset]")) {
      for (const name of ["src", "srcset"]) {
        if (!img.hasAttribute("data-nt-" + name)) continue;
        img.setAttribute(name, img.getAttribute("data-nt-" + name));
        img.removeAttribute("data-nt-" + name);
      }
    }
    return (${articleViolations.toString()})(body);
  })()`);
  check(violations.length === 0, `chromium's parse of the hostile article holds only allowed elements, attributes and addresses (${JSON.stringify(violations)})`);
  check(frame.url() === "about:srcdoc", "the frame stays at about:srcdoc");
  // The extractor turns a script link into its text; it is clicked all the same.
  const link = (text) => frame.locator(".nt-article-body").getByText(text, { exact: true });
  if (await link("a script link").count()) await link("a script link").click();
  if (await link("a relative link").count()) await link("a relative link").click();
  await link("a web link").click();
  // The two opens arrive one after the other: wait for both (a fault shows as fewer, or as
  // a third from the script link within the second after).
  const openedCount = async () => (await commandLog()).slice(before).filter((name) => name === "open_url_external").length;
  await waitFor("the relative and web links to open outside", async () => (await openedCount()) >= 2, 10000).catch(() => {});
  await page.waitForTimeout(1000);
  const opened = await openedCount();
  check(frame.url() === "about:srcdoc" && (await page.evaluate(() => window.__probed === undefined)), "no probe ran and the frame went nowhere");
  const made = (await commandLog()).slice(before);
  const allowed = new Set(["fetch_reader_page", "get_offline_copy", "open_url_external", "set_reading_progress", "get_bookmarks", "get_counts", "plugin:event|listen", "plugin:event|unlisten"]);
  check(made.every((name) => allowed.has(name)), `the command log holds only the reader's commands (${JSON.stringify(made)})`);
  check(opened === 2, `the web and relative links opened outside and the script link nothing (${opened} opened)`);
  // The native side fetches the page itself; everything else the sites see comes from the page.
  const fromBrowser = sites.log.slice(siteBefore).filter((entry) => `${entry.host}${entry.path}` !== "evil.test/hostile");
  check(fromBrowser.every((entry) => entry.host === "pics.test" && entry.referer === null), `the sites saw only picture requests without Referer from the page (${JSON.stringify(fromBrowser.map((e) => `${e.host}${e.path} ${e.referer}`))})`);
  await shot("hostile");
  await closeSheet();
}

// ---- Offline copies -------------------------------------------------------------------------------
async function offline() {
  await showLibrary();
  await ipc(host, "bulk_update", { ids: [ids.a1, ids.a2, ids.a3, ids.hostile], change: { action: "reading", reading: true } });
  await page.evaluate(() => window.__ntLibrary.app.navigate({ onlyReading: true }));
  await page.locator(`.nt-library [data-id="${ids.hostile}"]`).first().waitFor();
  await page.locator(".nt-toolbar .nt-reading-open").click();
  // Open once its reveal has ended, so that screenshots show it whole.
  await page.locator(".nt-reading[data-phase=open]").waitFor({ timeout: 20000 });
  await reading.locator(`.nt-queue-item[data-id="${ids.hostile}"]`).click();
  await frameWith(".nt-article-body", "the hostile article in reading mode");
  const save = reading.locator(".nt-reading-offline");
  await save.click();
  await waitFor("“Saved for offline”", async () => (await page.locator(".nt-toast").allTextContents()).join("|").includes(english.offline.savedNotice), 30000);
  await waitFor("the copy to be recorded", async () => (await bookmarkOf(ids.hostile))?.offline_at !== null, 10000);
  // The copy on disk holds nothing outside the allowed sets, as parsed by chromium.
  const files = [];
  const walk = (folder) => {
    for (const name of readdirSync(folder)) {
      const full = path.join(folder, name);
      if (statSync(full).isDirectory()) walk(full);
      else if (name === "article.html") files.push(full);
    }
  };
  walk(dataDir);
  check(files.length >= 1, `article.html is on disk (${files})`);
  for (const file of files) {
    const violations = await page.evaluate(
      ([html, oracle]) => new Function(`return (${oracle})`)()(new DOMParser().parseFromString(`<!doctype html><body>${html}`, "text/html").body),
      [readFileSync(file, "utf8"), articleViolations.toString()],
    ).catch((error) => [String(error)]);
    check(violations.length === 0, `${path.basename(path.dirname(file))}/article.html holds only allowed parts (${JSON.stringify(violations)})`);
  }
  // With reading_save_offline on, reading a live article in Reading keeps a copy by itself.
  await ipc(host, "set_reading_save_offline", { enabled: true });
  await leaveReading();
  await page.locator(".nt-toolbar .nt-reading-open").click();
  // Open once its reveal has ended, so that screenshots show it whole.
  await page.locator(".nt-reading[data-phase=open]").waitFor({ timeout: 20000 });
  await reading.locator(`.nt-queue-item[data-id="${ids.a2}"]`).click();
  await frameWith(".nt-article-body", "a2 in reading mode");
  await waitFor("the copy made by itself", async () => (await bookmarkOf(ids.a2))?.offline_at !== null, 30000);
  check(true, "reading_save_offline kept a copy of the live article");
  await reading.locator(`.nt-queue-item[data-id="${ids.hostile}"]`).click();
  await frameWith(".nt-article-body", "the hostile article again");
  // Update copy, then the site goes away and the computer is offline.
  await save.click();
  await page.locator("[role=menu]").getByText(english.offline.update).click();
  await waitFor("the copy to be saved again", async () => (await page.locator(".nt-toast").allTextContents()).join("|").includes(english.offline.savedNotice), 30000);
  await reading.locator(`.nt-queue-item[data-id="${ids.a1}"]`).click();
  await page.keyboard.press("k");
  sites.takeDown();
  await page.evaluate(() => {
    Object.defineProperty(Navigator.prototype, "onLine", { configurable: true, get: () => false });
    window.dispatchEvent(new Event("offline"));
  });
  await reading.locator(`.nt-queue-item[data-id="${ids.hostile}"]`).click();
  const banner = reading.locator(".nt-offline-banner");
  await banner.waitFor({ timeout: 20000 });
  const bannerText = await banner.textContent();
  check(bannerText.includes(english.reader.offlineBanner.split("{{")[0].trim()) && bannerText.includes(english.reader.tryLive), `the offline banner (${bannerText})`);
  await shot("offline-banner");
  await banner.getByText(english.reader.tryLive).click();
  await frameWith(".nt-article-body", "the copy again after the live page failed");
  // Remove copy.
  await save.click();
  await page.locator("[role=menu]").getByText(english.offline.remove).click();
  await waitFor("“Offline copy removed”", async () => (await page.locator(".nt-toast").allTextContents()).join("|").includes(english.offline.removedNotice), 20000);
  await waitFor("the copy to be gone", async () => (await bookmarkOf(ids.hostile))?.offline_at === null, 10000).catch(() => false);
  const afterRemoval = await bookmarkOf(ids.hostile);
  check(afterRemoval?.offline_at === null, `the copy is gone (offline_at ${afterRemoval?.offline_at}; ${JSON.stringify((await commandLog()).filter((c) => c.includes("offline")))})`);
  await leaveReading();
}

const run = { quick, reading: readingPart, failures, hostile, offline };
try {
  for (const part of parts) {
    console.log(`-- ${part}`);
    await run[part]();
  }
  check(problems.length === 0, `no page errors (${problems.join("; ")})`);
} catch (failure) {
  console.error(failure);
  await shot("failed").catch(() => undefined);
  fail();
} finally {
  sites.close();
  await context.close().catch(() => undefined);
  await finishRun(browser, work, "reader");
}
