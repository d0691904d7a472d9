// The Feeds page in the real window, through WebKitWebDriver, on generated bookmarks and feeds:
// posts by day, J and the sheet with its article in the reader frame, S with its notice, the
// hostile posts shown as text with nothing run, the feed menu, the bell's feed entries, the
// list bundle's capsule and panel, and the sheet in each reader palette. Screenshots go to
// SHOT_FOLDER.
//
//   node window_feeds_webdriver.mjs /path/to/noraltac WORK_FOLDER SHOT_FOLDER
// Runs inside a virtual screen and a session bus of its own (see window_feeds_webdriver.sh).

import { mkdirSync } from "node:fs";
import path from "node:path";
import { By, Key, callBridge, check, exitWithTally, failedWith, openWindow, saveShot, sleep, startWebDriver, until, windowEnvironment } from "./webdriver_support.mjs";
import { english } from "./testhost_support.mjs";

const [programArg, work, shotFolder] = process.argv.slice(2);
const program = path.resolve(programArg);
mkdirSync(shotFolder, { recursive: true });
const env = windowEnvironment(work);

const webdriver = await startWebDriver(env);
let driver;
// Runs `body` in the page until it answers something other than null, for up to `ms`.
const poll = async (what, body, ms = 30000) => {
  const deadline = Date.now() + ms;
  let last = null;
  while (Date.now() < deadline) {
    last = await driver.executeScript(body).catch((error) => String(error));
    if (last !== null && last !== false && last !== undefined) return last;
    await sleep(150);
  }
  check(false, `WebKit: ${what} (last ${JSON.stringify(last)})`);
  return null;
};
const keys = async (...sequence) => {
  await driver.actions().sendKeys(...sequence).perform();
  await sleep(120);
};
const toastHas = (text) => poll(`the notice “${text}”`, `return [...document.querySelectorAll(".nt-toast")].some((t) => t.textContent.includes(${JSON.stringify(text)})) || null;`);

