// The real window, through WebKitWebDriver, flung through each look named at frame pace (120 px
// a frame over ROWS rows, as the scroll bench does): every scroll runs to its end with the
// page's web process alive. A web process that ends meanwhile loses the page the scroll began
// on: the window loads it again, and the mark set in it at the start is gone.
//
//   node window_scroll_webdriver.mjs /path/to/noraltac WORK_FOLDER /path/to/make_test_library BOOKMARKS ROWS LOOK...
// Runs inside a virtual screen and a session bus of its own (see window_session.sh); the
// library of BOOKMARKS generated bookmarks is made in WORK_FOLDER/data first.

import { execFileSync } from "node:child_process";
import path from "node:path";
import { By, check, exitWithTally, failedWith, openWindow, scrollLook, startWebDriver, until, windowEnvironment } from "./webdriver_support.mjs";

const [programArg, work, maker, bookmarks, rowsArg, ...looks] = process.argv.slice(2);
const rows = Number(rowsArg);
execFileSync(maker, [path.join(work, "data"), bookmarks], { stdio: "ignore" });
const env = windowEnvironment(work);
const webdriver = await startWebDriver(env);
let driver;
try {
  driver = await openWindow(webdriver, path.resolve(programArg));
  await driver.manage().window().setRect({ width: 1280, height: 900 });
  await driver.wait(until.elementLocated(By.css(".nt-library[data-columns]")), 120000);
  // Each scroll ends by itself at its distance; this bound only catches a script that hangs.
  await driver.manage().setTimeouts({ script: 600000 });
  const mark = `scroll-${Date.now()}`;
  await driver.executeScript("window.__ntScrollMark = arguments[0];", mark);
  for (const look of looks) {
    let frames = [];
    let failure = "";
    try {
      frames = await scrollLook(driver, look, rows);
    } catch (error) {
      failure = `: ${error.message}`;
    }
    // Read once the page answers again: after an end, the driver's next script waits for the
    // page loaded anew.
    const kept = await driver.executeScript("return window.__ntScrollMark;").catch(() => null);
    check(failure === "" && kept === mark, `${look}: flung through ${rows} rows in ${frames.length} frames on the page it began on${failure}${kept === mark ? "" : " (the page's web process ended)"}`);
    if (kept !== mark) break;
  }
} catch (error) {
  failedWith(error);
} finally {
  await driver?.quit().catch(() => undefined);
  webdriver.process.kill();
}
exitWithTally();
