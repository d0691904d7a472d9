// The link check's offline pause in Debian's chromium against noraltac-testhost, run through
// public_sites.sh: ten sites at 203.0.113.10 answer slowly; halfway through a check the address
// leaves the loopback device, the check pauses with "No internet connection…", and once the
// address is back "Try again" resumes it to the end. Screenshots go to SHOT_FOLDER.
//
//   public_sites.sh link_offline_chromium.mjs /path/to/noraltac-testhost SHOT_FOLDER

import { execFileSync } from "node:child_process";
import http from "node:http";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { check, english, ipc, runOnFreshLibrary, waitFor, workFolder } from "./testhost_support.mjs";

const [hostProgram, shotFolder] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-link-offline-e2e-");
const ADDRESS = "203.0.113.10";
let answered = 0;
const server = http.createServer((request, response) => {
  setTimeout(() => {
    answered += 1;
    response.writeHead(200, { "Content-Type": "text/html", "Content-Length": 2 }).end("ok");
  }, 400);
});
await new Promise((resolve, reject) => server.once("error", reject).listen(80, ADDRESS, resolve));
const address = (verb) => execFileSync("ip", ["addr", verb, `${ADDRESS}/24`, "dev", "lo"]);

const LINKS = 60;
await runOnFreshLibrary(hostProgram, work, "link offline", { viewport: { width: 1280, height: 820 }, timeout: 30000, ready: ".nt-library" }, async ({ host, page }) => {
  const html = ["<!DOCTYPE NETSCAPE-Bookmark-file-1>", "<DL><p>", ...Array.from({ length: LINKS }, (_, i) => `<DT><A HREF="http://h${i % 10}.test/page${i}">Page ${i}</A>`), "</DL><p>"].join("\n");
  await ipc(host, "import_html_bookmarks", { htmlContent: html, toInbox: false });
  await page.evaluate(() => window.__ntLibrary.app.openLinks());
  const linksPage = page.locator("[data-page=links]");
  const library = (await ipc(host, "get_link_check")).library;
  await linksPage.getByRole("button", { name: `Check ${library} links` }).click();
  await waitFor("some links answered", async () => answered >= 12, 60000);
  address("del");
  try {
    await waitFor("the offline pause", async () => (await linksPage.getAttribute("data-state")) === "offline", 90000);
    const status = await linksPage.locator("[data-status=offline]").textContent();
    check(status.startsWith("No internet connection. The check paused at"), `the page says the check paused (${status})`);
    await page.screenshot({ path: path.join(shotFolder, "chromium-links-offline.png") });
  } finally {
    address("add");
  }
  await linksPage.locator("[data-status=offline]").getByRole("button", { name: english.common.retry }).click();
  await waitFor("the resumed check to end", async () => (await linksPage.getAttribute("data-state")) === "idle", 120000);
  const record = await ipc(host, "get_link_check");
  // The starter links of a fresh library lead outside the namespace and fail on their own.
  const ours = record.failed.filter((result) => result.bookmark.url.includes(".test/"));
  check(record.unchecked === 0 && ours.length === 0, `"Try again" resumed the check to the end with none of the sites marked failed (${record.unchecked} unchecked, ${ours.length} failed)`);
  await page.screenshot({ path: path.join(shotFolder, "chromium-links-after-offline.png") });
});
server.close();
