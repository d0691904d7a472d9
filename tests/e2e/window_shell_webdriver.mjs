// One flow of the window's frame in the real window, through WebKitWebDriver: the sidebar
// shows the library, a link typed into the add-link dialog is saved, a collection made in the
// new-collection dialog appears in the tree and takes a keyboard move. Screenshots of the
// sidebar, the dialogs and the toolbar, light and dark, go to SHOT_FOLDER.
//
//   node window_shell_webdriver.mjs /path/to/noraltac WORK_FOLDER SHOT_FOLDER
// Runs inside a virtual screen and a session bus of its own (see window_shell_webdriver.sh).

import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { By, Key, callBridge, check, exitWithTally, failedWith, openWindow, saveShot, sleep, startWebDriver, until, windowEnvironment } from "./webdriver_support.mjs";

const [programArg, work, shotFolder] = process.argv.slice(2);
const program = path.resolve(programArg);
mkdirSync(shotFolder, { recursive: true });
const env = windowEnvironment(work);

const shot = (driver, name) => saveShot(driver, path.join(shotFolder, `webkit-${name}.png`));

const webdriver = await startWebDriver(env);
let driver;
try {
  driver = await openWindow(webdriver, program);
  await driver.wait(until.elementLocated(By.css(".nt-sidebar .nt-tree-row")), 30000);
  check(true, "the sidebar shows the starter collections");
  await sleep(500);
  await shot(driver, "frame-light");

  // Add a link through the dialog.
  await driver.findElement(By.css(".nt-sidebar-new")).click();
  const field = await driver.wait(until.elementLocated(By.css("dialog[open] .nt-add input[type=url]")), 60000);
  await field.sendKeys("example.org/from-webkit");
  await sleep(600);
  await shot(driver, "add-dialog-light");
  await driver.findElement(By.css("dialog[open] button[type=submit]")).click();
  // The dialog closes once the whole save is done: the new link lands in the Inbox first and
  // is then moved to the library, so the library is read only after that.
  // Counted in the page: an element handle for a dialog that is being taken down can go stale
  // between finding it and returning it.
  await driver.wait(async () => (await driver.executeScript("return document.querySelectorAll('dialog[open]').length")) === 0, 60000);
  const page = await callBridge(driver, "get_bookmarks", { query: { limit: 100 } });
  const saved = page.ok?.items?.find((b) => b.url === "https://example.org/from-webkit");
  check(saved !== undefined && saved.triaged_at !== null, "the typed link was saved to the library");

  // A new collection through its dialog, then a keyboard move in the tree.
  await driver.findElement(By.css(".nt-section-head button[aria-label]")).click();
  const name = await driver.wait(until.elementLocated(By.css("dialog[open] input")), 60000);
  await name.sendKeys("Made in WebKit");
  await shot(driver, "new-collection-light");
  await name.sendKeys(Key.ENTER);
  const row = await driver.wait(until.elementLocated(By.xpath("//*[contains(@class,'nt-tree-name') and text()='Made in WebKit']/..")), 60000);
  check(true, "the new collection appears in the tree");
  const names = async () => driver.executeScript("return [...document.querySelectorAll('.nt-tree-row .nt-tree-name')].map((e) => e.textContent)");
  const before = await names();
  await driver.executeScript("arguments[0].focus()", row);
  await driver.actions().keyDown(Key.ALT).sendKeys(Key.ARROW_UP).keyUp(Key.ALT).perform();
  const at = (list) => list.indexOf("Made in WebKit");
  await driver.wait(async () => at(await names()) !== at(before), 30000).catch(() => {});
  const after = await names();
  check(at(after) === at(before) - 1, `Alt+Up moves the collection one place up (${before.join()} -> ${after.join()})`);
  const stored = (await callBridge(driver, "get_collections")).ok ?? [];
  check(stored.map((c) => c.name).join() === after.join(), "the native side holds the new order");

  // Dark.
  // Reloaded through the driver, which waits for the new page: a reload inside the script
  // leaves the next lookup racing the old page's unload.
  await driver.executeScript("localStorage.setItem('noraltac.theme', 'dark');");
  await driver.navigate().refresh();
  await driver.wait(until.elementLocated(By.css(".nt-sidebar .nt-tree-row")), 60000);
  await sleep(800);
  await shot(driver, "frame-dark");
  await driver.findElement(By.css(".nt-sidebar-new")).click();
  await driver.wait(until.elementLocated(By.css("dialog[open] .nt-add")), 60000);
  await sleep(400);
  await shot(driver, "add-dialog-dark");
} catch (error) {
  failedWith(error);
} finally {
  if (driver) await driver.quit().catch(() => {});
  webdriver.process.kill();
}
exitWithTally();
