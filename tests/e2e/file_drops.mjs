// Drops files from other programs on the window in Debian's chromium against noraltac-testhost:
// a table of files (by name and by content, too big for their kind, several at once, empty,
// unknown, a link riding along with a file, a second list while one is open). Each case builds
// its File objects in the page, sends dragenter/dragover/drop with a DataTransfer holding them,
// and checks what a person sees: the veil while the file is held over the library, then the
// alert or the dialog after the drop, and that nothing was imported or saved when refused.
// Screenshots go to SHOT_FOLDER for a person to look at.
//
//   node file_drops.mjs /path/to/noraltac-testhost SHOT_FOLDER

import { mkdirSync, rmSync } from "node:fs";
import path from "node:path";
import { check, english, fail, failureCount, ipc, launchChromium, startHost as startTestHost, stopChildren, workFolder } from "./testhost_support.mjs";

const text = (key, values = {}) => english.add[key].replace(/\{\{(\w+)\}\}/g, (_, name) => String(values[name]));

const [hostProgram, shotFolder] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-drops-e2e-");

const startHost = (dataDir, ...extra) => startTestHost(hostProgram, dataDir, ...extra);

const bookmarkCount = async (host) => ((await ipc(host, "get_bookmarks", { query: { search: null, limit: 500 } })).items ?? []).length;

// File contents, described so the page can build them: `text` as it stands, or `repeat` copies
// of `fill` between `before` and `after` (big files without sending megabytes over the wire).
const MIB = 1024 * 1024;
const list = JSON.stringify({ format: "noral", version: 1, name: "Reading list", links: [{ url: "https://example.com/a", title: "A" }] });
const opml = '<?xml version="1.0" encoding="UTF-8"?>\n<!-- exported feeds -->\n<opml version="2.0"><head><title>Feeds</title></head><body><outline text="Blog" type="rss" xmlUrl="https://example.com/feed.xml"/></body></opml>\n';
const bookmarks = '<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<META HTTP-EQUIV="Content-Type" CONTENT="text/html; charset=UTF-8">\n<TITLE>Bookmarks</TITLE>\n<DL><p>\n<DT><A HREF="https://example.com/" ADD_DATE="1700000000">Example</A>\n</DL><p>\n';
const file = (name, content, type = "") => ({ name, type, ...(typeof content === "string" ? { text: content } : content) });

const refusedOther = { alert: text("dropImportOther") };
const cases = [
  { what: "a small list file opens the lists import", files: [file("reading.ntac", list)], veil: text("dropImportTitle_ntac"), opens: true },
  { what: "a list file over 2 MiB is refused before it is read", files: [file("big.ntac", { before: '{"format":"noral","links":["', fill: "x", repeat: 3 * MIB, after: '"]}' })], veil: text("dropImportTitle_ntac"), alert: text("dropImportTooBig", { size: 2 }) },
  { what: "OPML after an XML declaration and a comment opens the feed import", files: [file("feeds.opml", opml)], veil: text("dropImportTitle_opml"), opens: true },
  { what: "OPML whose comment never closes is refused", files: [file("broken.opml", '<?xml version="1.0"?>\n<!-- never closed\n<opml version="2.0"><body/></opml>')], veil: text("dropImportTitle_opml"), ...refusedOther },
  { what: "an OPML file over 8 MiB is refused", files: [file("huge.opml", { before: '<opml version="2.0"><body>', fill: '<outline text="x"/>', repeat: Math.ceil((8 * MIB + 1) / 19), after: "</body></opml>" })], veil: text("dropImportTitle_opml"), alert: text("dropImportTooBig", { size: 8 }) },
  { what: "a bookmark export opens the bookmarks import", files: [file("bookmarks.html", bookmarks)], veil: text("dropImportTitle_bookmarks"), opens: true },
  { what: "an .html page without the bookmark markers is refused", files: [file("page.html", "<!doctype html><html><body><p>Hello</p></body></html>")], veil: text("dropImportTitle_bookmarks"), ...refusedOther },
  { what: "a top-level JSON array is refused", files: [file("array.json", '[{"format":"noral"}]', "application/json")], veil: text("dropAnything"), ...refusedOther },
  { what: "a backup whose format key comes after 65,536 characters is found by scanning the whole file", files: [file("late.json", { before: '{"padding":"', fill: "p", repeat: 70000, after: '","format":"noral-tac","bookmarks":[]}' }, "application/json")], veil: text("dropAnything"), opens: true },
  { what: "an empty file is refused", files: [file("empty.txt", "")], veil: text("dropAnything"), ...refusedOther },
  { what: "a file of an unknown kind is refused", files: [file("photo.png", "\u0089PNG\r\n\u001a\n", "image/png")], veil: text("dropImportNot"), ...refusedOther },
  { what: "a list named by its media type only is taken by content", files: [file("shared", list, "application/vnd.noral.list+json")], veil: text("dropImportTitle_ntac"), opens: true },
  { what: "two files at once: only the first is imported, and the window says so", files: [file("reading.ntac", list), file("feeds.opml", opml)], veil: text("dropImportTitle_ntac"), opens: true, alert: text("dropImportOne", { name: "reading.ntac" }) },
  { what: "a file with a web address riding along is a file drop, not a saved link", files: [file("photo.png", "\u0089PNG", "image/png")], uriList: "https://example.com/riding-along", veil: text("dropImportNot"), ...refusedOther },
];

