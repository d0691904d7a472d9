// Backup places in the real window, through WebKitWebDriver: a folder added through the real
// folder chooser (answered with xdotool, as a person types a path), its path with markup and a
// an ampersand drawn as text, the same folder again refused ("This folder is in the list
// already."), the folder gone ("Can't reach"), and stopped; then buckets on npm's s3rver on
// 127.0.0.1: one without encryption, one with, and one that already holds a key, where a wrong
// passphrase is marked; the secret sits in a password field. Screenshots go to SHOT_FOLDER.
//
//   node window_backups_webdriver.mjs /path/to/noraltac WORK_FOLDER SHOT_FOLDER /path/to/s3rver.js [PART]
// Runs inside a virtual screen and a session bus of its own (see window_backups_webdriver.sh).

import { spawnSync } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import path from "node:path";
import { startS3rver } from "./s3rver_support.mjs";
import { waitIn } from "./screen_steps.mjs";
import { english, stopChildren } from "./testhost_support.mjs";
import { By, callBridge, check, exitWithTally, failedWith, openWindow, sleep, startWebDriver, waitUntil, webdriverSteps, windowEnvironment } from "./webdriver_support.mjs";

// PART: "folders" or "buckets"; both when none is named.
const [programArg, work, shotFolder, s3rverJs, part = "all"] = process.argv.slice(2);
const program = path.resolve(programArg);
mkdirSync(shotFolder, { recursive: true });
const env = windowEnvironment(work);
env.NORALTAC_PIPE = `nt-backups-${process.pid}.sock`;
const SECRET = "S3RVER";
const PASSPHRASE = "tide-lantern-orbit-42";

function xdotool(...args) {
  return spawnSync("xdotool", args, { env, encoding: "utf8", timeout: 20000 }).stdout.trim();
}

// The folder chooser the window shows, answered by typing the path into its location field.
async function chooseFolder(folder) {
  let window = "";
  for (let i = 0; i < 200 && !window; i++) {
    window = xdotool("search", "--onlyvisible", "--name", `^${english.backupPlaces.folder.pickerTitle}$`).split("\n")[0];
    if (!window) await sleep(150);
  }
  if (!window) throw new Error("the folder chooser did not show");
  const grab = (name) => process.env.NT_CHOOSER_SHOTS && spawnSync("import", ["-window", "root", path.join(process.env.NT_CHOOSER_SHOTS, `${name}.png`)], { env });
  grab("chooser-shown");
  xdotool("windowactivate", "--sync", window);
  // Away from "Recent", where a typed path only completes, to the home folder.
  xdotool("key", "alt+Home");
  await sleep(500);
  xdotool("key", "ctrl+l");
  await sleep(300);
  xdotool("type", "--delay", "5", folder);
  await sleep(300);
  grab("chooser-typed");
  xdotool("key", "Return");
  // In a folder chooser the first Return may only open the folder typed; the second picks it.
  for (let i = 0; i < 40; i++) {
    await sleep(150);
    if (!xdotool("search", "--onlyvisible", "--name", `^${english.backupPlaces.folder.pickerTitle}$`)) return;
  }
  grab("chooser-after-return");
  xdotool("key", "Return");
  await waitUntil("the folder chooser to close", () => !xdotool("search", "--onlyvisible", "--name", `^${english.backupPlaces.folder.pickerTitle}$`), 60000);
}

