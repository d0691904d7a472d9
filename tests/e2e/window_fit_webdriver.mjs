// The layout and axe-core checks of the chromium tests (layout_checks.mjs, axe_checks.mjs) in
// the real window through WebKitWebDriver, in one theme per run:
//   layout: every screen at 800, 1100 and 1600 px holds its parts, screenshots of each;
//   selection: the selection bar and a notice at every width from 800 px;
//   pages: Settings, Duplicates, Link check, Feeds and six dialogs at 800, 1100 and 1600 px;
//   library, dialogs: the library, the bookmark menu and the editor, or three dialogs and
//     triage, have no critical or serious axe finding;
// The walk in other languages is window_languages_webdriver.mjs.
//
//   node window_fit_webdriver.mjs /path/to/noraltac WORK_FOLDER SHOT_FOLDER light|dark layout|selection|pages|library|dialogs
// Runs inside a virtual screen and a session bus of its own (see window_fit_webdriver.sh).

import path from "node:path";
import { auditScreens } from "./axe_checks.mjs";
import { fillLayoutLibrary, walkLayoutScreens } from "./layout_checks.mjs";
import { waitIn } from "./screen_steps.mjs";
import { By, callBridge, check, exitWithTally, failedWith, openWindow, startWebDriver, until, webdriverSteps, windowEnvironment } from "./webdriver_support.mjs";

const [programArg, work, shotFolder, theme = "light", part = "layout"] = process.argv.slice(2);
const program = path.resolve(programArg);
const env = windowEnvironment(work);

const webdriver = await startWebDriver(env);
let driver;
try {
  driver = await openWindow(webdriver, program);
  await driver.wait(until.elementLocated(By.css(".nt-library")), 60000);
  const call = async (command, args) => {
    const reply = await callBridge(driver, command, args);
    if (reply && typeof reply === "object" && "err" in reply) throw new Error(`${command}: ${reply.err}`);
    return reply?.ok;
  };
  const steps = webdriverSteps(driver, shotFolder);
  await steps.resize(1600, 900);
  const first = await fillLayoutLibrary(call);
  await steps.run((t) => localStorage.setItem("noraltac.theme", t), theme);
  // The driver's own reload returns once the new page has loaded; a reload from a script
  // could end that script, or the next command, in the page that was going away.
  await driver.navigate().refresh();
  await driver.wait(until.elementLocated(By.css(".nt-card")), 60000);
  await waitIn(steps, `.nt-card[data-id="${first.id}"]`);
  check((await steps.run(() => document.documentElement.dataset.theme)) === theme, `the page is ${theme}`);
  const addWaiting = async () => {
    for (let i = 0; i < 2; i++) await call("add_bookmark", { url: `https://waiting.example/${i}`, title: `Waiting ${i}`, collectionId: null, tags: [] });
  };

  if (part === "library" || part === "dialogs") {
    await steps.resize(1280, 860);
    await auditScreens(steps, { engine: "webkit", theme, part, addWaiting });
  } else {
    const seen = await walkLayoutScreens(steps, { engine: "webkit", theme, part: part === "layout" ? "screens" : part, first, addWaiting });
    for (const [problem, width] of seen) check(false, `${problem} (first at ${width} px)`);
    check(seen.size === 0, `every screen at every width holds its parts (webkit, ${theme}, ${part})`);
  }
} catch (error) {
  failedWith(error);
} finally {
  await driver?.quit().catch(() => undefined);
  webdriver.process.kill();
}
exitWithTally();