const browser = await launchChromium();

// Builds the files in the page and sends the drag over the middle of the library, then (unless
// `hold`) the drop. Answers the text of the drop veil seen while the files were held.
async function dropFiles(page, files, { uriList = null, hold = false } = {}) {
  return page.evaluate(
    async ({ files, uriList, hold }) => {
      const transfer = new DataTransfer();
      for (const wanted of files) {
        const content = wanted.text !== undefined ? wanted.text : wanted.before + wanted.fill.repeat(wanted.repeat) + wanted.after;
        transfer.items.add(new File([content], wanted.name, { type: wanted.type }));
      }
      if (uriList) transfer.setData("text/uri-list", uriList);
      const area = document.querySelector(".nt-library") ?? document.querySelector("main") ?? document.body;
      const box = area.getBoundingClientRect();
      const at = { clientX: Math.round(box.left + box.width / 2), clientY: Math.round(box.top + box.height / 2) };
      // Like a real pointer, each event goes to what is under the point at that moment: the
      // list may redraw its cards while the drag is held, and a card taken out of the page
      // would carry the events nowhere.
      const send = (type) => {
        const event = new DragEvent(type, { bubbles: true, cancelable: true, composed: true, dataTransfer: transfer, ...at });
        (document.elementFromPoint(at.clientX, at.clientY) ?? area).dispatchEvent(event);
        return event;
      };
      // What the window itself receives, so a fault of this harness is told apart from one of
      // the page.
      let reached = null;
      const seen = (event) => (reached = [...(event.dataTransfer?.files ?? [])].map((f) => f.name));
      window.addEventListener("drop", seen, { capture: true, once: true });
      send("dragenter");
      send("dragover");
      await new Promise((r) => setTimeout(r, 150));
      const over = send("dragover");
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const veil = document.querySelector(".nt-drop-veil, [data-drop-veil]")?.textContent ?? document.body.innerText;
      if (!hold) send("drop");
      else window.removeEventListener("drop", seen, { capture: true });
      return { veil, accepted: over.defaultPrevented, effect: transfer.dropEffect, reached };
    },
    { files, uriList, hold },
  );
}

const openDialogs = (page) => page.locator("dialog[open]").count();
const shownTexts = (page) => page.evaluate(() => [...document.querySelectorAll(".nt-toast, [role=alert], [role=status], dialog[open]")].map((e) => e.textContent ?? "").join("\n"));

// The page loaded anew for each case: a fresh front end in the same tab, whose renderer is
// already running (a new tab's takes seconds to start on a loaded machine).
let tab = null;
async function freshPage(context, host) {
  tab ??= await context.newPage();
  const page = tab;
  const problems = [];
  page.removeAllListeners("pageerror");
  page.on("pageerror", (error) => problems.push(error.message));
  await page.goto(`${host.base}/?token=${host.token}`);
  await page.waitForSelector(".nt-sidebar");
  await page.waitForTimeout(300);
  return { page, problems };
}

