// The update row and dialog in the real window, through WebKitWebDriver. The window is a
// testing build started with a test feed on 127.0.0.1 (its own CA and minisign key) and an
// AppImage to replace, so nothing leaves the machine and nothing checks on its own. The offer
// and its notes (markup and bidi drawn as text), a foreign signature and a dropped download
// with their texts and "Try again", the two failures of a package installer's install (their
// records sent as the native side's event), then the download with its percentage in the
// dialog and the row (the dialog closed and opened again) and the install. Screenshots go to
// SHOT_FOLDER.
//
//   node window_update_webdriver.mjs /path/to/noraltac WORK_FOLDER SHOT_FOLDER
// Runs inside a virtual screen and a session bus of its own (see window_update_webdriver.sh).

import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { english } from "./testhost_support.mjs";
import { waitIn } from "./screen_steps.mjs";
import { startUpdateSite, VERSION } from "./update_site.mjs";
import { callBridge, check, exitWithTally, failedWith, openWindow, startWebDriver, waitUntil, webdriverSteps, windowEnvironment } from "./webdriver_support.mjs";

const [programArg, work, shotFolder] = process.argv.slice(2);
const program = path.resolve(programArg);
mkdirSync(shotFolder, { recursive: true });
const env = windowEnvironment(work);
// A capture socket of its own: another window on this machine keeps the shared one.
env.NORALTAC_PIPE = `nt-update-${process.pid}.sock`;
const siteFolder = path.join(work, "site");
mkdirSync(siteFolder, { recursive: true });
const site = await startUpdateSite(siteFolder, "127.0.0.1", [0, "127.0.0.1"]);
const appImage = path.join(work, "Noral.AppImage");
writeFileSync(appImage, "the running copy");
env.APPIMAGE = appImage;