try {
  driver = await openWindow(webdriver, program);
  await driver.wait(until.elementLocated(By.css("[data-loaded]")), 60000);
  await driver.manage().setTimeouts({ script: 60000 });
  await driver.executeScript(`window.__ntLibrary.app.switchMode("feeds");`);
  await sleep(1500);
  await saveShot(driver, path.join(shotFolder, "webkit-feeds-first.png"));
  const count = await poll("the Feeds page lists posts", `const n = document.querySelectorAll("[data-feeds-page] [role=option][data-post]").length; return n > 5 ? n : null;`);
  check(count > 5, `WebKit: the Feeds page lists posts (${count} drawn)`);
  check((await driver.executeScript(`return document.querySelector(".nt-day-heading")?.textContent`)) === english.groups.today, "WebKit: the newest posts sit under “Today”");
  await saveShot(driver, path.join(shotFolder, "webkit-feeds-list.png"));

  await keys("j");
  await poll("J opens the first post in the reader frame", `const frame = document.querySelector(".nt-feeds-stage iframe"); return frame?.contentDocument?.querySelector(".nt-article-body p") ? true : null;`);
  await sleep(1300);
  const read = await callBridge(driver, "list_feed_items", { query: { unread_only: false, limit: 5 } });
  const first = read.ok?.items?.[0];
  check(first?.read === true, "WebKit: the post rested on for a second is read");
  await saveShot(driver, path.join(shotFolder, "webkit-feeds-sheet.png"));
  await keys("s");
  await toastHas(english.add.savedTo.replace("{{place}}", english.nav.all));

  // Each palette of the reader on the sheet.
  for (const theme of ["white", "paper", "sepia", "dark"]) {
    await driver.executeScript(`localStorage.setItem("noraltac.readerTheme", ${JSON.stringify(theme)});`);
    await driver.navigate().refresh();
    await driver.wait(until.elementLocated(By.css("[data-feeds-page] [role=option][data-post]")), 60000);
    await driver.executeScript(`document.querySelector("[data-feeds-page] [role=option][data-post]").click();`);
    await poll(`the ${theme} sheet draws its article`, `const frame = document.querySelector(".nt-feeds-stage iframe"); return frame?.contentDocument?.querySelector(".nt-article-body p") ? true : null;`);
    await sleep(300);
    await saveShot(driver, path.join(shotFolder, `webkit-feeds-sheet-${theme}.png`));
  }
  await driver.executeScript(`localStorage.removeItem("noraltac.readerTheme");`);

  // The hostile feed: every post opened, nothing run, no javascript: link.
  const hostile = (await callBridge(driver, "list_feeds")).ok.find((feed) => (feed.feed_title ?? "").includes("Hostile feed"));
  await driver.executeScript(`document.querySelector('[data-feed="${hostile.uid}"]').click();`);
  await poll("the hostile feed lists its posts", `return document.querySelectorAll("[data-feeds-page] [role=option][data-post]").length >= 3 || null;`);
  const rowCount = await driver.executeScript(`return document.querySelectorAll("[data-feeds-page] [role=option][data-post]").length;`);
  for (let i = 0; i < rowCount; i += 1) {
    await driver.executeScript('document.querySelectorAll("[data-feeds-page] [role=option][data-post]")[arguments[0]]?.click();', i);
    await sleep(500);
  }
  const probes = await driver.executeScript(`
    const frame = document.querySelector(".nt-feeds-stage iframe");
    return JSON.stringify({
      pwned: window.__pwned ?? frame?.contentWindow?.__pwned ?? null,
      links: document.querySelectorAll("[data-feeds-page] [href^='javascript:']").length + (frame?.contentDocument?.querySelectorAll("[href^='javascript:'], script, iframe, form, [onerror], [onload], [onclick]").length ?? 0),
    });`);
  const seen = JSON.parse(probes);
  check(seen.pwned === null && seen.links === 0, `WebKit: hostile posts run nothing and link nowhere (${probes})`);
  await saveShot(driver, path.join(shotFolder, "webkit-feeds-hostile.png"));

  // The feed menu and the bell.
  await driver.executeScript(`document.querySelector(".nt-feed-line .nt-feed-menu").click();`);
  await poll("the feed menu opens", `return document.querySelector("[role=menu]") ? true : null;`);
  await saveShot(driver, path.join(shotFolder, "webkit-feed-menu.png"));
  await keys(Key.ESCAPE);
  await driver.executeScript(`document.querySelector(".nt-bell").click();`);
  await poll("the bell lists new posts and the failing feed", `return document.querySelector(".nt-note-feeds") && document.querySelector(".nt-note-problem") ? true : null;`);
  await saveShot(driver, path.join(shotFolder, "webkit-feeds-bell.png"));
  await keys(Key.ESCAPE);

  // The bundle: a feed dragged to the capsule, then the panel.
  await driver.executeScript(`window.__ntLibrary.app.switchMode("bookmarks");`);
  await driver.wait(until.elementLocated(By.css(".nt-library [data-id]")), 30000);
  // "Share as list…" in More opens the panel; its Add takes in the shown bookmarks.
  await driver.executeScript(`document.querySelector('[aria-label="${english.toolbar.more}"]').click();`);
  await poll("More opens its menu", `return document.querySelector("[role=menu]") ? true : null;`);
  await driver.executeScript(`[...document.querySelectorAll("[role^=menuitem]")].find((item) => item.textContent.includes(${JSON.stringify(english.bundle.share)}))?.click();`);
  await poll("the bundle panel opens", `return document.querySelector("[data-bundle-panel]") ? true : null;`);
  await poll("the panel offers to add the shown bookmarks", `return document.querySelector(".nt-bundle-addview") ? true : null;`);
  await driver.executeScript(`document.querySelector(".nt-bundle-addview").click();`);
  await poll("the bookmarks join the bundle", `return /\\d+ items/.test(document.querySelector("[data-bundle-capsule]")?.getAttribute("aria-label") ?? "") || null;`);
  await poll("the panel shows its entries", `return document.querySelectorAll("[data-bundle-panel] .nt-bundle-entry").length > 0 || null;`);
  await sleep(600);
  await saveShot(driver, path.join(shotFolder, "webkit-bundle-panel.png"));
  await driver.executeScript(`document.querySelector('[data-bundle-panel] [aria-label="${english.bundle.close}"]').click();`);
} catch (error) {
  failedWith(error);
} finally {
  if (driver) await driver.quit().catch(() => {});
  webdriver.process.kill();
}
exitWithTally();
