// The clean-up pages in the real window, through WebKitWebDriver: the Duplicates page with a
// main chosen, one group merged and undone, "Not duplicates" and its undo, and "Merge all…";
// the Link check page on stored results (a moved address to another host, one onto a saved
// address and a javascript: target that must never become a link), with "Show 1 more",
// "Replace all" leaving the other host alone and "Move all to Trash" with its undo. Hostile
// titles stay text. Then the sync dialog's views and banners from status records (sync_walk.mjs).
// Screenshots go to SHOT_FOLDER.
//
//   node window_maintenance_webdriver.mjs /path/to/noraltac WORK_FOLDER SHOT_FOLDER
// Runs inside a virtual screen and a session bus of its own (see
// window_maintenance_webdriver.sh); the library is already in WORK_FOLDER/data.

import { mkdirSync } from "node:fs";
import path from "node:path";
import { english, require } from "./testhost_support.mjs";
import { waitIn } from "./screen_steps.mjs";
import { syncWalk } from "./sync_walk.mjs";
import { By, check, exitWithTally, failedWith, openWindow, startWebDriver, until, webdriverSteps, windowEnvironment } from "./webdriver_support.mjs";

const [programArg, work, shotFolder] = process.argv.slice(2);
const program = path.resolve(programArg);
mkdirSync(shotFolder, { recursive: true });
const env = windowEnvironment(work);

// Stored link-check results, as the checker writes them.
{
  const Database = require("better-sqlite3");
  const db = new Database(path.join(work, "data", "noraltac.db"));
  const live = db.prepare("SELECT id, url FROM bookmarks WHERE deleted_at IS NULL AND url LIKE 'http%' ORDER BY id DESC LIMIT 12").all();
  const at = new Date().toISOString();
  const put = db.prepare("INSERT OR REPLACE INTO link_checks (bookmark_id, url, checked_at, outcome, status, reason, target) VALUES (?, ?, ?, ?, ?, ?, ?)");
  const host = (url) => new URL(url).host;
  const rows = [
    ...live.slice(0, 4).map((b, i) => [b.id, b.url, at, "gone", i === 0 ? 410 : 404, null, null]),
    [live[4].id, live[4].url, at, "moved", 301, null, `https://${host(live[4].url)}/moved-here`],
    [live[5].id, live[5].url, at, "moved", 308, null, "https://stranger.example/took-over"],
    [live[6].id, live[6].url, at, "moved", 301, null, live[7].url],
    [live[8].id, live[8].url, at, "moved", 301, null, "javascript:window.__pwned=9"],
    [live[9].id, live[9].url, at, "failed", 503, "status", null],
    [live[10].id, live[10].url, at, "failed", null, "timeout", null],
  ];
  db.transaction(() => {
    for (const row of rows) put.run(...row);
    db.prepare("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('link_check_finished', ?)").run(at);
  })();
  db.close();
}

