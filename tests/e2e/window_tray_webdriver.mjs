// The tray's texts in the real window, read as a desktop panel reads them: a watcher and host
// of the test's own (tray_panel.py) on the run's session bus takes the window's item and reads
// its tooltip and, through the item's dbusmenu menu (GetLayout), the labels of its entries.
// English at the first start; German once the language is chosen on the Settings page; German
// again after a restart, with the window started anew on the same folders, and at a start at
// login with the window hidden, where the menu's Quit, clicked through the panel, ends it.
//
//   node window_tray_webdriver.mjs /path/to/noraltac WORK_FOLDER
// Runs inside a virtual screen and a session bus of its own (see window_tray_webdriver.sh).

import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { english, withoutAccessibilityBus } from "./testhost_support.mjs";
import { By, check, exitWithTally, failedWith, openWindow, reopenWindow, startWebDriver, until, waitUntil, windowEnvironment } from "./webdriver_support.mjs";

const [programArg, work] = process.argv.slice(2);
const program = path.resolve(programArg);
const here = path.dirname(new URL(import.meta.url).pathname);
const env = windowEnvironment(work);
// A capture socket of its own: another window on this machine keeps the shared one.
env.NORALTAC_PIPE = `nt-tray-${process.pid}.sock`;
const german = JSON.parse(readFileSync(path.join(here, "../../frontend/src/i18n/de.json"), "utf8"));
const wanted = (texts) => ({ menu: [texts.tray.open, texts.tray.quit], tooltip: texts.tray.tooltip });
// Bounds for a loaded two-core machine under ASan.
const startMs = 90000;

const started = Date.now();
const mark = (what) => console.log(`${((Date.now() - started) / 1000).toFixed(1)} s: ${what}`);

// The panel answers each "read" with one line of JSON.
const panel = spawn("/usr/bin/python3", [path.join(here, "tray_panel.py")], { env, stdio: ["pipe", "pipe", "inherit"] });
const lines = [];
let heard = null;
readline.createInterface({ input: panel.stdout }).on("line", (line) => {
  lines.push(line);
  heard?.();
});
const nextLine = async (ms = 30000) => {
  const end = Date.now() + ms;
  while (lines.length === 0) {
    if (panel.exitCode !== null) throw new Error(`the panel ended (${panel.exitCode})`);
    if (Date.now() > end) throw new Error("the panel did not answer");
    await new Promise((resolve) => {
      heard = resolve;
      setTimeout(resolve, 200);
    });
  }
  return lines.shift();
};
const readTray = async () => {
  panel.stdin.write("read\n");
  return JSON.parse(await nextLine());
};

// Waits until the panel holds exactly one item showing these texts; answers what it saw last.
const trayShows = async (what, texts) => {
  let seen = null;
  const expected = JSON.stringify(wanted(texts));
  await waitUntil(what, async () => {
    seen = await readTray();
    return seen.length === 1 && JSON.stringify({ menu: seen[0].menu, tooltip: seen[0].tooltip }) === expected;
  }, startMs).catch(() => undefined);
  check(seen?.length === 1 && JSON.stringify({ menu: seen[0].menu, tooltip: seen[0].tooltip }) === expected, `${what}: the panel shows ${expected} (${JSON.stringify(seen)})`);
  return seen;
};

const webdriver = await startWebDriver(env);
let driver;
let hidden;
try {
  check((await nextLine()) === "ready", "the test's watcher is on the bus");
  driver = await openWindow(webdriver, program);
  await driver.wait(until.elementLocated(By.css(".nt-library")), startMs);
  mark("the library is open");
  const first = await trayShows("at the first start", english);
  check(first?.[0]?.title === "Noral Tac", `the item's title (${first?.[0]?.title})`);

  // The language row of Settings, as a person picks there.
  await driver.wait(async () => driver.executeScript(`const place = [...document.querySelectorAll(".nt-sidebar-foot .nt-place")].find((e) => e.textContent.includes(arguments[0])); place?.click(); return !!place;`, english.nav.settings), 30000);
  await driver.wait(until.elementLocated(By.css(".nt-settings select option[value=de]")), 30000);
  await driver.findElement(By.css(".nt-settings select option[value=de]")).click();
  await driver.wait(until.elementLocated(By.css('html[lang="de"]')), 30000);
  mark("German is chosen");
  await trayShows("after the change to German", german);

  // A restart: the old item leaves with its process, the new one comes in German.
  await driver.quit().catch(() => undefined);
  driver = undefined;
  await waitUntil("the first window's item to leave", async () => (await readTray()).length === 0, startMs);
  driver = await reopenWindow(webdriver, program);
  await driver.wait(until.elementLocated(By.css('html[lang="de"] .nt-library')), startMs);
  mark("the window is open again");
  await trayShows("after a restart", german);

  // A start at login keeps the window hidden: the tray alone shows the chosen language, and
  // its Quit ends the program.
  await driver.quit().catch(() => undefined);
  driver = undefined;
  await waitUntil("the second window's item to leave", async () => (await readTray()).length === 0, startMs);
  hidden = spawn(program, ["--autostart"], { env: withoutAccessibilityBus(env), stdio: ["ignore", "inherit", "inherit"] });
  await trayShows("at a start at login", german);
  panel.stdin.write(`click ${german.tray.quit}\n`);
  const clicked = JSON.parse(await nextLine());
  check("clicked" in clicked, `the panel clicks “${german.tray.quit}” (${JSON.stringify(clicked)})`);
  await waitUntil("the program to end", async () => hidden.exitCode !== null || hidden.signalCode !== null, startMs).catch(() => undefined);
  check(hidden.exitCode === 0, `the tray's “${german.tray.quit}” ends the program (${hidden.exitCode ?? hidden.signalCode})`);
} catch (error) {
  failedWith(error);
} finally {
  await driver?.quit().catch(() => undefined);
  webdriver.process.kill();
  if (hidden && hidden.exitCode === null) hidden.kill();
  panel.kill();
}
exitWithTally();
