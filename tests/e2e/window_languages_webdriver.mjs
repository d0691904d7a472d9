// The language walk of languages_chromium.mjs in the real window through WebKitWebDriver at
// 1280 × 800, in one window per run:
//   languages (de, ja, pl, ru, sr-Latn, or several joined by commas, walked one after the
//     other in the same window): the page marked with each language and its sidebar in the
//     table's words; the library's looks, the Trash, the editor, the add-link dialog and
//     triage; Settings, Duplicates, Link check and Feeds; nothing cut or spilling
//     (layout_checks.mjs), each saved as a screenshot;
//   gate: the failure screen of a library file that is not a database, in each language.
// The window gets a capture socket of its own, so that it never meets another test's window.
//
//   node window_languages_webdriver.mjs /path/to/noraltac WORK_FOLDER SHOT_FOLDER LANGUAGES|gate
// Runs inside a virtual screen and a session bus of its own (see window_languages_webdriver.sh).

import { readFileSync } from "node:fs";
import path from "node:path";
import { fillLayoutLibrary, layoutProblems, walkLanguages } from "./layout_checks.mjs";
import { waitIn } from "./screen_steps.mjs";
import { By, callBridge, check, exitWithTally, failedWith, openWindow, startWebDriver, until, webdriverSteps, windowEnvironment } from "./webdriver_support.mjs";

const [programArg, work, shotFolder, part] = process.argv.slice(2);
const program = path.resolve(programArg);
const env = windowEnvironment(work);
env.NORALTAC_PIPE = `nt-languages-${process.pid}.sock`;
const here = path.dirname(new URL(import.meta.url).pathname);
const table = (code) => JSON.parse(readFileSync(path.join(here, "../../frontend/src/i18n", `${code}.json`), "utf8"));
const languages = ["de", "ja", "pl", "ru", "sr-Latn"];
const walked = part === "gate" ? [] : part.split(",");
for (const code of walked) if (!languages.includes(code)) throw new Error(`no language ${code}: languages of ${languages.join(", ")}, or gate`);
// Bounds for a loaded two-core machine under ASan: a page start, and one script in the page.
const startMs = 90000;

// Where the run is, with the seconds since its start: a run that times out says how far it got.
const started = Date.now();
const mark = (what) => console.log(`${((Date.now() - started) / 1000).toFixed(1)} s: ${what}`);

const webdriver = await startWebDriver(env);
let driver;
try {
  driver = await openWindow(webdriver, program);
  await driver.manage().setTimeouts({ script: 60000 });
  const steps = webdriverSteps(driver, shotFolder);
  // The driver's own reload returns once the new page has loaded; a reload from a script
  // could end that script, or the next command, in the page that was going away.
  const reloadUntil = async (selector) => {
    await driver.navigate().refresh();
    await driver.wait(until.elementLocated(By.css(selector)), startMs);
  };

  if (part === "gate") {
    await driver.wait(until.elementLocated(By.css(".nt-failure")), startMs);
    mark("the gate is shown");
    await steps.resize(1280, 800);
    for (const code of languages) {
      const texts = table(code);
      await steps.run((choice) => localStorage.setItem("noraltac.language", choice), code);
      await reloadUntil(".nt-failure");
      await waitIn(steps, `html[lang="${code}"] .nt-failure`, true, `the gate in ${code}`);
      await steps.settle();
      const shown = await steps.run(() => document.querySelector(".nt-failure")?.textContent ?? "");
      check(shown.includes(texts.gate.DB_NOT_DATABASE.title), `${code}: the gate says “${texts.gate.DB_NOT_DATABASE.title}” (webkit)`);
      for (const problem of await steps.run(layoutProblems)) check(false, `${code}: gate: ${problem}`);
      await steps.shot(`languages/webkit-${code}-gate-1280`);
    }
  } else {
    await driver.wait(until.elementLocated(By.css(".nt-library")), startMs);
    const call = async (command, args) => {
      const reply = await callBridge(driver, command, args);
      if (reply && typeof reply === "object" && "err" in reply) throw new Error(`${command}: ${reply.err}`);
      return reply?.ok;
    };
    mark("the library is open");
    const first = await fillLayoutLibrary(call);
    mark("the library is filled");
    let waiting = 0;
    const addWaiting = async () => {
      for (let i = 0; i < 2; i++, waiting++) await call("add_bookmark", { url: `https://waiting.example/${waiting}`, title: `Waiting ${waiting}`, collectionId: null, tags: [] });
    };
    const reload = async () => {
      await reloadUntil(".nt-card");
      await waitIn(steps, `.nt-card[data-id="${first.id}"]`);
    };
    for (const code of walked) {
      const seen = await walkLanguages(steps, { engine: "webkit", tables: [[code, table(code)]], reload, first, addWaiting });
      mark(`the walk in ${code} is done`);
      for (const [problem] of seen) check(false, problem);
      check(seen.size === 0, `every screen in ${code} holds its parts at 1280 × 800 (webkit)`);
    }
  }
} catch (error) {
  failedWith(error);
} finally {
  await driver?.quit().catch(() => undefined);
  webdriver.process.kill();
}
exitWithTally();
