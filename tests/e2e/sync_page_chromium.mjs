// A running test host's page in Debian's chromium, asked from stdin what it must come to show
// while another program changes the library behind it (sync_three_hosts_test.py's edits made
// on another computer). It opens the page once and answers each line with "ok" or
// "fail WHY"; a wait is for the page to show it, within 30 s, with no reload of the page in
// between. Screenshots go to SHOT_FOLDER as sync-page-NAME.png.
//
//   node sync_page_chromium.mjs BASE_URL TOKEN SHOT_FOLDER
//
// First line out: "ready" once the library is drawn. The lines it takes:
//   title TEXT         a bookmark titled TEXT among the rows drawn
//   place PLACE        the sidebar's place PLACE (favorites, all, ...) opened
//   total N            the list holds N bookmarks, and rows are drawn if N > 0, none if N = 0
//   count PLACE N      the sidebar's count of PLACE reads N
//   feeds              the Feeds page opened
//   feed NAME          a feed named NAME in the Feeds page's sidebar
//   shot NAME          a screenshot
//   quit               no page errors meanwhile; the browser closes

import { mkdirSync } from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { launchChromium, openHostPage, waitFor } from "./testhost_support.mjs";

const [base, token, shotFolder] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const WAIT_MS = 30000;

const browser = await launchChromium();
let opened;
try {
  opened = await openHostPage(browser, { base, token }, { viewport: { width: 1280, height: 820 }, timeout: WAIT_MS, ready: "[data-loaded]" });
} catch (failure) {
  console.log(`fail the page did not open: ${String(failure.message).split("\n")[0]}`);
  await browser.close();
  process.exit(1);
}
const { context, page, problems } = opened;
// A mark on the page's window: a reload would drop it, and every answer looks for it.
await page.evaluate(() => (window.ntSyncPageMark = true));
let loads = 0;
page.on("load", () => (loads += 1));
console.log("ready");

const rowTitles = () => page.locator(".nt-library-scroll [data-id]").evaluateAll((rows) => rows.map((row) => row.getAttribute("aria-label") ?? ""));
const total = () => page.locator(".nt-library-scroll").getAttribute("data-total");
const placeCount = (place) => page.locator(`.nt-places [data-place="${place}"] .nt-count, .nt-places [data-place="${place}"] .nt-badge`).first().textContent();
const feedNames = () => page.locator(".nt-feed-line .nt-place-name").allTextContents();
// Numbers as the page writes them ("1,234"), read back as numbers.
const number = (text) => Number(String(text ?? "").replace(/[^\d]/g, ""));

async function answer(line) {
  const [word, ...rest] = line.trim().split(" ");
  const text = rest.join(" ");
  switch (word) {
    case "title":
      await waitFor(`the title ${text}`, async () => (await rowTitles()).includes(text), WAIT_MS);
      return;
    case "place":
      await page.locator(`.nt-places [data-place="${text}"]`).click();
      await waitFor(`${text} opened`, async () => (await page.locator(`.nt-places [data-place="${text}"]`).getAttribute("aria-current")) === "page", WAIT_MS);
      await page.waitForSelector("[data-loaded]", { timeout: WAIT_MS });
      return;
    case "total": {
      const n = Number(text);
      await waitFor(`${n} in the list`, async () => Number(await total()) === n && ((await rowTitles()).length > 0) === n > 0, WAIT_MS);
      return;
    }
    case "count": {
      const [place, n] = rest;
      await waitFor(`${place} counting ${n}`, async () => number(await placeCount(place)) === Number(n), WAIT_MS);
      return;
    }
    case "feeds":
      await page.keyboard.press("Control+2");
      await page.waitForSelector(".nt-feed-rows, .nt-feed-row", { timeout: WAIT_MS });
      return;
    case "feed":
      await waitFor(`the feed ${text}`, async () => (await feedNames()).includes(text), WAIT_MS);
      return;
    case "shot":
      await page.screenshot({ path: path.join(shotFolder, `sync-page-${text}.png`) });
      return;
    case "quit":
      if (problems.length > 0) throw new Error(`page errors: ${problems.join("; ")}`);
      return;
    default:
      throw new Error(`unknown line ${line}`);
  }
}

// What the page shows at a failed wait, for the report.
async function shown() {
  try {
    return `total ${await total()}, rows ${JSON.stringify((await rowTitles()).slice(0, 8))}, feeds ${JSON.stringify(await feedNames())}`;
  } catch (failure) {
    return String(failure.message).split("\n")[0];
  }
}

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  let reply = "ok";
  try {
    await answer(line);
    if (loads > 0 || !(await page.evaluate(() => window.ntSyncPageMark === true))) throw new Error("the page was loaded again");
  } catch (failure) {
    reply = `fail ${String(failure.message).split("\n")[0]}; ${await shown()}`;
    await page.screenshot({ path: path.join(shotFolder, "sync-page-failed.png") }).catch(() => {});
  }
  console.log(reply);
  if (line.trim() === "quit") break;
}
await context.close();
await browser.close();
