// Numbers in the interface language, in Debian's chromium against noraltac-testhost: on a
// library of 2,500 bookmarks with 1,100 duplicate pairs and three feeds of 500 unread posts
// each, with German chosen, no count in the sidebar (both modes, sections open and folded, the
// narrow strip), the toolbar, the selection bar or the Duplicates heading is written as bare
// digits ("1717" beside "1.717"), in its text, label or tooltip.
//
//   numbers_chromium.mjs HOST MAKE_TEST_LIBRARY MAKE_TEST_FEEDS SHOT_FOLDER

import { spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { check, fail, finishRun, ipc, launchChromium, openHostPage, startHost, waitFor, workFolder } from "./testhost_support.mjs";

const [hostProgram, makeLibrary, makeFeeds, shotFolder] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-numbers-e2e-");
const dataDir = path.join(work, "library");
mkdirSync(dataDir, { recursive: true });
for (const [tool, args] of [
  [makeLibrary, [dataDir, "2500", "--duplicate-groups", "1100"]],
  [makeFeeds, [dataDir, "3", "500"]],
]) {
  const made = spawnSync(tool, args, { encoding: "utf8" });
  if (made.status !== 0) throw new Error(`${tool} failed: ${made.stderr}`);
}

// Every text, label and tooltip under `selector` holding four digits or more in a row: German
// groups thousands ("2.500"), so a bare run is a number left unformatted.
const bareNumbers = (selector) =>
  [...document.querySelectorAll(selector)].flatMap((root) => {
    const found = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) if (/\d{4,}/.test(node.textContent)) found.push(`text “${node.textContent.trim()}”`);
    for (const element of [root, ...root.querySelectorAll("[aria-label], [title]")])
      for (const name of ["aria-label", "title"]) {
        const value = element.getAttribute(name);
        if (value && /\d{4,}/.test(value)) found.push(`${name} “${value}”`);
      }
    return found;
  });

const browser = await launchChromium();
try {
  const host = await startHost(hostProgram, dataDir);
  const { context, page, problems } = await openHostPage(browser, host, { viewport: { width: 1400, height: 900 }, timeout: 30000, ready: ".nt-card" });
  await page.evaluate(() => localStorage.setItem("noraltac.language", "de"));
  await page.reload();
  await page.waitForSelector(".nt-card", { timeout: 60000 });
  check((await page.evaluate(() => document.documentElement.lang)) === "de", "the page is in German");
  const counts = await ipc(host, "get_counts");
  check(counts.total >= 1000 && counts.duplicates >= 1000, `the library has counts past a thousand (${JSON.stringify({ total: counts.total, duplicates: counts.duplicates })})`);
  const seen = new Map();
  const look = async (where, selector) => {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    for (const line of await page.evaluate(bareNumbers, selector)) if (!seen.has(line)) seen.set(line, where);
  };
  const sidebarSections = page.locator(".nt-sidebar .nt-section-button");
  const foldAll = async () => {
    for (const button of await sidebarSections.all()) if ((await button.getAttribute("aria-expanded")) === "true") await button.click();
  };
  const unfoldAll = async () => {
    for (const button of await sidebarSections.all()) if ((await button.getAttribute("aria-expanded")) === "false") await button.click();
  };

  // ---- Bookmarks: the sidebar open and folded, the toolbar, the selection bar --------------------------
  await waitFor("the sidebar's counts", async () => (await page.locator(".nt-sidebar .nt-count").count()) > 0, 30000);
  await unfoldAll();
  await look("bookmarks, sections open", ".nt-sidebar, .nt-toolbar");
  await foldAll();
  await look("bookmarks, sections folded", ".nt-sidebar, .nt-toolbar");
  await unfoldAll();
  await page.keyboard.press("Control+a");
  await page.locator(".nt-selection-bar").waitFor({ timeout: 30000 });
  await look("the selection bar", ".nt-selection-bar");
  await page.evaluate(() => window.__ntLibrary.selection.clear());

  // ---- Duplicates -----------------------------------------------------------------------------------
  await page.evaluate(() => window.__ntLibrary.app.openDuplicates());
  await page.locator("[data-page=duplicates] .nt-heading-count").waitFor({ timeout: 60000 });
  await look("Duplicates", ".nt-heading, .nt-sidebar");
  await page.evaluate(() => window.__ntLibrary.app.navigate({}));

  // ---- Feeds: the sidebar open and folded -------------------------------------------------------------
  await page.evaluate(() => window.__ntLibrary.app.switchMode("feeds"));
  await waitFor("the feeds with their unread counts", async () => (await page.locator(".nt-sidebar .nt-feed-row").count()) === 3, 60000);
  await unfoldAll();
  await look("feeds, sections open", ".nt-sidebar");
  await page.screenshot({ path: path.join(shotFolder, "chromium-numbers-de-feeds.png") });
  await foldAll();
  await look("feeds, sections folded", ".nt-sidebar");
  await unfoldAll();

  // ---- The narrow strip, in both modes ------------------------------------------------------------------
  await page.setViewportSize({ width: 900, height: 900 });
  await page.locator(".nt-sidebar-strip").waitFor({ timeout: 30000 });
  await look("the feeds strip", ".nt-sidebar-strip");
  await page.evaluate(() => window.__ntLibrary.app.switchMode("bookmarks"));
  await page.evaluate(() => window.__ntLibrary.app.navigate({}));
  await page.locator(".nt-card").first().waitFor({ timeout: 30000 });
  await look("the bookmarks strip", ".nt-sidebar-strip, .nt-toolbar");
  await page.screenshot({ path: path.join(shotFolder, "chromium-numbers-de-strip.png") });

  for (const [line, where] of seen) check(false, `${where}: ${line} is not written in German`);
  check(seen.size === 0, "every count is written in the interface language");
  check(problems.length === 0, `no page errors (${problems.join("; ")})`);
  await context.close();
} catch (failure) {
  console.error(failure);
  fail();
} finally {
  await finishRun(browser, work, "numbers");
}
