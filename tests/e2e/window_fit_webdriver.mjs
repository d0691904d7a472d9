// The layout and axe-core checks of the chromium tests (layout_checks.mjs, axe_checks.mjs) in
// the real window through WebKitWebDriver, one or more walks per window, each THEME/PART:
//   layout: every screen at 800, 1100 and 1600 px (or the widths after "@", joined by "/")
//     holds its parts, and the toolbar at every width from 800 to 1300 px, screenshots of each;
//   selection: the selection bar and a notice at every width from 800 px;
//   pages: Settings, Duplicates, Link check, Feeds and six dialogs at 800, 1100 and 1600 px;
//   library, dialogs: the library, the bookmark menu and the editor, or three dialogs and
//     triage, have no critical or serious axe finding;
// The walks run in the order given, the page loaded again whenever the theme changes. The walk
// in other languages is window_languages_webdriver.mjs.
//
//   node window_fit_webdriver.mjs /path/to/noraltac WORK_FOLDER SHOT_FOLDER THEME/PART[@W/W...] ...
//   e.g. light/layout@800/1600 dark/layout@1100, or light/library light/dialogs
// Runs inside a virtual screen and a session bus of its own (see window_fit_webdriver.sh).

import path from "node:path";
import { auditScreens } from "./axe_checks.mjs";
import { fillLayoutLibrary, walkLayoutScreens } from "./layout_checks.mjs";
import { waitIn } from "./screen_steps.mjs";
import { By, callBridge, check, exitWithTally, failedWith, openWindow, startWebDriver, until, webdriverSteps, windowEnvironment } from "./webdriver_support.mjs";

const [programArg, work, shotFolder, ...walkArgs] = process.argv.slice(2);
const program = path.resolve(programArg);
const env = windowEnvironment(work);
const parts = ["layout", "selection", "pages", "library", "dialogs"];
const walks = walkArgs.map((arg) => {
  const [, theme, part, widths] = /^(light|dark)\/([a-z]+)(?:@([0-9/]+))?$/.exec(arg) ?? [];
  if (!parts.includes(part) || (widths && part !== "layout" && part !== "pages")) throw new Error(`no walk ${arg}: THEME/PART[@W/W...] of light or dark and ${parts.join(", ")}`);
  return { theme, part, widths: widths ? widths.split("/").map(Number) : undefined };
});
if (walks.length === 0) throw new Error("no walk named");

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
  let waiting = 0;
  const addWaiting = async () => {
    for (let i = 0; i < 2; i++, waiting++) await call("add_bookmark", { url: `https://waiting.example/${waiting}`, title: `Waiting ${waiting}`, collectionId: null, tags: [] });
  };
  let shown = null;
  for (const { theme, part, widths } of walks) {
    if (theme !== shown) {
      await steps.run((t) => localStorage.setItem("noraltac.theme", t), theme);
      // The driver's own reload returns once the new page has loaded; a reload from a script
      // could end that script, or the next command, in the page that was going away.
      await driver.navigate().refresh();
      await driver.wait(until.elementLocated(By.css(".nt-card")), 60000);
      await waitIn(steps, `.nt-card[data-id="${first.id}"]`);
      check((await steps.run(() => document.documentElement.dataset.theme)) === theme, `the page is ${theme}`);
      shown = theme;
    }
    if (part === "library" || part === "dialogs") {
      await steps.resize(1280, 860);
      await auditScreens(steps, { engine: "webkit", theme, part, addWaiting });
    } else {
      await steps.resize(1600, 900);
      const seen = await walkLayoutScreens(steps, { engine: "webkit", theme, part: part === "layout" ? "screens" : part, first, widths, addWaiting });
      const at = widths ? ` at ${widths.join(", ")} px` : "";
      for (const [problem, width] of seen) check(false, `${problem} (first at ${width} px)`);
      check(seen.size === 0, `every screen at every width${at} holds its parts (webkit, ${theme}, ${part})`);
    }
  }
} catch (error) {
  failedWith(error);
} finally {
  await driver?.quit().catch(() => undefined);
  webdriver.process.kill();
}
exitWithTally();