const webdriver = await startWebDriver(env);
let driver;
try {
  driver = await openWindow(webdriver, program, ["--update-source", site.feed, "--update-key", site.key, "--update-ca", site.ca]);
  const steps = webdriverSteps(driver, shotFolder);
  await waitIn(steps, "[data-loaded]", true, "the library", 60000);
  const { text, count } = steps;
  const until = waitUntil;
  const dialog = () => text("dialog[open]");
  check((await count(".nt-update-row")) === 0, "WebKit: no update row before an update is known");
  const answer = (await callBridge(driver, "check_for_updates"))?.ok;
  check(answer?.state === "available" && answer?.version === VERSION, `WebKit: the check finds ${VERSION} (${JSON.stringify(answer).slice(0, 120)})`);
  await until("WebKit: the update row", async () => (await count(".nt-update-row")) === 1);
  check((await text(".nt-update-row")).includes(english.update.title) && (await text(".nt-update-row")).includes(VERSION), "WebKit: the row says “Update available” with the version");
  await steps.shot("webkit-update-row-available");
  await steps.click(".nt-update-row");
  await waitIn(steps, "dialog[open] .nt-update-notes li");
  check((await dialog()).includes(`Noral Tac ${VERSION} is available`), "WebKit: the dialog's title");
  const notes = await steps.run(() => ({ items: [...document.querySelectorAll("dialog[open] .nt-update-notes li")].map((li) => li.textContent), images: document.querySelectorAll("dialog[open] img[src=x]").length, pwned: window.__pwned ?? null }));
  check(notes.items.some((item) => item.includes("<img src=x")) && notes.images === 0 && notes.pwned === null, `WebKit: the notes are drawn as text (${JSON.stringify(notes.items).slice(0, 120)})`);
  check(!notes.items.some((item) => /[\u202a-\u202e\u2066-\u2069]/.test(item)), "WebKit: the notes lose their bidi controls");
  await steps.shot("webkit-update-dialog-available");

  // A foreign signature, then a dropped download: each with its text and "Try again".
  site.signature = site.badSignature;
  site.slow = false;
  await steps.clickText("dialog[open] button", english.update.update);
  await until("WebKit: the signature failure", async () => (await dialog()).includes(english.update.problem.bad_signature));
  check((await dialog()).includes(english.update.failedTitle), "WebKit: a foreign signature: “Couldn’t update” and its sentence");
  check((await text(".nt-update-row")).includes(english.update.retry), "WebKit: the row says “Retry”");
  check(readFileSync(appImage, "utf8") === "the running copy", "WebKit: nothing was installed");
  await steps.shot("webkit-update-failed-signature");
  site.signature = site.goodSignature;
  site.drop = true;
  await steps.clickText("dialog[open] button", english.common.retry);
  const noConnection = english.update.problem.no_connection.replace("{{host}}", "noraltac.app");
  await until("WebKit: the connection failure", async () => (await dialog()).includes(noConnection));
  check(true, "WebKit: a dropped download: the no-connection sentence");
  await steps.shot("webkit-update-failed-connection");

  // The two failures of an install through the system's package installer, which this build
  // never runs: the native side's failed record with each of their problems, brought as its
  // event brings a record. Each has its sentence and "Try again"; install_failed also the
  // download page to get the package by hand.
  const failed = (await callBridge(driver, "get_update_status"))?.ok;
  check(failed?.state === "failed" && failed?.version === VERSION, `WebKit: the native side's failed record (${JSON.stringify(failed)})`);
  for (const [problem, links] of [["password_cancelled", ""], ["install_failed", "noraltac.app/download"]]) {
    await steps.run((status) => window.__NORAL_EVENT__("update-status", status), { ...failed, problem });
    await until(`WebKit: the ${problem} sentence`, async () => (await dialog()).includes(english.update.problem[problem]));
    const shown = await steps.run(() => ({
      links: [...document.querySelectorAll("dialog[open] .nt-update-warning button")].map((b) => b.textContent).join(),
      buttons: [...document.querySelectorAll("dialog[open] button")].map((b) => b.textContent),
    }));
    check((await dialog()).includes(english.update.failedTitle) && shown.buttons.includes(english.common.retry), `WebKit: ${problem}: “${english.update.failedTitle}” with “${english.common.retry}” (${shown.buttons.join(", ")})`);
    check(shown.links === links, `WebKit: ${problem}: the download page ${links ? "is offered" : "is not offered"} (${shown.links})`);
    check((await text(".nt-update-row")).includes(english.update.retry), `WebKit: ${problem}: the row says “Retry”`);
    await steps.shot(`webkit-update-failed-${problem}`);
  }

  // The download, held halfway; the dialog closed and opened again; then the install.
  site.drop = false;
  site.slow = true;
  const release = site.hold();
  await steps.clickText("dialog[open] button", english.common.retry);
  await until("WebKit: the download in the dialog", async () => /\d+%/.test(await text("dialog[open] .nt-update-size")));
  check((await dialog()).includes(`Downloading Noral Tac ${VERSION}`), "WebKit: the dialog shows the download with its percentage");
  await steps.shot("webkit-update-dialog-downloading");
  await steps.clickText("dialog[open] button", english.update.hide);
  await until("WebKit: the dialog closed", async () => (await count("dialog[open]")) === 0);
  await until("WebKit: the percentage in the row", async () => /\d+%/.test(await text(".nt-update-row")));
  check((await text(".nt-update-row")).includes(english.update.downloading), "WebKit: the row goes on showing the download");
  await steps.shot("webkit-update-row-downloading");
  await steps.click(".nt-update-row");
  await waitIn(steps, "dialog[open]");
  check((await dialog()).includes(`Downloading Noral Tac ${VERSION}`), "WebKit: opened again, the dialog shows the download going on");
  release();
  await until("WebKit: installing", async () => (await dialog()).includes(`Installing Noral Tac ${VERSION}`));
  check((await text(".nt-update-row")).includes(english.update.restarting), "WebKit: the row says “Restarting to update…”");
  await until("WebKit: the AppImage replaced", async () => readFileSync(appImage).equals(site.packageBytes), 30000);
  check(readFileSync(appImage).equals(site.packageBytes), "WebKit: the install replaced the AppImage with the signed package");
  await steps.shot("webkit-update-dialog-installing");
} catch (error) {
  failedWith(error);
} finally {
  if (driver) await driver.quit().catch(() => {});
  webdriver.process.kill();
  site.close();
}
exitWithTally();
