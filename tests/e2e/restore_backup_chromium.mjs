// The restore-backup dialog in Debian's chromium against noraltac-testhost: the copies of the
// backups folder newest first, the first readable one chosen and one that is no database
// disabled; the confirmation names both counts; the restore puts the copy's library in place
// and the result names the safety copy. Screenshots go to SHOT_FOLDER for a person to look at.
//
//   node restore_backup_chromium.mjs /path/to/noraltac-testhost SHOT_FOLDER

import { mkdirSync, utimesSync, writeFileSync } from "node:fs";
import path from "node:path";
import { check, english, ipc, runOnFreshLibrary, workFolder } from "./testhost_support.mjs";

const [hostProgram, shotFolder] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-restore-backup-e2e-");

await runOnFreshLibrary(hostProgram, work, "restore-backup", { timeout: 30000, ready: ".nt-library" }, async ({ host, page }) => {
  const total = async () => (await ipc(host, "get_counts")).total;
  await ipc(host, "add_bookmark", { url: "https://backed.example/one", title: "In the copy", collectionId: null, tags: [] });
  const inCopy = await total();
  const summary = await ipc(host, "back_up_now");
  // A newer file of the folder that is no database: listed first, and not to be chosen.
  const junk = path.join(summary.backups_folder, "noraltac.notes.db");
  writeFileSync(junk, "not a database");
  const later = new Date(Date.now() + 60_000);
  utimesSync(junk, later, later);
  await ipc(host, "add_bookmark", { url: "https://after.example/two", title: "After the copy", collectionId: null, tags: [] });
  const now = await total();

  await page.evaluate(() => window.__ntLibrary.app.setSurface("backup"));
  const dialog = page.locator("dialog[open]");
  await dialog.locator(".nt-backup-row").first().waitFor();
  const rows = dialog.locator(".nt-backup-row");
  check((await rows.count()) === 2, "both files of the backups folder are listed");
  const junkRow = rows.filter({ hasText: english.backup.unreadableShort });
  check((await junkRow.count()) === 1 && (await junkRow.locator("input").isDisabled()), "the copy that is no database is listed, disabled");
  const chosen = dialog.locator(".nt-backup-row input:checked");
  check((await chosen.count()) === 1, "one copy is chosen");
  const chosenRow = dialog.locator(".nt-backup-row-on");
  check((await chosenRow.textContent()).includes(english.backup.kind.automatic) && (await chosenRow.textContent()).includes(`${inCopy} bookmark`), `the first readable copy (automatic, ${inCopy} bookmarks) is chosen`);
  check((await chosenRow.textContent()).includes("Today, "), "its date reads Today");
  await page.screenshot({ path: path.join(shotFolder, "chromium-restore-backup.png") });

  await dialog.locator("button", { hasText: english.backup.run }).click();
  const confirmText = await dialog.locator(".nt-confirm-text").textContent();
  check(confirmText.includes(`has ${now} bookmarks now`) && confirmText.includes(`has ${inCopy}.`), `the confirmation names both counts (${confirmText})`);
  check(await page.evaluate((keep) => document.activeElement?.textContent === keep, english.common.keep), "“Keep” has the focus first");
  await page.screenshot({ path: path.join(shotFolder, "chromium-restore-backup-confirm.png") });
  await dialog.locator("button", { hasText: english.backup.confirm }).click();
  // The restore copies, checks and swaps the library on the host: slow under load, so only the
  // state itself ends the wait.
  await dialog.locator(".nt-backup-done").waitFor({ timeout: 120000 });
  const done = await dialog.textContent();
  check(done.includes(`: ${inCopy} bookmark`), `the result names the copy's bookmarks (${done})`);
  check(done.includes(english.backup.journalCleared), "and says the undo history was cleared");
  check(/noraltac\.before-restore-/.test(done), "and names the safety copy");
  check((await total()) === inCopy, "the library holds what the copy held");
  await page.screenshot({ path: path.join(shotFolder, "chromium-restore-backup-done.png") });
  await dialog.locator("button", { hasText: english.import.done }).click();
});
