// The settings page in Debian's chromium against noraltac-testhost, as a new user meets it on a
// fresh data folder: the groups folded but General, each opened and stored; the empty forms
// ("No backups yet", "Nothing added yet"); "Back up now" and "Rebuild" with their notices;
// every switch and choice is what its get command then answers, after a restart of the host
// too; backup folders added through the dialog queue, refused twice, unreachable and
// stopped; a bucket added against s3rver on 127.0.0.1 without and with encryption, a wrong
// passphrase marked, and its archive restored through the restore-backup dialog; "Clear feed
// cache" asks first; without noraltac-mcp beside the program the assistant dialog says so,
// and started again from a folder that has it, "Save for Claude Desktop…" saves the bundle
// through the dialog queue. Secrets typed into the page are looked for in local storage, the page's
// text, the console and the host's stderr. Screenshots go to SHOT_FOLDER.
//
//   node settings_chromium.mjs /path/to/noraltac-testhost SHOT_FOLDER /path/to/s3rver.js /path/to/noraltac-mcp

import { chmodSync, copyFileSync, linkSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { startS3rver } from "./s3rver_support.mjs";
import { check, english, fail, finishRun, ipc, launchChromium, openHostPage, startHost, waitFor, workFolder } from "./testhost_support.mjs";

const [hostProgram, shotFolder, s3rverJs, mcpProgram] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-settings-e2e-");
// The host's desktop files (autostart) and secrets stay inside the run: no session bus, so
// bucket secrets go to the owner-only file of the data folder.
process.env.XDG_CONFIG_HOME = path.join(work, "config");
process.env.XDG_RUNTIME_DIR = path.join(work, "run");
mkdirSync(process.env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
delete process.env.DBUS_SESSION_BUS_ADDRESS;

const SECRET = "S3RVER";
const PASSPHRASE = "tide-lantern-orbit-42";
const WRONG = "not the passphrase";
const fill = (text, values) => text.replace(/\{\{(\w+)(?:, number)?\}\}/g, (_, name) => String(values[name]));

async function queueDialogs(host, ...answers) {
  const response = await fetch(`${host.base}/test/dialogs`, { method: "POST", headers: { Authorization: `Bearer ${host.token}` }, body: JSON.stringify({ answers }) });
  check(response.status === 200, "the dialog answers are queued");
}

const group = (page, name) => page.locator(`.nt-settings-group[data-group="${name}"]`);
const row = (page, name) => page.locator(`[data-row="${name}"]`);
const toast = (page) => page.locator(".nt-toast");

async function openSettings(page) {
  await page.evaluate(() => window.__ntLibrary.app.openSettings());
  await page.locator(".nt-settings").waitFor();
}

async function waitForNotice(page, text, what) {
  await waitFor(what, async () => (await toast(page).allTextContents()).some((shown) => shown.includes(text)), 60000).then(
    () => check(true, what),
    () => check(false, `${what} (${text})`),
  );
}

async function switchState(page, name) {
  return (await row(page, name).locator('[role="switch"]').getAttribute("aria-checked")) === "true";
}

async function flip(page, name) {
  const control = row(page, name).locator('[role="switch"]');
  const before = await control.getAttribute("aria-checked");
  await control.click();
  await waitFor(`${name} flipped`, async () => (await control.getAttribute("aria-checked")) !== before && !(await control.isDisabled()));
}

// The page scrolls inside its own column: one picture per screenful, from the top down.
async function settingsShots(page, name) {
  const [height, view] = await page.evaluate(() => {
    const column = document.querySelector(".nt-settings-page");
    return [column.scrollHeight, column.clientHeight];
  });
  let part = 0;
  for (let top = 0; top < height; top += view - 40) {
    await page.evaluate((at) => (document.querySelector(".nt-settings-page").scrollTop = at), top);
    await page.waitForTimeout(150);
    await page.screenshot({ path: path.join(shotFolder, `chromium-settings-${name}-${++part}.png`) });
  }
  await page.evaluate(() => (document.querySelector(".nt-settings-page").scrollTop = 0));
}

async function everyGroupOpen(page) {
  for (const name of ["connections", "reading", "feeds", "backups", "storage", "support"]) {
    const toggle = group(page, name).locator(".nt-settings-toggle");
    if ((await toggle.getAttribute("aria-expanded")) !== "true") await toggle.click();
  }
}

const browser = await launchChromium();
const consoleLines = [];
let hostOut = "";
try {
  const dataDir = path.join(work, "library");
  mkdirSync(dataDir, { recursive: true });
  let host = await startHost(hostProgram, dataDir);
  let { context, page, problems } = await openHostPage(browser, host);
  page.on("console", (message) => consoleLines.push(message.text()));

  // ---- A new user's first look ---------------------------------------------------------------
  // The first automatic copy is made once the new library has been checked; it is taken away
  // again, so the page meets the backups folder empty.
  const firstSummary = await waitFor("the first automatic copy", async () => {
    const summary = await ipc(host, "get_data_summary");
    return summary.copies > 0 ? summary : null;
  }, 60000);
  for (const name of readdirSync(firstSummary.backups_folder)) rmSync(path.join(firstSummary.backups_folder, name), { force: true });
  await openSettings(page);
  check((await page.locator(".nt-settings-rows").count()) === 1, "only General is open at first");
  check((await group(page, "general").locator(".nt-settings-toggle").count()) === 0, "General has no toggle");
  for (const name of ["language", "theme", "autostart", "tray", "version", "quit"]) check((await row(page, name).count()) === 1, `General shows the ${name} row`);
  await settingsShots(page, "folded");
  await everyGroupOpen(page);
  check((await page.evaluate(() => localStorage.getItem("noraltac.settingsGroups"))) === "connections,reading,feeds,backups,storage,support", "the open groups are stored in order");
  const lastCopy = row(page, "lastCopy");
  const firstLook = await lastCopy.locator(".nt-settings-title").textContent();
  check(firstLook === english.settings.noCopies, `“No backups yet” before any copy (${firstLook})`);
  await page.locator(".nt-backup-places-empty").waitFor();
  check((await page.locator(".nt-backup-places-empty").textContent()) === english.backupPlaces.folder.empty, "“Nothing added yet” in the backup places");
  await settingsShots(page, "open-light");

  // ---- Back up now, Rebuild ------------------------------------------------------------------
  await lastCopy.locator("button", { hasText: english.settings.backUpNow }).click();
  await waitForNotice(page, english.settings.copyDone, "“Back up now” says “Backup created”");
  await waitFor("the last-copy row reads today", async () => (await lastCopy.locator(".nt-settings-title").textContent()).startsWith("Last backup today at "));
  check(/^Last backup today at \d\d:\d\d/.test(await lastCopy.locator(".nt-settings-title").textContent()), "the row shows the copy's time");
  const total = (await ipc(host, "get_counts")).total;
  await row(page, "index").locator("button").click();
  await waitForNotice(page, fill(total === 1 ? english.settings.rebuildDone_one : english.settings.rebuildDone_other, { count: total }), `“Rebuild” says “Search index rebuilt: ${total} bookmarks”`);

  // ---- Each row's change is what its get command answers -------------------------------------
  const settingsNow = () => ipc(host, "get_app_settings");
  check((await settingsNow()).close_to_tray === (await switchState(page, "tray")), "the tray switch shows close_to_tray");
  await flip(page, "tray");
  await flip(page, "markRead");
  await flip(page, "saveOffline");
  await flip(page, "autostart");
  await row(page, "feedsCheck").locator('[role="radio"]', { hasText: "3 hr" }).click();
  await waitFor("the feeds interval is stored", async () => (await settingsNow()).feeds_refresh_minutes === 180);
  await row(page, "theme").locator('[role="radio"]', { hasText: english.settings.themeDark }).click();
  await row(page, "openLinks").locator('[role="radio"]', { hasText: english.settings.openLinksReader }).click();
  await flip(page, "mcp");
  await row(page, "mcpMode").locator('[role="radio"]', { hasText: english.assistants.readAndAdd }).click();
  await waitFor("the assistants may read and add", async () => (await ipc(host, "get_mcp_status")).access === "read_and_add");
  const stored = await settingsNow();
  const wanted = { tray: !stored.close_to_tray, markRead: !stored.reading_mark_at_end, saveOffline: !stored.reading_save_offline };
  check(stored.close_to_tray === false && stored.reading_mark_at_end === false && stored.reading_save_offline === true && stored.feeds_refresh_minutes === 180, `get_app_settings answers every change (${JSON.stringify(stored)})`);
  check((await ipc(host, "get_autostart")) === true, "get_autostart answers the switch");
  check((await page.evaluate(() => document.documentElement.dataset.theme)) === "dark", "the window is dark");
  void wanted;
  await settingsShots(page, "open-dark");

  // ---- Assistant setup: the access switched while it is open; saving the bundle ----------------
  await row(page, "mcpConnect").locator("button").click();
  const assistant = page.locator("dialog[open]");
  await assistant.locator(".nt-connect-status").waitFor();
  check((await assistant.locator(".nt-connect-status").textContent()).includes(english.assistant.statusAdd), "the assistant dialog says read and add");
  await ipc(host, "set_mcp_access", { access: "read" });
  await waitFor("the dialog follows mcp-status", async () => (await assistant.locator(".nt-connect-status").textContent()).includes(english.assistant.statusRead)).then(
    () => check(true, "access switched while the dialog is open shows in its status line"),
    () => check(false, "the assistant dialog follows mcp-status"),
  );
  // The host runs from the build folder, with no noraltac-mcp beside it.
  const setup = await ipc(host, "get_mcp_setup");
  const saveButton = assistant.locator("button", { hasText: english.assistant.installButton });
  check(setup.installed === false, "the host from the build folder has no noraltac-mcp beside it");
  check((await assistant.locator("[role=alert]").textContent()) === english.errors.detail.server_missing, "without noraltac-mcp the dialog says it is missing");
  check(await saveButton.isDisabled(), "and the save button is disabled");
  await page.screenshot({ path: path.join(shotFolder, "chromium-assistant-dialog.png") });
  await assistant.locator(".nt-dialog-head button").click();
  await row(page, "mcpMode").locator('[role="radio"]', { hasText: english.assistants.readAndAdd }).click();
  await waitFor("the assistants may read and add again", async () => (await ipc(host, "get_mcp_status")).access === "read_and_add");

  // ---- Connect browser: the tabs of Linux -----------------------------------------------------
  await row(page, "capture").locator("button").click();
  const connect = page.locator("dialog[open]");
  await connect.locator(".nt-connect-tab").first().waitFor();
  check((await connect.locator("[role=radiogroup] [role=radio]").allTextContents()).join() === "Chrome,Edge,Chromium,Firefox", "the connect dialog offers the Linux browsers");
  await connect.locator("[role=radio]", { hasText: "Firefox" }).click();
  check((await connect.locator("[data-browser=firefox]").textContent()).includes(english.connect.snapFirefox), "the Firefox tab warns of the Snap");
  await page.screenshot({ path: path.join(shotFolder, "chromium-connect-firefox.png") });
  await connect.locator(".nt-dialog-head button").click();

  // ---- Clear feed cache asks first ------------------------------------------------------------
  await row(page, "feedCache").locator("button").click();
  const confirm = page.locator("dialog[open]");
  await confirm.waitFor();
  check((await confirm.textContent()).includes(english.feeds.settings.clearTitle), "“Clear feed cache” asks first");
  await page.screenshot({ path: path.join(shotFolder, "chromium-settings-clear-cache.png") });
  await confirm.locator("button", { hasText: english.common.keep }).click();

  // ---- Backup folders -----------------------------------------------------------------------
  const chosen = path.join(work, "usb <b>drive</b> \u202Egnp.exe");
  mkdirSync(chosen, { recursive: true });
  const addFolder = async () => {
    await queueDialogs(host, { path: chosen });
    await page.locator(".nt-backup-places-head button").click();
    await page.locator('[role="menuitem"]', { hasText: english.backupPlaces.folder.addFolder }).click();
  };
  await addFolder();
  const placeRow = page.locator(".nt-backup-place[data-place=folder]");
  await placeRow.first().waitFor({ timeout: 60000 });
  check((await placeRow.locator(".nt-backup-place-path").textContent()) === chosen, "the folder's path is drawn as text, markup and bidi control and all");
  await addFolder();
  await waitForNotice(page, english.errors.detail.backup_folder_taken, "a folder added twice: “This folder is in the list already.”");
  await page.screenshot({ path: path.join(shotFolder, "chromium-settings-folder-taken.png") });
  // An alert stays until closed.
  await toast(page).locator(`button[aria-label="${english.common.close}"]`).click();
  check((await placeRow.count()) === 1, "and it is listed once");
  await waitFor("the first copy to the folder", async () => (await placeRow.textContent()).includes("last copy today"), 60000).catch(() => check(false, "the folder row shows its copy"));
  rmSync(chosen, { recursive: true, force: true });
  await ipc(host, "back_up_now");
  await waitFor("the folder is unreachable", async () => (await placeRow.textContent()).startsWith("Can’t reach "), 60000).then(
    () => check(true, "an unreachable folder reads “Can’t reach” and its path"),
    () => check(false, "an unreachable folder reads “Can’t reach”"),
  );
  check((await placeRow.locator(`button[aria-label="${english.backupPlaces.folder.open}"]`).count()) === 0, "and has no open button");
  await page.screenshot({ path: path.join(shotFolder, "chromium-settings-folder-unreachable.png") });
  await placeRow.locator(`button[aria-label="${english.backupPlaces.folder.stop}"]`).click();
  await page.locator(".nt-backup-places-empty").waitFor();
  check(true, "stopping the folder empties the list");

  // ---- A bucket on s3rver -------------------------------------------------------------------
  const s3Port = await startS3rver(s3rverJs, path.join(work, "s3"));
  const openBucketForm = async () => {
    await page.locator(".nt-backup-places-head button").click();
    await page.locator('[role="menuitem"]', { hasText: english.backupPlaces.folder.addBucket }).click();
    const form = page.locator("dialog[open]");
    await form.locator("input").first().waitFor();
    return form;
  };
  const fillBucket = async (form, prefix) => {
    await form.getByLabel(english.bucket.endpoint).fill(`http://127.0.0.1:${s3Port}/`);
    await form.getByLabel(english.bucket.bucket, { exact: true }).fill("books");
    await form.getByLabel(english.bucket.prefix).fill(prefix);
    await form.getByLabel(english.bucket.keyId).fill("S3RVER");
    await form.getByLabel(english.bucket.secret).fill(SECRET);
    check((await form.getByLabel(english.bucket.secret).getAttribute("type")) === "password", "the secret is typed into a password field");
    check((await form.locator("button", { hasText: english.bucket.test }).isDisabled()) === true, "Test waits for the plain-http box");
    await form.getByLabel(english.bucket.httpOk).check();
  };
  const test = async (form) => {
    await form.locator("button", { hasText: english.bucket.test }).click();
    await waitFor("the bucket tested", async () => (await form.textContent()).includes(english.bucket.tested), 60000);
  };
  // Without encryption.
  let form = await openBucketForm();
  await fillBucket(form, "plain");
  await test(form);
  await form.getByRole("switch", { name: english.bucket.encrypt }).click();
  check((await form.textContent()).includes(english.bucket.plainWarning), "without encryption the warning shows");
  await page.screenshot({ path: path.join(shotFolder, "chromium-bucket-form-plain.png") });
  await form.locator("button", { hasText: english.bucket.save }).click();
  await page.locator(".nt-backup-place[data-place=bucket]").first().waitFor({ timeout: 60000 });
  check((await page.locator(".nt-backup-place[data-place=bucket] .nt-backup-place-lock").count()) === 0, "the plain bucket has no lock mark");
  // With encryption; the edit after the test asks for the test again.
  form = await openBucketForm();
  await fillBucket(form, "sealed");
  await test(form);
  await form.getByLabel(english.bucket.region).fill("auto ");
  check((await form.locator("button", { hasText: english.bucket.save }).isDisabled()) === true, "an edit after the test disables Save");
  await test(form);
  await form.getByLabel(english.bucket.passphrase, { exact: true }).fill("short");
  check((await form.textContent()).includes(fill(english.bucket.passphraseShort, { min: 8 })), "a short passphrase is marked");
  await form.getByLabel(english.bucket.passphrase, { exact: true }).fill(PASSPHRASE);
  await form.getByLabel(english.bucket.passphraseAgain).fill(PASSPHRASE + "x");
  check((await form.textContent()).includes(english.bucket.passphraseMismatch), "a second passphrase that differs is marked");
  await form.getByLabel(english.bucket.passphraseAgain).fill(PASSPHRASE);
  await page.screenshot({ path: path.join(shotFolder, "chromium-bucket-form-sealed.png") });
  await form.locator("button", { hasText: english.bucket.save }).click();
  await waitFor("the sealed bucket listed", async () => (await page.locator(".nt-backup-place[data-place=bucket] .nt-backup-place-lock").count()) === 1, 60000);
  check(true, "the sealed bucket shows its lock mark");

  // A key made by another computer: one passphrase field, a wrong one marked.
  const otherDir = path.join(work, "other");
  mkdirSync(otherDir, { recursive: true });
  const other = await startHost(hostProgram, otherDir);
  const shared = { endpoint: `http://127.0.0.1:${s3Port}`, region: "auto", bucket: "books", prefix: "shared/", path_style: true, key_id: "S3RVER", plain_http_ok: true };
  await ipc(other, "add_backup_bucket", { settings: shared, secret: SECRET, passphrase: PASSPHRASE });
  form = await openBucketForm();
  await fillBucket(form, "shared");
  await test(form);
  check((await form.textContent()).includes(english.bucket.existingKey), "a bucket with another computer's key says so");
  check((await form.getByLabel(english.bucket.passphraseAgain).count()) === 0, "and asks one passphrase field");
  await form.getByLabel(english.bucket.passphrase, { exact: true }).fill(WRONG);
  await form.locator("button", { hasText: english.bucket.save }).click();
  await waitFor("the wrong passphrase marked", async () => (await form.textContent()).includes(english.errors.detail.wrong_passphrase), 60000);
  check((await form.getByLabel(english.bucket.passphrase, { exact: true }).getAttribute("aria-invalid")) === "true", "a wrong passphrase marks its field");
  await page.screenshot({ path: path.join(shotFolder, "chromium-bucket-form-wrong-passphrase.png") });
  await form.locator("button", { hasText: english.common.cancel }).click();
  await waitFor("the bucket form closed", async () => (await page.locator("dialog[open]").count()) === 0);

  // ---- Restore the sealed archive ---------------------------------------------------------------
  const places = await ipc(host, "get_backup_folders");
  const sealed = places.find((place) => place.kind === "bucket" && place.sealed);
  await waitFor("the sealed bucket's first archive", async () => (await ipc(host, "list_archives", { bucket: { saved: sealed.id } })).length > 0, 120000);
  await row(page, "restore").locator("button").click();
  const restore = page.locator("dialog[open]");
  await restore.locator("button", { hasText: english.archive.open }).click();
  await restore.locator("button", { hasText: english.archive.find }).waitFor();
  await restore.locator(".nt-backup-row", { hasText: sealed.path }).locator("input").check();
  await page.screenshot({ path: path.join(shotFolder, "chromium-archive-source.png") });
  await restore.locator("button", { hasText: english.archive.find }).click();
  await restore.locator(".nt-backup-row", { hasText: english.archive.sealed }).first().waitFor({ timeout: 60000 });
  await page.screenshot({ path: path.join(shotFolder, "chromium-archive-list.png") });
  await restore.locator("button", { hasText: english.archive.run }).click();
  const passphraseField = restore.getByLabel(english.archive.passphrase);
  check(await passphraseField.evaluate((element) => element === document.activeElement), "the archive passphrase has the focus");
  check((await restore.locator("button", { hasText: english.backup.confirm }).isDisabled()) === true, "Restore waits for the passphrase");
  await passphraseField.fill(WRONG);
  await restore.locator("button", { hasText: english.backup.confirm }).click();
  await waitFor("the wrong archive passphrase marked", async () => (await restore.textContent()).includes(english.errors.detail.wrong_passphrase), 60000);
  check((await passphraseField.inputValue()) === "", "a refused passphrase is not kept in its field");
  await passphraseField.fill(PASSPHRASE);
  await page.screenshot({ path: path.join(shotFolder, "chromium-archive-confirm.png") });
  await restore.locator("button", { hasText: english.backup.confirm }).click();
  await restore.locator(".nt-backup-done").waitFor({ timeout: 120000 });
  check(/noraltac\.before-restore-/.test(await restore.textContent()), "the restored archive names the safety copy");
  await page.screenshot({ path: path.join(shotFolder, "chromium-archive-done.png") });
  await restore.locator("button", { hasText: english.import.done }).click();

  // ---- After a restart ----------------------------------------------------------------------------
  await context.close();
  hostOut += host.stderr();
  host.stop();
  // Started again as installed: the program with the assistant server beside it, where the
  // application looks for it.
  const installed = path.join(work, "installed");
  mkdirSync(installed, { recursive: true });
  for (const [from, name] of [[hostProgram, "noraltac-testhost"], [mcpProgram, "noraltac-mcp"]]) {
    try {
      linkSync(from, path.join(installed, name));
    } catch {
      copyFileSync(from, path.join(installed, name));
      chmodSync(path.join(installed, name), 0o755);
    }
  }
  host = await startHost(path.join(installed, "noraltac-testhost"), dataDir);
  ({ context, page, problems } = await openHostPage(browser, host));
  page.on("console", (message) => consoleLines.push(message.text()));

  // ---- "Save for Claude Desktop…" through the dialog queue --------------------------------------
  await openSettings(page);
  await everyGroupOpen(page);
  await waitFor("the assistants row", async () => (await row(page, "mcpConnect").count()) === 1);
  await row(page, "mcpConnect").locator("button").click();
  const assistantAgain = page.locator("dialog[open]");
  await assistantAgain.locator(".nt-connect-status").waitFor();
  const installedSetup = await ipc(host, "get_mcp_setup");
  check(installedSetup.installed === true && (installedSetup.json ?? "").includes(path.join(installed, "noraltac-mcp")), "installed, the setup names the noraltac-mcp beside the program");
  const bundle = path.join(work, "Noral Tac.mcpb");
  await queueDialogs(host, { path: bundle });
  const save = assistantAgain.locator("button", { hasText: english.assistant.installButton });
  await waitFor("the save button enabled", async () => !(await save.isDisabled()));
  await save.click();
  await waitFor("the bundle saved", async () => (await assistantAgain.textContent()).includes(fill(english.assistant.saved, { name: "Noral Tac.mcpb" })), 60000).then(
    () => check(true, "“Save for Claude Desktop…” saves through the dialog queue and names the file"),
    async () => check(false, `the bundle is saved (${(await assistantAgain.textContent()).slice(0, 200)})`),
  );
  const written = readFileSync(bundle);
  check(written.subarray(0, 4).equals(Buffer.from([0x50, 0x4b, 0x03, 0x04])) && written.includes(Buffer.from("server/noraltac-mcp")), "the saved bundle is a ZIP holding the server");
  await page.screenshot({ path: path.join(shotFolder, "chromium-assistant-saved.png") });
  await assistantAgain.locator(".nt-dialog-head button").click();
  // The stored theme and groups are the page's own; a fresh context has none.
  await openSettings(page);
  await everyGroupOpen(page);
  await waitFor("the settings loaded", async () => !(await row(page, "tray").locator('[role="switch"]').isDisabled()));
  const again = await ipc(host, "get_app_settings");
  check((await switchState(page, "tray")) === again.close_to_tray && again.close_to_tray === false, "after a restart the tray switch is still off");
  check((await switchState(page, "markRead")) === again.reading_mark_at_end && (await switchState(page, "saveOffline")) === again.reading_save_offline, "and the reading switches are as answered");
  await waitFor("autostart known", async () => !(await row(page, "autostart").locator('[role="switch"]').isDisabled()));
  check((await switchState(page, "autostart")) === true, "and autostart is on");
  check((await row(page, "feedsCheck").locator('[aria-checked="true"]').textContent()) === "3 hr", "and the feeds interval is 3 hours");
  await waitFor("the assistants row", async () => (await row(page, "mcpMode").count()) === 1);
  check((await row(page, "mcpMode").locator('[aria-checked="true"]').textContent()) === english.assistants.readAndAdd, "and the assistants may read and add");

  // ---- Secrets ------------------------------------------------------------------------------------
  const storage = await page.evaluate(() => JSON.stringify({ ...localStorage }));
  const text = await page.evaluate(() => document.body.innerText);
  hostOut += host.stderr() + other.stderr();
  for (const secret of [PASSPHRASE, WRONG]) {
    check(!storage.includes(secret), `“${secret}” is in no preference`);
    check(!text.includes(secret), `nor in the page's text`);
    check(!consoleLines.some((line) => line.includes(secret)), "nor in a console line");
    check(!hostOut.includes(secret), "nor on the host's stderr");
  }
  check(!consoleLines.some((line) => line.includes(`"${SECRET}"`)), "the bucket secret is in no console line");
  check(problems.length === 0, `no page errors (${problems.join("; ")})`);
  await context.close();

  // ---- Behind the gate: a library that does not open, restored from the bucket ----------------
  host.stop();
  await waitFor("the host gone", () => host.child.exitCode !== null || host.child.signalCode !== null);
  for (const name of ["noraltac.db-wal", "noraltac.db-shm"]) rmSync(path.join(dataDir, name), { force: true });
  writeFileSync(path.join(dataDir, "noraltac.db"), Buffer.alloc(8192, "not a library "));
  host = await startHost(hostProgram, dataDir);
  ({ context, page, problems } = await openHostPage(browser, host, { ready: "[role=alert][data-code]" }));
  await page.locator("button", { hasText: english.gate.restore }).click();
  const gate = page.locator("dialog[open]");
  await gate.locator("button", { hasText: english.archive.open }).click();
  await gate.locator(".nt-backup-row", { hasText: sealed.path }).locator("input").check();
  await gate.locator("button", { hasText: english.archive.find }).click();
  await gate.locator(".nt-backup-row", { hasText: english.archive.sealed }).first().waitFor({ timeout: 60000 });
  await gate.locator("button", { hasText: english.archive.run }).click();
  check((await gate.textContent()).includes(english.archive.confirmClosed), "behind the gate the confirmation speaks of the library that can't be opened");
  await gate.getByLabel(english.archive.passphrase).fill(PASSPHRASE);
  await page.screenshot({ path: path.join(shotFolder, "chromium-gate-archive-confirm.png") });
  await gate.locator("button", { hasText: english.backup.confirm }).click();
  await gate.locator(".nt-backup-done").waitFor({ timeout: 120000 });
  check(!(await gate.textContent()).includes(english.backup.journalCleared), "and the result has no undo history to speak of");
  await page.screenshot({ path: path.join(shotFolder, "chromium-gate-archive-done.png") });
  await gate.locator("button", { hasText: english.import.done }).click();
  await page.locator(".nt-sidebar").waitFor({ timeout: 120000 });
  check((await ipc(host, "get_counts")).total > 0, "the restored library opens behind the gate");
  check(problems.length === 0, `no page errors behind the gate (${problems.join("; ")})`);
  await context.close();
} catch (failure) {
  console.error(failure);
  fail();
} finally {
  await finishRun(browser, work, "settings");
}