const webdriver = await startWebDriver(env);
let driver;
try {
  driver = await openWindow(webdriver, program);
  const steps = webdriverSteps(driver, shotFolder);
  await waitIn(steps, "[data-loaded]", true, "the library", 60000);
  const { text, count } = steps;
  const until = waitUntil;
  const press = async (selector, words) => {
    await until(`${selector} “${words}” enabled`, () => steps.run(([s, w]) => [...document.querySelectorAll(s)].some((b) => (w === null || b.textContent.includes(w) || b.getAttribute("aria-label") === w) && !b.disabled), [selector, words]));
    await steps.run(([s, w]) => [...document.querySelectorAll(s)].find((b) => (w === null || b.textContent.includes(w) || b.getAttribute("aria-label") === w) && !b.disabled).scrollIntoView({ block: "center" }), [selector, words]);
    await steps.run(([s, w]) => [...document.querySelectorAll(s)].find((b) => (w === null || b.textContent.includes(w) || b.getAttribute("aria-label") === w) && !b.disabled).click(), [selector, words]);
  };
  const typeInto = async (label, words) => {
    const id = await steps.run((l) => [...document.querySelectorAll("dialog[open] label")].find((e) => e.textContent.trim() === l)?.htmlFor ?? null, label);
    if (!id) throw new Error(`no field labelled ${label}`);
    const field = await driver.findElement(By.id(id));
    await field.clear();
    await field.sendKeys(words);
    return field;
  };
  const toast = () => text(".nt-toast");

  await steps.run(() => window.__ntLibrary.app.openSettings());
  await waitIn(steps, ".nt-settings");
  await steps.run(() => {
    const toggle = document.querySelector(".nt-settings-group[data-group=backups] .nt-settings-toggle");
    if (toggle && toggle.getAttribute("aria-expanded") !== "true") toggle.click();
  });
  await waitIn(steps, ".nt-backup-places-empty");
  check((await text(".nt-backup-places-empty")) === english.backupPlaces.folder.empty, "WebKit: “Nothing added yet”");

  if (part === "all" || part === "folders") {
    // ---- A folder through the real chooser --------------------------------------------------------
    // Markup in the name; xdotool cannot type a bidi control, which the browser test covers.
    const chosen = path.join(work, "usb <b>drive</b> & co");
    mkdirSync(chosen, { recursive: true });
    const addFolder = async () => {
      await press(".nt-backup-places-head button", null);
      await press("[role=menuitem]", english.backupPlaces.folder.addFolder);
      await chooseFolder(chosen);
    };
    await addFolder();
    await until("the folder listed", async () => (await count(".nt-backup-place[data-place=folder]")) === 1);
    check((await text(".nt-backup-place[data-place=folder] .nt-backup-place-path")) === chosen && (await count(".nt-backup-places-list b")) === 0, "WebKit: the folder chosen in the real chooser is listed, its path with markup drawn as text");
    await steps.shot("webkit-backups-folder");
    await addFolder();
    await until("the folder refused", async () => (await toast()).includes(english.errors.detail.backup_folder_taken));
    check((await count(".nt-backup-place[data-place=folder]")) === 1, "WebKit: a folder added twice: “This folder is in the list already.”, and it is listed once");
    await steps.shot("webkit-backups-folder-taken");
    await press(".nt-toast button", english.common.close).catch(() => undefined);
    rmSync(chosen, { recursive: true, force: true });
    await callBridge(driver, "back_up_now");
    await until("the folder unreachable", async () => (await text(".nt-backup-place[data-place=folder]")).startsWith("Can’t reach "));
    check((await count(`.nt-backup-place[data-place=folder] button[aria-label="${english.backupPlaces.folder.open}"]`)) === 0, "WebKit: a folder gone reads “Can’t reach” and has no open button");
    await steps.shot("webkit-backups-folder-unreachable");
    await press(`.nt-backup-place[data-place=folder] button`, english.backupPlaces.folder.stop);
    await waitIn(steps, ".nt-backup-places-empty");
    check(true, "WebKit: stopping the folder empties the list");
  }

  if (part === "all" || part === "buckets") {
    const s3Port = await startS3rver(s3rverJs, path.join(work, "s3"));
    // ---- Buckets on s3rver ---------------------------------------------------------------------------
    const openForm = async (prefix) => {
      await press(".nt-backup-places-head button", null);
      await press("[role=menuitem]", english.backupPlaces.folder.addBucket);
      await waitIn(steps, "dialog[open] input[type=url]");
      await typeInto(english.bucket.endpoint, `http://127.0.0.1:${s3Port}/`);
      await typeInto(english.bucket.bucket, "books");
      await typeInto(english.bucket.prefix, prefix);
      await typeInto(english.bucket.keyId, "S3RVER");
      const secret = await typeInto(english.bucket.secret, SECRET);
      check((await secret.getAttribute("type")) === "password", "WebKit: the secret is typed into a password field");
      await press("dialog[open] label", english.bucket.httpOk);
      await press("dialog[open] button", english.bucket.test);
      await until("the bucket tested", async () => (await text("dialog[open]")).includes(english.bucket.tested));
    };
    // A folder in the bucket named with markup and a bidi control: the place's address.
    const hostilePrefix = "plain <b>x</b> \u202Eexe";
    await openForm(hostilePrefix);
    await press("dialog[open] [role=switch]", english.bucket.encrypt);
    await until("the plain warning", async () => (await text("dialog[open]")).includes(english.bucket.plainWarning));
    await steps.shot("webkit-bucket-form-plain");
    await press("dialog[open] button", english.bucket.save);
    await until("the plain bucket listed", async () => (await count(".nt-backup-place[data-place=bucket]")) === 1);
    check((await count(".nt-backup-place[data-place=bucket] .nt-backup-place-lock")) === 0, "WebKit: a bucket without encryption is listed, with no lock mark");
    const address = await steps.run(() => {
      const shown = document.querySelector(".nt-backup-place[data-place=bucket] .nt-backup-place-path");
      return { text: shown.textContent, tag: shown.tagName, bold: document.querySelectorAll(".nt-backup-places-list b").length };
    });
    check(address.text.includes(`${hostilePrefix}/`) && address.tag === "BDI" && address.bold === 0, `WebKit: the bucket's address with markup and a bidi control is drawn as isolated text (${JSON.stringify(address)})`);
    await steps.shot("webkit-backups-bucket");

    // With encryption: two passphrase fields, and the archives are sealed.
    await openForm("sealed");
    await typeInto(english.bucket.passphrase, PASSPHRASE);
    await typeInto(english.bucket.passphraseAgain, PASSPHRASE);
    await steps.shot("webkit-bucket-form-sealed");
    await press("dialog[open] button", english.bucket.save);
    await until("the sealed bucket listed", async () => (await count(".nt-backup-place[data-place=bucket] .nt-backup-place-lock")) === 1);
    check(true, "WebKit: a bucket with encryption is listed with its lock mark");
    await callBridge(driver, "remove_backup_folder", { id: ((await callBridge(driver, "get_backup_folders")).ok ?? []).find((p) => p.sealed).id });
    await until("the sealed bucket stopped", async () => (await count(".nt-backup-place[data-place=bucket]")) === 1);

    // A bucket that already holds a key: one passphrase field, and a wrong one is marked.
    const shared = { endpoint: `http://127.0.0.1:${s3Port}`, region: "auto", bucket: "books", prefix: "shared/", path_style: true, key_id: "S3RVER", plain_http_ok: true };
    const made = await callBridge(driver, "add_backup_bucket", { settings: shared, secret: SECRET, passphrase: PASSPHRASE });
    check(made.ok !== undefined, `the bucket with its key is made (${JSON.stringify(made).slice(0, 160)})`);
    const places = (await callBridge(driver, "get_backup_folders")).ok ?? [];
    for (const place of places.filter((p) => p.kind === "bucket" && p.sealed)) await callBridge(driver, "remove_backup_folder", { id: place.id });
    await until("one bucket listed again", async () => (await count(".nt-backup-place[data-place=bucket]")) === 1);
    await openForm("shared");
    check((await text("dialog[open]")).includes(english.bucket.existingKey), "WebKit: a bucket that already holds a key says so");
    check((await steps.run((l) => [...document.querySelectorAll("dialog[open] label")].some((e) => e.textContent.trim() === l), english.bucket.passphraseAgain)) === false, "WebKit: and asks one passphrase field");
    await typeInto(english.bucket.passphrase, "not the passphrase");
    await press("dialog[open] button", english.bucket.save);
    await until("the wrong passphrase marked", async () => (await text("dialog[open]")).includes(english.errors.detail.wrong_passphrase));
    check((await steps.run(() => document.querySelector("dialog[open] input[type=password][aria-invalid=true]") !== null)) === true, "WebKit: a wrong passphrase marks its field");
    await steps.shot("webkit-bucket-form-wrong-passphrase");
    await press("dialog[open] button", english.common.cancel);
  }
  const secrets = await steps.run(() => JSON.stringify({ ...localStorage }) + document.body.innerText);
  check(!secrets.includes(PASSPHRASE) && !secrets.includes("not the passphrase"), "WebKit: no passphrase is in a preference or the page's text");
} catch (error) {
  failedWith(error);
} finally {
  if (driver) await driver.quit().catch(() => {});
  webdriver.process.kill();
  stopChildren();
}
exitWithTally();
