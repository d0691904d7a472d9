// The settings page and its dialogs in the real window, through WebKitWebDriver: every group
// opened; the tray, reading and feeds rows are what get_app_settings then answers, also after
// the window is started again; the connect-browser dialog's tabs; the assistant dialog's
// status line follows the access switched while it is open; feedback refused by a build
// without a feedback service keeps the text and offers "Copy text" and "Try again"; the
// sign-in dialog's steps. Screenshots of every group open, light and dark, and of each
// dialog step go to SHOT_FOLDER.
//
//   node window_settings_webdriver.mjs /path/to/noraltac WORK_FOLDER SHOT_FOLDER
// Runs inside a virtual screen and a session bus of its own (see window_settings_webdriver.sh).

import { mkdirSync } from "node:fs";
import path from "node:path";
import { By, callBridge, check, exitWithTally, failedWith, openWindow, reopenWindow, saveShot, sleep, startWebDriver, until, waitForWindowEnd, windowEnvironment } from "./webdriver_support.mjs";
import { english } from "./testhost_support.mjs";

const [programArg, work, shotFolder] = process.argv.slice(2);
const program = path.resolve(programArg);
mkdirSync(shotFolder, { recursive: true });
const env = windowEnvironment(work);
// A capture socket of its own: another window on this machine keeps the shared one.
env.NORALTAC_PIPE = `nt-settings-${process.pid}.sock`;
const shot = (driver, name) => saveShot(driver, path.join(shotFolder, `webkit-${name}.png`));

// Each click goes through the page: a row scrolled out of sight is still pressed as a person
// pressing it after scrolling would.
const press = (driver, selector, text) =>
  driver.wait(
    async () =>
      driver.executeScript(
        `const [selector, text] = arguments;
         const found = [...document.querySelectorAll(selector)].find((e) => text === null || e.textContent.trim() === text || e.textContent.includes(text));
         if (!found || found.disabled) return false;
         found.scrollIntoView({ block: "center" });
         found.click();
         return true;`,
        selector,
        text ?? null,
      ),
    30000,
    `${selector} ${text ?? ""}`,
  );