try {
  const dataDir = path.join(work, "library");
  mkdirSync(dataDir, { recursive: true });
  const host = await startHost(dataDir);
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 }, extraHTTPHeaders: { Authorization: `Bearer ${host.token}` } });

  for (const [index, item] of cases.entries()) {
    const { page, problems } = await freshPage(context, host);
    const before = await bookmarkCount(host);
    const { veil, accepted, reached } = await dropFiles(page, item.files, { uriList: item.uriList });
    check(JSON.stringify(reached) === JSON.stringify(item.files.map((f) => f.name)), `${item.what}: the drop reached the window with ${item.files.map((f) => f.name).join(", ")}`);
    // A file of no kind by its name may still prove to be ours once read, so the window must
    // take the drag (else a real drop never arrives); foreign names are left open here.
    if (item.veil !== text("dropImportNot")) check(accepted, `${item.what}: the window accepts the drag over the library`);
    check(veil.includes(item.veil), `${item.what}: the veil says “${item.veil}” (saw ${JSON.stringify(veil.slice(0, 160))})`);
    // The intake reads in the page; give it time for the megabyte files.
    const deadline = Date.now() + 15000;
    let shown = "";
    let dialogs = 0;
    while (Date.now() < deadline) {
      shown = await shownTexts(page);
      dialogs = await openDialogs(page);
      if ((!item.alert || shown.includes(item.alert)) && (!item.opens || dialogs > 0)) break;
      await page.waitForTimeout(100);
    }
    if (item.alert) check(shown.includes(item.alert), `${item.what}: the window says “${item.alert}” (saw ${JSON.stringify(shown.slice(0, 160))})`);
    if (item.opens) {
      check(dialogs > 0, `${item.what}: an import dialog opens`);
      const title = dialogs > 0 ? await page.locator("dialog[open]").first().textContent() : "";
      check(title.includes(item.files[0].name), `${item.what}: the dialog names ${item.files[0].name} (saw ${JSON.stringify(title.slice(0, 160))})`);
    } else check(dialogs === 0, `${item.what}: no import dialog opens`);
    check((await bookmarkCount(host)) === before, `${item.what}: nothing was saved to the library`);
    check(problems.length === 0, `${item.what}: no page errors (${problems.join("; ")})`);
    if ([0, 1, 5, 8, 12].includes(index)) await page.screenshot({ path: path.join(shotFolder, `chromium-file-drop-${index}.png`) });
  }

  // The veil while a bookmark export is held over the library, for a person to look at.
  {
    const { page } = await freshPage(context, host);
    const { veil } = await dropFiles(page, [file("bookmarks.html", bookmarks)], { hold: true });
    check(veil.includes(text("dropConfirm")), "a held file: the veil says nothing is imported until confirmed");
    await page.screenshot({ path: path.join(shotFolder, "chromium-file-drop-veil.png") });
  }

  // A dropped export imported for real: the report counts the one new link, and the library
  // holds it afterwards.
  {
    const { page, problems } = await freshPage(context, host);
    const before = await bookmarkCount(host);
    await dropFiles(page, [file("bookmarks.html", bookmarks)]);
    await page.locator("dialog[open] button", { hasText: english.import.run }).click();
    await page.locator("dialog[open]", { hasText: english.import.finished }).waitFor({ timeout: 10000 });
    const report = await page.locator("dialog[open]").textContent();
    check(report.includes("1 bookmark added"), `an imported export: the report says “1 bookmark added” (saw ${JSON.stringify(report.slice(0, 200))})`);
    check((await bookmarkCount(host)) === before + 1, "an imported export: the library holds the new link");
    await page.screenshot({ path: path.join(shotFolder, "chromium-file-drop-report.png") });
    await page.locator("dialog[open] button", { hasText: english.import.done }).click();
    check((await openDialogs(page)) === 0, "an imported export: Done closes the dialog");
    check(problems.length === 0, `import: no page errors (${problems.join("; ")})`);
  }

  // An import already open: a second list dropped while the first one's dialog is up is not
  // queued; the window says another import is open.
  {
    const { page, problems } = await freshPage(context, host);
    await dropFiles(page, [file("first.ntac", list)]);
    await page.locator("dialog[open]").first().waitFor({ timeout: 15000 });
    const { veil } = await dropFiles(page, [file("second.ntac", list)]);
    let shown = await shownTexts(page);
    for (const deadline = Date.now() + 15000; Date.now() < deadline && !shown.includes(text("dropImportBusy")); shown = await shownTexts(page)) await page.waitForTimeout(100);
    check(veil.includes(text("dropBusy")) || veil.includes(text("dropImportBusy")), `a second list while one is open: the veil says “${text("dropBusy")}” (saw ${JSON.stringify(veil.slice(0, 160))})`);
    check(shown.includes(text("dropImportBusy")), `a second list while one is open: the window says “${text("dropImportBusy")}” (saw ${JSON.stringify(shown.slice(0, 160))})`);
    check(!shown.includes("second.ntac"), "a second list while one is open is not taken");
    check(problems.length === 0, `busy drop: no page errors (${problems.join("; ")})`);
    await page.screenshot({ path: path.join(shotFolder, "chromium-file-drop-busy.png") });
  }
  await context.close();
} catch (failure) {
  console.error(failure);
  fail();
} finally {
  await browser.close();
  stopChildren("SIGTERM");
  rmSync(work, { recursive: true, force: true });
}
if (failureCount() > 0) {
  console.error(`${failureCount()} check(s) failed`);
  process.exit(1);
}
console.log("all file drop checks passed");