const webdriver = await startWebDriver(env);
let driver;
try {
  driver = await openWindow(webdriver, program);
  await driver.wait(until.elementLocated(By.css("[data-loaded]")), 60000);
  await driver.manage().setTimeouts({ script: 60000 });
  const steps = webdriverSteps(driver, shotFolder);
  const text = (selector) => steps.run((s) => [...document.querySelectorAll(s)].map((e) => e.textContent).join("\n"), selector);
  const count = (selector) => steps.run((s) => document.querySelectorAll(s).length, selector);
  const until_ = async (what, test, ms = 30000) => {
    const end = Date.now() + ms;
    for (;;) {
      if (await test()) return true;
      if (Date.now() > end) {
        check(false, what);
        return false;
      }
      await new Promise((r) => setTimeout(r, 150));
    }
  };
  const toast = () => text(".nt-toast");

  // ---- Duplicates -------------------------------------------------------------------------------
  await steps.run(() => window.__ntLibrary.app.openDuplicates());
  await waitIn(steps, "[data-page=duplicates] .nt-dup-group");
  check((await count(".nt-dup-group")) === 3, `WebKit: three duplicate groups (saw ${await count(".nt-dup-group")})`);
  await steps.shot("webkit-duplicates");
  await steps.click(".nt-dup-group:first-of-type .nt-dup-row", 1);
  check((await steps.run(() => document.querySelectorAll(".nt-dup-group")[0].querySelectorAll(".nt-dup-row")[1].getAttribute("aria-checked"))) === "true", "WebKit: pressing a row makes it the main");
  await steps.clickText(".nt-dup-group:first-of-type .nt-dup-head button", english.duplicates.merge);
  await until_("WebKit: the merge notice", async () => /2 bookmarks merged into “/.test(await toast()));
  await until_("WebKit: two groups left", async () => (await count(".nt-dup-group")) === 2);
  // Undo is pressed at once: a notice with Undo goes after 8 seconds, which a screenshot on a
  // busy machine can take. The merged page is shot after "Merge all" below.
  await steps.clickText(".nt-toast button", english.notice.undo);
  await until_("WebKit: undo brings the group back", async () => (await count(".nt-dup-group")) === 3);
  await steps.clickText(".nt-dup-group:first-of-type .nt-dup-head button", english.duplicates.notDuplicates);
  await until_("WebKit: “Group hidden”", async () => (await toast()).includes("Group hidden: “"));
  await until_("WebKit: the group hidden", async () => (await count(".nt-dup-group")) === 2);
  await steps.clickText(".nt-toast button", english.notice.undo);
  await until_("WebKit: the hidden group back", async () => (await count(".nt-dup-group")) === 3);
  await steps.clickText(".nt-maint-note button", english.duplicates.mergeAll);
  await waitIn(steps, "dialog[open]");
  const confirm = await text("dialog[open]");
  check(confirm.includes("Merge 3 groups?") && confirm.includes("6 bookmarks become 3"), `WebKit: "Merge all…" asks with 6 and 3 (${confirm.slice(0, 120)})`);
  await steps.shot("webkit-duplicates-merge-all");
  await steps.clickText("dialog[open] button", english.duplicates.confirm);
  if (!(await until_("WebKit: “3 groups merged, 3 in Trash”", async () => (await toast()).includes("3 groups merged, 3 in Trash")))) {
    console.log(`saw the notice ${JSON.stringify(await toast())} with ${await count("dialog[open]")} dialog(s) open`);
  }
  await until_("WebKit: no duplicates", async () => (await count(".nt-maint-empty")) === 1);
  await steps.shot("webkit-duplicates-merged");

  // ---- Link check on stored results -------------------------------------------------------------------
  await steps.run(() => window.__ntLibrary.app.openLinks());
  await waitIn(steps, "[data-page=links] [data-group=gone]");
  check((await count("[data-group=gone] .nt-links-row")) === 3 && (await text("[data-group=gone]")).includes("Show 1 more"), "WebKit: 4 gone results show 3 rows and “Show 1 more”");
  check((await count("[data-page=links] a[href]")) === 0, "WebKit: no address of the page is a link");
  check((await text(".nt-links-newhost")).includes("stranger.example"), "WebKit: a move to another host shows the new host");
  check((await text("[data-group=moved]")).includes(english.links.alreadySaved), "WebKit: a move onto a saved address says so");
  check((await text(".nt-links-target")).includes("javascript:window.__pwned=9"), "WebKit: a javascript: target is shown as text");
  await steps.clickText("[data-group=gone] button", "Show 1 more");
  const chips = await text(".nt-result-chip");
  check(chips.includes("410 · Gone") && chips.includes("404 · Not found") && chips.includes("Server error · 503") && chips.includes("No answer in 10 s"), `WebKit: the result chips (${JSON.stringify(chips)})`);
  await steps.shot("webkit-links");
  await steps.clickText("[data-group=moved] .nt-links-group-head button", english.links.replaceAll);
  await until_("WebKit: one address replaced", async () => (await toast()).includes("Address replaced"));
  check((await steps.run(() => window.__pwned)) === null, "WebKit: nothing ran");
  await steps.clickText("[data-group=gone] .nt-links-group-head button", english.links.trashAll);
  await until_("WebKit: “4 bookmarks in Trash”", async () => (await toast()).includes("4 bookmarks in Trash"));
  await until_("WebKit: the gone group empty", async () => (await count("[data-group=gone]")) === 0);
  await steps.clickText(".nt-toast button", english.notice.undo);
  await until_("WebKit: the gone group back after undo", async () => (await count("[data-group=gone]")) === 1);
  await steps.shot("webkit-links-after");

  // ---- The sync dialog from the window's own status, then from status records -------------------------
  await steps.run(() => window.__ntLibrary.app.setSurface("sync"));
  await waitIn(steps, "dialog[open]", true, "the sync dialog from the window's own status");
  await steps.settle();
  const own = await text("dialog[open]");
  check(own.includes("Sync"), `WebKit: the sync dialog opens on the window's own status (${own.slice(0, 160)})`);
  await steps.shot("webkit-sync-own-status");
  await steps.press("Escape");
  await syncWalk(steps, "webkit", check);
} catch (error) {
  failedWith(error);
} finally {
  if (driver) await driver.quit().catch(() => {});
  webdriver.process.kill();
}
exitWithTally();