const textOf = (driver, selector) => driver.executeScript("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector);
const checked = (driver, rowName) => driver.executeScript(`return document.querySelector('[data-row="${rowName}"] [role=switch]')?.getAttribute('aria-checked') === 'true';`);
const enabled = (driver, rowName) => driver.executeScript(`const s = document.querySelector('[data-row="${rowName}"] [role=switch]'); return !!s && !s.disabled;`);

async function openSettings(driver) {
  await driver.wait(until.elementLocated(By.css(".nt-sidebar")), 60000);
  await press(driver, ".nt-sidebar-foot .nt-place", english.nav.settings);
  await driver.wait(until.elementLocated(By.css(".nt-settings")), 30000);
  await driver.executeScript(`for (const toggle of document.querySelectorAll('.nt-settings-toggle[aria-expanded=false]')) toggle.click();`);
  await driver.wait(async () => (await driver.executeScript("return document.querySelectorAll('.nt-settings-toggle[aria-expanded=false]').length")) === 0, 30000);
}

async function settingsShots(driver, look) {
  // The page scrolls: one picture per screenful, from the top down.
  const heights = await driver.executeScript("const p = document.querySelector('.nt-settings-page'); return [p.scrollHeight, p.clientHeight];");
  let part = 0;
  for (let top = 0; top < heights[0]; top += heights[1] - 40) {
    await driver.executeScript("document.querySelector('.nt-settings-page').scrollTop = arguments[0];", top);
    await sleep(250);
    await shot(driver, `settings-${look}-${++part}`);
  }
  await driver.executeScript("document.querySelector('.nt-settings-page').scrollTop = 0;");
}

const webdriver = await startWebDriver(env);
let driver;
try {
  driver = await openWindow(webdriver, program);
  await openSettings(driver);
  check(true, "the settings page opens from the sidebar with every group");
  await driver.wait(async () => enabled(driver, "tray"), 30000);

  const settings = async () => (await callBridge(driver, "get_app_settings")).ok;
  const before = await settings();
  check((await checked(driver, "tray")) === before.close_to_tray, "the tray switch shows close_to_tray");
  for (const name of ["tray", "markRead", "saveOffline"]) {
    const was = await checked(driver, name);
    await press(driver, `[data-row="${name}"] [role=switch]`);
    await driver.wait(async () => (await checked(driver, name)) !== was && (await enabled(driver, name)), 30000);
  }
  await press(driver, '[data-row="feedsCheck"] [role=radio]', "12 hr");
  await driver.wait(async () => (await settings()).feeds_refresh_minutes === 720, 30000);
  const after = await settings();
  check(after.close_to_tray === !before.close_to_tray && after.reading_mark_at_end === !before.reading_mark_at_end && after.reading_save_offline === !before.reading_save_offline, `get_app_settings answers the switches (${JSON.stringify(after)})`);
  check(after.feeds_refresh_minutes === 720, "and the feeds interval");
  await settingsShots(driver, "light");

  // ---- Connect browser ---------------------------------------------------------------------------
  await press(driver, '[data-row="capture"] button');
  await driver.wait(until.elementLocated(By.css("dialog[open] .nt-connect-tab")), 30000);
  const tabs = await driver.executeScript("return [...document.querySelectorAll('dialog[open] [role=radiogroup] [role=radio]')].map((e) => e.textContent)");
  check(tabs.join() === "Chrome,Edge,Chromium,Firefox", `the Linux tabs (${tabs.join()})`);
  await shot(driver, "connect-chrome");
  await press(driver, "dialog[open] [role=radio]", "Firefox");
  await driver.wait(async () => (await driver.executeScript("return !document.querySelector('dialog[open] [data-browser=firefox]').closest('[hidden]')")) === true, 30000);
  check(((await textOf(driver, "dialog[open] [data-browser=firefox]")) ?? "").includes(english.connect.snapFirefox), "the Firefox tab warns of the Snap");
  await shot(driver, "connect-firefox");
  await press(driver, "dialog[open] .nt-dialog-head button");

  // ---- Assistant setup, with the access switched while it is open ---------------------------------
  if (!(await checked(driver, "mcp"))) {
    await press(driver, '[data-row="mcp"] [role=switch]');
    await driver.wait(async () => checked(driver, "mcp"), 30000);
  }
  await press(driver, '[data-row="mcpConnect"] button');
  await driver.wait(until.elementLocated(By.css("dialog[open] .nt-connect-status")), 30000);
  const statusLine = () => textOf(driver, "dialog[open] .nt-connect-status");
  // The status line follows the access once the program's answer is in.
  await driver.wait(async () => ((await statusLine()) ?? "").includes(english.assistant.statusRead), 30000).catch(() => {});
  check(((await statusLine()) ?? "").includes(english.assistant.statusRead), `the dialog says read only (${await statusLine()})`);
  const heights = [];
  for (const tab of ["Claude Desktop", "Claude Code", "ChatGPT", english.assistant.custom]) {
    await press(driver, "dialog[open] [role=radio]", tab);
    await driver.wait(async () => (await driver.executeScript("return document.querySelector('dialog[open] [role=radio][aria-checked=true]')?.textContent ?? ''")).includes(tab), 30000);
    await driver.executeAsyncScript("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));");
    heights.push(await driver.executeScript("return document.querySelector('dialog[open]').getBoundingClientRect().height"));
    await shot(driver, `assistant-${tab.replace(/\s/g, "-").toLowerCase()}`);
  }
  check(new Set(heights).size === 1, `switching tabs keeps the dialog's height (${heights.join()})`);
  await callBridge(driver, "set_mcp_access", { access: "read_and_add" });
  await driver.wait(async () => (await statusLine()).includes(english.assistant.statusAdd), 30000).then(
    () => check(true, "access switched while the dialog is open shows in its status line"),
    () => check(false, "the dialog's status line follows mcp-status"),
  );
  await press(driver, "dialog[open] .nt-dialog-head button");

  // ---- Feedback, refused ---------------------------------------------------------------------
  await press(driver, '[data-row="feedback"] button');
  const message = await driver.wait(until.elementLocated(By.css("dialog[open] textarea")), 30000);
  const typed = "<b>Bold?</b> \u202Eright-to-left\u202C and a snippet: {{count}}";
  await message.sendKeys(typed);
  await shot(driver, "feedback-form");
  await press(driver, "dialog[open] button[type=submit]");
  await driver.wait(async () => ((await textOf(driver, "dialog[open] .nt-dialog-footer")) ?? "").includes(english.feedback.copy), 60000);
  check(true, "a refused message offers “Copy text” and “Try again”");
  check((await driver.executeScript("return document.querySelector('dialog[open] textarea').value")) === typed, "and keeps the text, drawn as it was typed");
  check((await driver.executeScript("return document.querySelectorAll('dialog[open] b').length")) === 0, "markup in the message stays text");
  await shot(driver, "feedback-refused");
  await press(driver, "dialog[open] .nt-dialog-head button");
  // The draft outlives the dialog.
  await press(driver, '[data-row="feedback"] button');
  await driver.wait(until.elementLocated(By.css("dialog[open] textarea")), 30000);
  check((await driver.executeScript("return document.querySelector('dialog[open] textarea').value")) === typed, "reopened, the dialog shows the same text");
  await press(driver, "dialog[open] .nt-dialog-head button");

  // ---- Sign-in ------------------------------------------------------------------------------------
  await driver.wait(async () => (await driver.executeScript("return !!document.querySelector('[data-row=account] button')")) === true, 30000).catch(() => {});
  if (await driver.executeScript("return !!document.querySelector('[data-row=account] button')")) {
    await press(driver, "[data-row=account] button", english.account.signIn);
    const email = await driver.wait(until.elementLocated(By.css("dialog[open] input[type=email]")), 30000);
    await email.sendKeys("ann@example.com");
    await shot(driver, "sign-in-email");
    await press(driver, "dialog[open] button[type=submit]", english.signIn.sendCode);
    await driver.wait(async () => (await driver.executeScript("return !!document.querySelector('dialog[open] [role=alert]')")) === true, 60000);
    check(true, "without an account service the sign-in says why");
    await shot(driver, "sign-in-refused");
    await press(driver, "dialog[open] .nt-dialog-head button");
  } else check(false, "the account row offers “Sign in…”");

  // ---- Bucket form and restore from an archive: their first steps ---------------------------
  await press(driver, ".nt-backup-places-head button");
  await press(driver, "[role=menuitem]", english.backupPlaces.folder.addBucket);
  const endpoint = await driver.wait(until.elementLocated(By.css("dialog[open] input[type=url]")), 30000);
  await endpoint.sendKeys("http://192.0.2.1:9000/");
  await driver.wait(async () => ((await textOf(driver, "dialog[open]")) ?? "").includes(english.bucket.httpWarning), 30000).catch(() => undefined);
  check(((await textOf(driver, "dialog[open]")) ?? "").includes(english.bucket.httpWarning), "a plain-http endpoint shows the warning");
  await shot(driver, "bucket-form");
  await press(driver, "dialog[open] button", english.common.cancel);
  await press(driver, '[data-row="restore"] button');
  await driver.wait(until.elementLocated(By.css("dialog[open] .nt-dialog-footer")), 30000);
  await shot(driver, "restore-backup");
  await press(driver, "dialog[open] button", english.archive.open);
  await driver.wait(async () => ((await textOf(driver, "dialog[open]")) ?? "").includes(english.archive.givenLead), 30000);
  check(true, "the restore-backup dialog leads to the archive dialog, which asks for a bucket");
  await shot(driver, "restore-archive-source");
  await press(driver, "dialog[open] button", english.archive.back);
  await driver.wait(async () => ((await textOf(driver, "dialog[open]")) ?? "").includes(english.backup.lead), 30000);
  await press(driver, "dialog[open] .nt-dialog-head button");

  // ---- Dark -----------------------------------------------------------------------------------------
  await press(driver, '[data-row="theme"] [role=radio]', english.settings.themeDark);
  await driver.wait(async () => (await driver.executeScript("return document.documentElement.dataset.theme")) === "dark", 30000);
  await settingsShots(driver, "dark");

  // ---- Started again ---------------------------------------------------------------------------
  // Quit as the page's Quit does; the session ends with the program, which must be gone before
  // the next launch, or that launch would only hand over to it.
  await callBridge(driver, "quit_app").catch(() => undefined);
  await driver.quit().catch(() => undefined);
  driver = undefined;
  check(await waitForWindowEnd(program, env), "the program ends after Quit");
  driver = await reopenWindow(webdriver, program);
  await openSettings(driver);
  await driver.wait(async () => enabled(driver, "tray"), 30000);
  const again = (await callBridge(driver, "get_app_settings")).ok;
  check((await checked(driver, "tray")) === again.close_to_tray && again.close_to_tray === after.close_to_tray, "started again, the tray switch is as it was left");
  check((await checked(driver, "markRead")) === after.reading_mark_at_end && (await checked(driver, "saveOffline")) === after.reading_save_offline, "and the reading switches");
  check((await textOf(driver, '[data-row="feedsCheck"] [aria-checked="true"]')) === "12 hr", "and the feeds interval");
  check((await driver.executeScript("return document.documentElement.dataset.theme")) === "dark", "and the theme");
} catch (error) {
  failedWith(error);
} finally {
  if (driver) await driver.quit().catch(() => {});
  webdriver.process.kill();
}
exitWithTally();
