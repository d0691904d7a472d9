// The reader in the real window through WebKitWebDriver, on the sites of reader_sites.mjs in
// the network namespace of reader_webdriver.sh: quick look from a card (click, Space, Enter)
// walking three bookmarks, the picture viewer, reading mode (J, K, Escape, Delete) with its
// progress, a failure text, and the hostile page read in WebKit's own parse. Screenshots go to
// SHOT_FOLDER.
//
//   reader_webdriver.sh /path/to/noraltac SHOT_FOLDER

import { mkdirSync } from "node:fs";
import path from "node:path";
import { articleViolations } from "../../frontend/src/reader/oracle.mjs";
import { startSites } from "./reader_sites.mjs";
import { english } from "./testhost_support.mjs";
import { callBridge, check, exitWithTally, failedWith, openWindow, sleep, startWebDriver, webdriverSteps, windowEnvironment } from "./webdriver_support.mjs";

const [programArg, work, shotFolder] = process.argv.slice(2);
const program = path.resolve(programArg);
mkdirSync(shotFolder, { recursive: true });
const env = windowEnvironment(work);
const sites = await startSites(process.env.NT_READER_WORK ?? work);
const webdriver = await startWebDriver(env);
let driver;
try {
  driver = await openWindow(webdriver, program);
  const steps = webdriverSteps(driver, shotFolder);
  const { run } = steps;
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
  await waitUntil("the library", () => !!document.querySelector(".nt-library") && !!window.__ntLibrary, undefined, 90000);
  // The bridge answers {ok} or {err}.
  const bridge = async (command, args) => {
    const reply = await callBridge(driver, command, args);
    if (reply && typeof reply === "object" && "ok" in reply) return reply.ok;
    throw new Error(`${command}: ${JSON.stringify(reply)}`);
  };
  const ids = {};
  for (const [name, url, title] of [
    ["a1", "http://read.test/a1", "Alpine lakes in winter"],
    ["a2", "http://read.test/a2", "Alpine huts above the treeline"],
    ["a3", "http://read.test/a3", "Alpine passes after the snow"],
    ["hostile", "http://evil.test/hostile", "Hostile markup"],
    ["busy", "http://fail.test/503", "A busy site"],
  ]) {
    const record = await bridge("add_bookmark", { url, title, collectionId: null, tags: [] });
    ids[name] = record.bookmark?.id ?? record.id;
  }
  await run(() => {
    window.__ntLibrary.app.navigate({});
    window.__ntLibrary.data.refresh();
  });
  await waitUntil("the cards", (id) => !!document.querySelector(`.nt-library [data-id="${id}"]`), ids.a1);
  const frameText = (selector) => run((s) => {
    const frame = document.querySelector("dialog.nt-quick iframe, .nt-reading iframe");
    return frame?.contentDocument?.querySelector(s)?.textContent?.trim() ?? null;
  }, selector);
  const sheetOpen = () => run(() => !!document.querySelector("dialog.nt-quick[open]"));
  const closeSheet = async () => {
    await steps.press("Escape");
    await waitUntil("the sheet to close", () => !document.querySelector("dialog.nt-quick[open]"), undefined, 10000);
  };

  // ---- Quick look by click, Space and Enter ----
  await steps.click(`.nt-library [data-id="${ids.a1}"] .nt-title-link`);
  await waitUntil("quick look with the article", () => document.querySelector("dialog.nt-quick iframe")?.contentDocument?.querySelector(".nt-article-title")?.textContent === "Alpine lakes in winter");
  const frameFacts = await run(() => {
    const frame = document.querySelector("dialog.nt-quick iframe");
    return { sandbox: frame.getAttribute("sandbox"), url: frame.contentWindow.location.href, scripts: frame.contentDocument.scripts.length };
  });
  check(frameFacts.sandbox === "allow-same-origin" && frameFacts.url === "about:srcdoc", `WebKit shows the article in the sandboxed srcdoc frame (${JSON.stringify(frameFacts)})`);
  await waitUntil("the lead picture to load and become zoomable", () => !!document.querySelector("dialog.nt-quick iframe")?.contentDocument?.querySelector("img[data-nt-zoom]"), undefined, 30000);
  await steps.shot("webkit-reader-quick-look");
  check(await sheetOpen() && (await run(() => document.querySelector("dialog.nt-quick iframe").contentWindow.location.href)) === "about:srcdoc", "the sheet stays and its frame stays at about:srcdoc");
  await closeSheet();
  await run((id) => document.querySelector(`.nt-library [data-id="${id}"]`).focus(), ids.a1);
  await steps.press(" ");
  await waitUntil("Space to open quick look", () => !!document.querySelector("dialog.nt-quick[open]"), undefined, 10000);
  await closeSheet();
  await run((id) => document.querySelector(`.nt-library [data-id="${id}"]`).focus(), ids.a2);
  await steps.press("Enter");
  await waitUntil("Enter to open quick look on the second", () => document.querySelector("dialog.nt-quick iframe")?.contentDocument?.querySelector(".nt-article-title")?.textContent === "Alpine huts above the treeline");
  await closeSheet();
  // Three selected, walked with Down.
  await run((list) => window.__ntLibrary.selection.update(list), [ids.a1, ids.a2, ids.a3]);
  const order = await run((list) => window.__ntLibrary.data.getSnapshot().bookmarks.map((b) => b.id).filter((id) => list.includes(id)), [ids.a1, ids.a2, ids.a3]);
  await run((id) => document.querySelector(`.nt-library [data-id="${id}"]`).focus(), order[0]);
  await steps.press(" ");
  await waitUntil("the sheet of three", () => document.querySelector(".nt-quick-position")?.textContent.includes("1 of 3"), undefined, 10000);
  await steps.press("ArrowDown");
  await steps.press("ArrowDown");
  await waitUntil("Down twice to reach the third", () => document.querySelector(".nt-quick-position")?.textContent.includes("3 of 3"), undefined, 10000);
  await closeSheet();
  await run(() => window.__ntLibrary.selection.clear());

  // ---- The hostile page in WebKit's parse ----
  await steps.click(`.nt-library [data-id="${ids.hostile}"] .nt-title-link`);
  await waitUntil("the hostile article", () => !!document.querySelector("dialog.nt-quick iframe")?.contentDocument?.querySelector(".nt-article-body p"), undefined, 30000);
  await sleep(1500);
  const hostile = await run(`(oracle) => {
    const frame = document.querySelector("dialog.nt-quick iframe");
    const violations = new Function("return (" + oracle + ")")()(frame.contentDocument.querySelector(".nt-article-body"));
    return { violations, probed: window.__probed ?? null, url: frame.contentWindow.location.href };
  }`, articleViolations.toString());
  check(hostile.violations.length === 0 && hostile.probed === null && hostile.url === "about:srcdoc", `WebKit's parse of the hostile article holds only allowed parts and nothing ran (${JSON.stringify(hostile)})`);
  await steps.shot("webkit-reader-hostile");
  await closeSheet();

  // ---- A failure from a real page ----
  await steps.click(`.nt-library [data-id="${ids.busy}"] .nt-title-link`);
  await waitUntil("the failure card", () => !!document.querySelector("dialog.nt-quick .nt-reader-failure"), undefined, 30000);
  const failure = await run(() => document.querySelector("dialog.nt-quick .nt-reader-failure").textContent);
  check(failure.includes(english.reader.failure.title) && failure.includes("503"), `the 503 page shows its failure (${failure})`);
  await steps.shot("webkit-reader-failure");
  await closeSheet();

  // ---- Reading mode ----
  await bridge("bulk_update", { ids: [ids.a1, ids.a2, ids.a3], change: { action: "reading", reading: true } });
  await steps.click(".nt-toolbar .nt-reading-open");
  await waitUntil("three in the queue", () => document.querySelectorAll(".nt-reading .nt-queue-item").length === 3, undefined, 20000);
  const currentId = () => run(() => document.querySelector(".nt-queue-item[data-current]")?.getAttribute("data-id"));
  const first = await currentId();
  await waitUntil("the first article", () => !!document.querySelector(".nt-reading iframe")?.contentDocument?.querySelector(".nt-article-body"), undefined, 30000);
  await steps.press("j");
  await waitUntil("J to move on", (was) => document.querySelector(".nt-queue-item[data-current]")?.getAttribute("data-id") !== was, first, 10000);
  await steps.press("k");
  await waitUntil("K to move back", (was) => document.querySelector(".nt-queue-item[data-current]")?.getAttribute("data-id") === was, first, 10000);
  await waitUntil("the article to draw", () => !!document.querySelector(".nt-reading iframe")?.contentDocument?.querySelector(".nt-article-body img"), undefined, 30000);
  await steps.shot("webkit-reader-reading-mode");
  await run(() => {
    const doc = document.querySelector(".nt-reading iframe").contentDocument;
    doc.scrollingElement.scrollTo(0, doc.scrollingElement.scrollHeight);
  });
  const id = Number(await currentId());
  const end = Date.now() + 15000;
  let progress = 0;
  while (Date.now() < end) {
    const page = await bridge("get_bookmarks", { query: { id, limit: 1 } });
    progress = page.items?.[0]?.reading_progress ?? 0;
    if (progress === 1) break;
    await sleep(300);
  }
  check(progress === 1, `reaching the end in the window keeps progress 1 (${progress})`);
  await steps.press("Delete");
  await waitUntil("Delete to move on", (was) => document.querySelector(".nt-queue-item[data-current]")?.getAttribute("data-id") !== String(was), id, 10000);
  await steps.press("Escape");
  await steps.press("Escape");
  await waitUntil("Escape twice to leave reading mode", () => !document.querySelector(".nt-reading"), undefined, 10000);
  const focused = await run(() => document.activeElement?.classList.contains("nt-reading-open") ?? false);
  check(focused, "leaving gives the focus back to the Reading mode button");
} catch (error) {
  failedWith(error);
} finally {
  sites.close();
  if (driver) await driver.quit().catch(() => undefined);
  webdriver.process.kill();
}
exitWithTally("all reader window checks passed");
