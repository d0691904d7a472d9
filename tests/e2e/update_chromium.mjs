// The update row and dialog in Debian's chromium against noraltac-testhost, run through
// public_sites.sh: an https feed at updates.test (203.0.113.10:443, its own CA) offers a
// version signed with a minisign key of the run, and the host is started with that feed, key
// and CA and an AppImage to replace. The offer, its notes (markup and bidi drawn as text), the
// download with its percentage in the row and the dialog (closed and opened again), the
// install, and each failure's text with "Try again". Screenshots go to SHOT_FOLDER.
//
//   public_sites.sh update_chromium.mjs /path/to/noraltac-testhost SHOT_FOLDER

import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { check, english, fail, finishRun, ipc, launchChromium, openHostPage, startHost, waitFor, workFolder } from "./testhost_support.mjs";
import { startUpdateSite, VERSION } from "./update_site.mjs";

const [hostProgram, shotFolder] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-update-e2e-");
const file = (name) => path.join(work, name);
const site = await startUpdateSite(work, "updates.test", [443, "203.0.113.10"]);
const { packageBytes, goodSignature, badSignature } = site;
writeFileSync(file("Noral.AppImage"), "the running copy");

const browser = await launchChromium();
try {
  process.env.APPIMAGE = file("Noral.AppImage");
  const dataDir = path.join(work, "library");
  mkdirSync(dataDir, { recursive: true });
  const host = await startHost(hostProgram, dataDir, "--update-source", site.feed, "--update-key", site.key, "--update-ca", site.ca);
  const { context, page, problems } = await openHostPage(browser, host, { viewport: { width: 1280, height: 820 }, timeout: 30000, ready: ".nt-library" });
  const shot = (name) => page.screenshot({ path: path.join(shotFolder, `chromium-update-${name}.png`) });
  const row = page.locator(".nt-update-row");
  const dialog = page.locator("dialog[open]");

  check((await row.count()) === 0, "no update row before an update is known");
  const answer = await ipc(host, "check_for_updates");
  check(answer.state === "available" && answer.version === VERSION, `the check finds ${VERSION} (${JSON.stringify(answer).slice(0, 120)})`);
  await waitFor("the update row", async () => (await row.count()) === 1);
  check((await row.textContent()).includes(english.update.title) && (await row.textContent()).includes(VERSION), "the row says “Update available” with the version");
  check((await row.getAttribute("title")) === `Noral Tac ${VERSION} is available`, "its title names the version");
  await shot("row-available");
  // Settings' update row says the same and opens the same dialog.
  await page.evaluate(() => window.__ntLibrary.app.openSettings());
  const settingsRow = page.locator("[data-row=update]");
  await waitFor("the Settings update row", async () => (await settingsRow.count()) === 1 && (await settingsRow.textContent()).includes(`Version ${VERSION} is available`));
  check(true, "Settings' update row says “Version 9.0.0 is available”");
  await settingsRow.getByRole("button", { name: english.settings.updateButton }).click();
  await dialog.waitFor();
  await page.keyboard.press("Escape");
  await waitFor("the dialog closed", async () => (await dialog.count()) === 0);
  await page.evaluate(() => window.__ntLibrary.app.navigate({}));
  await row.click();
  await dialog.waitFor();
  check((await dialog.textContent()).includes(`Noral Tac ${VERSION} is available`), "the dialog's title");
  const items = await dialog.locator(".nt-update-notes li").allTextContents();
  check(items.some((item) => item.includes("<img src=x")) && (await page.evaluate(() => window.__pwned)) === undefined, `the notes are drawn as text (${JSON.stringify(items).slice(0, 120)})`);
  check(!items.some((item) => item.includes("\u202e")), "the notes lose their bidi controls");
  await shot("dialog-available");

  // Downloading, held halfway.
  const release = site.hold();
  await dialog.getByRole("button", { name: english.update.update, exact: true }).click();
  await waitFor("the download in the dialog", async () => /\d+%/.test((await dialog.locator(".nt-update-size").textContent().catch(() => "")) ?? ""));
  check((await dialog.textContent()).includes(`Downloading Noral Tac ${VERSION}`), "the dialog shows the download");
  await shot("dialog-downloading");
  await dialog.getByRole("button", { name: english.update.hide }).click();
  await waitFor("the dialog closed", async () => (await dialog.count()) === 0);
  await waitFor("the percentage in the row", async () => /\d+%/.test(await row.textContent()));
  check((await row.textContent()).includes(english.update.downloading), "the row goes on showing the download");
  await shot("row-downloading");
  await row.click();
  await dialog.waitFor();
  check((await dialog.textContent()).includes(`Downloading Noral Tac ${VERSION}`), "opened again, the dialog shows the download going on");
  release();
  await waitFor("installing", async () => (await dialog.textContent()).includes(`Installing Noral Tac ${VERSION}`), 60000);
  check((await row.textContent()).includes(english.update.restarting), "the row says “Restarting to update…”");
  const replaced = await waitFor("the AppImage replaced", async () => readFileSync(file("Noral.AppImage")).equals(packageBytes), 30000).catch(() => false);
  check(replaced, "the install replaced the AppImage with the signed package");
  await shot("dialog-installing");
  check(problems.length === 0, `no page errors (${problems.join("; ")})`);
  await context.close();
  host.stop();

  // ---- Failures, on a fresh host: a foreign signature, then a dropped connection -------------------
  writeFileSync(file("Noral.AppImage"), "the running copy");
  site.signature = badSignature;
  site.slow = false;
  const dataDir2 = path.join(work, "library2");
  mkdirSync(dataDir2, { recursive: true });
  const host2 = await startHost(hostProgram, dataDir2, "--update-source", site.feed, "--update-key", site.key, "--update-ca", site.ca);
  const second = await openHostPage(browser, host2, { viewport: { width: 1280, height: 820 }, timeout: 30000, ready: ".nt-library" });
  const page2 = second.page;
  const dialog2 = page2.locator("dialog[open]");
  await ipc(host2, "check_for_updates");
  await page2.locator(".nt-update-row").click();
  await dialog2.getByRole("button", { name: english.update.update, exact: true }).click();
  await waitFor("the signature failure", async () => (await dialog2.textContent()).includes(english.update.problem.bad_signature), 60000);
  check((await dialog2.textContent()).includes(english.update.failedTitle), "a foreign signature: “Couldn’t update” and its sentence");
  check((await page2.locator(".nt-update-row").textContent()).includes(english.update.retry), "the row says “Retry”");
  check(readFileSync(file("Noral.AppImage"), "utf8") === "the running copy", "nothing was installed");
  await page2.screenshot({ path: path.join(shotFolder, "chromium-update-failed-signature.png") });
  site.signature = goodSignature;
  site.drop = true;
  await dialog2.getByRole("button", { name: english.common.retry }).click();
  const noConnection = english.update.problem.no_connection.replace("{{host}}", "noraltac.app");
  await waitFor("the connection failure", async () => (await dialog2.textContent()).includes(noConnection), 60000);
  check(true, "a dropped download: the no-connection sentence");
  await page2.screenshot({ path: path.join(shotFolder, "chromium-update-failed-connection.png") });
  site.drop = false;
  await dialog2.getByRole("button", { name: english.common.retry }).click();
  await waitFor("installing after trying again", async () => (await dialog2.textContent()).includes(`Installing Noral Tac ${VERSION}`), 60000);
  check(true, "“Try again” downloads and installs");
  check(second.problems.length === 0, `no page errors (${second.problems.join("; ")})`);
  await second.context.close();
  host2.stop();
} catch (failure) {
  console.error(failure);
  fail();
} finally {
  site.close();
  await finishRun(browser, work, "update");
}
