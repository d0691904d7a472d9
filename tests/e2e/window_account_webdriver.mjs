// Sign-in and account deletion in the real window, through WebKitWebDriver, against the account
// service stand-in over HTTPS on 127.0.0.1 (a testing build takes its address, key and CA):
// signed in with the mailed code, then deletion after an old sign-in asks a fresh code
// (`fresh_sign_in`), an answer that is lost leads to "Check again", which finds the account
// still there, and the deletion goes through. A stand-in error that quotes the code shows only
// its own words. Screenshots of each step go to SHOT_FOLDER.
//
//   node window_account_webdriver.mjs /path/to/noraltac WORK_FOLDER SHOT_FOLDER
// Runs inside a virtual screen and a session bus of its own (see window_account_webdriver.sh).

import { mkdirSync } from "node:fs";
import path from "node:path";
import { certificates, startService } from "./account_stand_in.mjs";
import { waitIn } from "./screen_steps.mjs";
import { english, stopChildren } from "./testhost_support.mjs";
import { By, check, exitWithTally, failedWith, openWindow, saveShot, startWebDriver, waitUntil, webdriverSteps, windowEnvironment } from "./webdriver_support.mjs";

const [programArg, work, shotFolder] = process.argv.slice(2);
const program = path.resolve(programArg);
mkdirSync(shotFolder, { recursive: true });
const env = windowEnvironment(work);
env.NORALTAC_PIPE = `nt-account-${process.pid}.sock`;
const ANN = "ann@example.com";
const KEY = "pk_test_noralt_" + "Tq7mKx2PzHd9wNc4VbL8sQ_3Gj6YhRa";
const certs = certificates(path.join(work, "tls"));
const service = await startService(work, certs, KEY, ANN);

const webdriver = await startWebDriver(env);
let driver;
try {
  driver = await openWindow(webdriver, program, ["--account-service", service.url, "--account-key", KEY, "--account-ca", certs.ca]);
  const steps = webdriverSteps(driver, shotFolder);
  await waitIn(steps, "[data-loaded]", true, "the library", 60000);
  const { text, count } = steps;
  const until = waitUntil;
  // Typed through the driver, as a person types.
  const type = async (selector, words) => {
    await waitIn(steps, selector);
    const field = await driver.findElement(By.css(selector));
    await field.clear();
    await field.sendKeys(words);
  };
  const press = async (selector, words) => {
    await until(`${selector} “${words}” enabled`, () => steps.run(([s, w]) => [...document.querySelectorAll(s)].some((b) => b.textContent.includes(w) && !b.disabled), [selector, words]));
    await steps.run(([s, w]) => [...document.querySelectorAll(s)].find((b) => b.textContent.includes(w) && !b.disabled).scrollIntoView({ block: "center" }), [selector, words]);
    // Pressed through the page: the dialog's steps slide, and a click at coordinates taken
    // a moment before can land beside the button.
    await steps.run(([s, w]) => [...document.querySelectorAll(s)].find((b) => b.textContent.includes(w) && !b.disabled).click(), [selector, words]);
  };
  const step = (name) => waitIn(steps, `dialog[open] [data-step=${name}]`, true, `the ${name} step`, 60000);

  await steps.run(() => window.__ntLibrary.app.openSettings());
  await waitIn(steps, ".nt-settings");
  await steps.run(() => {
    const toggle = document.querySelector(".nt-settings-group[data-group=backups] .nt-settings-toggle");
    if (toggle && toggle.getAttribute("aria-expanded") !== "true") toggle.click();
  });
  const signIn = async () => {
    await press("[data-row=account] button", english.account.signIn);
    await type("dialog[open] input[type=email]", ANN);
    const mailed = service.codes().length;
    await press("dialog[open] button", english.signIn.sendCode);
    await until("a code mailed", async () => service.codes().length > mailed);
    const code = service.codes().at(-1);
    // Into the code step once it shows: its field is there, hidden, from the start.
    await type("dialog[open] .nt-steps > :not([data-inactive]) #nt-code", `${code.slice(0, 3)} ${code.slice(3)}`);
    await press("dialog[open] button", english.signIn.signIn);
    await until("signed in", async () => (await count("dialog[open]")) === 0 && (await text("[data-row=account]")).includes(english.deleteAccount.open));
  };
  await signIn();
  check((await text("[data-row=account]")).toLowerCase().includes(ANN), "WebKit: signed in with the mailed code typed in two groups, the settings show the address");
  await steps.shot("webkit-settings-signed-in");

  // An old sign-in: a fresh code first.
  await service.control("clock", { advance: 900 });
  await press("[data-row=account] button", english.deleteAccount.open);
  await step("about");
  await steps.shot("webkit-delete-about");
  const before = service.codes().length;
  await press("dialog[open] button", english.deleteAccount.continue);
  await step("code");
  check(service.codes().length === before + 1, "WebKit: an old sign-in asks for a fresh code before deleting");
  await steps.shot("webkit-delete-code");
  const code = service.codes().at(-1);
  await type("dialog[open] #nt-code", code);
  await press("dialog[open] button", english.deleteAccount.continue);
  await step("confirm");
  await steps.shot("webkit-delete-confirm");

  // The answer is lost once; "Check again" finds the account still there.
  await service.rule({ path: "/functions/v1/billing", body_has: { action: "delete_account" }, times: 1, status: 500, body: { error: `mystery ${code}` } });
  await press("dialog[open] button", english.deleteAccount.delete);
  await step("unknown");
  check((await text("dialog[open]")).includes(english.deleteAccount.unknownText), "WebKit: a lost answer leads to “We couldn’t confirm the deletion”");
  check(!(await text("dialog[open]")).includes(code), "WebKit: the stand-in's error quoting the code shows only its own words");
  await steps.shot("webkit-delete-unknown");
  await press("dialog[open] button", english.deleteAccount.checkAgain);
  await step("confirm");
  check((await text("dialog[open]")).includes(english.deleteAccount.stillThere), "WebKit: “Check again” finds the account still there");
  await press("dialog[open] button", english.deleteAccount.delete);
  await step("deleted");
  check(true, "WebKit: the account is deleted");
  await steps.shot("webkit-delete-done");
  await press("dialog[open] button", english.common.done);
  await until("“Sign in…” again", async () => (await text("[data-row=account]")).includes(english.account.signIn));
  check(true, "WebKit: the settings offer “Sign in…” again");
  const storage = await steps.run(() => JSON.stringify({ ...localStorage }));
  check(!service.codes().some((mailed) => storage.includes(mailed)), "WebKit: no mailed code is in a preference");
} catch (error) {
  failedWith(error);
  if (driver) await saveShot(driver, path.join(shotFolder, "webkit-account-failed.png")).catch(() => {});
} finally {
  if (driver) await driver.quit().catch(() => {});
  webdriver.process.kill();
  stopChildren();
}
exitWithTally();
