// Entries of the window that would lead nowhere, in Debian's chromium against
// noraltac-testhost: the empty library's "Connect browser" opens its dialog, the Duplicates row and
// More's clean-up entries open drawn pages; a surface with no dialog to draw leaves the
// keyboard to Inbox triage. The add-link dialog says a text is not a link only
// once typing pauses and never while a correct address is typed.
//
//   node dead_ends_chromium.mjs /path/to/noraltac-testhost SHOT_FOLDER

import { mkdirSync } from "node:fs";
import path from "node:path";
import { check, english, ipc, runOnFreshLibrary, waitFor, workFolder } from "./testhost_support.mjs";

const [hostProgram, shotFolder] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-dead-ends-e2e-");

await runOnFreshLibrary(hostProgram, work, "dead end", { viewport: { width: 1280, height: 820 }, timeout: 10000, ready: ".nt-library" }, async ({ host, page }) => {
  // ---- The empty library -----------------------------------------------------------------------
  let connectTried = false;
  const starter = (await ipc(host, "get_bookmarks", { query: { search: null, limit: 500 } })).items ?? [];
  for (const bookmark of starter) await ipc(host, "trash_bookmark", { id: bookmark.id });
  await ipc(host, "empty_trash");
  await page.evaluate(() => window.__ntLibrary.app.navigate({}));
  const empty = page.locator('.nt-empty[data-empty="all"]');
  const emptyShown = await empty.waitFor({ timeout: 20000 }).then(() => true, () => false);
  if (emptyShown) {
    // The empty page may be drawn again while the emptied trash reloads the list: read its
    // buttons once the import is there, so they are those of one drawing.
    const importShown = await empty.getByRole("button", { name: english.empty.importBrowser }).waitFor({ timeout: 20000 }).then(() => true, () => false);
    const buttons = await empty.locator("button").allTextContents();
    check(importShown, `the empty library offers the import (saw ${JSON.stringify(buttons)})`);
    // “Connect browser” opens its dialog, and closing that leaves the keyboard to the page.
    const connect = empty.getByRole("button", { name: english.empty.connect });
    check((await connect.count()) === 1, `the empty library offers “${english.empty.connect}” (saw ${JSON.stringify(buttons)})`);
    if ((await connect.count()) === 1) {
      await connect.click();
      const dialog = page.locator("dialog[open]");
      const opened = await dialog.locator(".nt-connect-tab").first().waitFor({ timeout: 30000 }).then(() => true, () => false);
      check(opened, `“${english.empty.connect}” opens the connect dialog`);
      await page.screenshot({ path: path.join(shotFolder, "chromium-empty-connect.png") });
      await page.keyboard.press("Escape");
      await waitFor("the connect dialog to close", async () => (await dialog.count()) === 0, 30000).catch(() => undefined);
      check(await page.evaluate(() => window.__ntLibrary.app.getSnapshot().surface === null), "Escape closes the connect dialog");
      connectTried = true;
    }
  } else {
    check(false, "the library shows its empty state");
  }

  // ---- An import with duplicates -------------------------------------------------------------------
  const html = ["<!DOCTYPE NETSCAPE-Bookmark-file-1>", "<DL><p>",
    ...["a", "b", "c"].flatMap((x) => [`<DT><A HREF="https://dupes.example/${x}">One ${x}</A>`, `<DT><A HREF="https://dupes.example/${x}?utm_source=x">Two ${x}</A>`]),
    "</DL><p>"].join("\n");
  await ipc(host, "import_html_bookmarks", { htmlContent: html, toInbox: false });
  const counts = await ipc(host, "get_counts");
  await page.evaluate(() => window.__ntLibrary.data.refreshCatalog());
  await waitFor("the imported bookmarks", async () => (await page.locator(".nt-card").count()) >= 3);
  const duplicatesRow = page.locator(".nt-sidebar .nt-place", { hasText: english.nav.duplicates });
  await waitFor("the Duplicates row", async () => (await duplicatesRow.count()) === 1);
  await duplicatesRow.click();
  await waitFor("the Duplicates page with its three groups", async () => (await page.locator("[data-page=duplicates] .nt-dup-group").count()) === counts.duplicates);

  // More's clean-up entries each open their page.
  await page.evaluate(() => window.__ntLibrary.app.navigate({}));
  const more = page.locator(`.nt-toolbar button[aria-label="${english.toolbar.more}"]`);
  for (const [label, page_] of [[english.more.duplicates, "duplicates"], [english.more.links, "links"]]) {
    await page.evaluate(() => window.__ntLibrary.app.navigate({}));
    await more.first().click();
    const menu = page.locator("[role=menu]");
    await menu.waitFor();
    await menu.locator("[role=menuitem]", { hasText: label }).first().click();
    await waitFor(`More's “${label}” opens its page`, async () => (await page.locator(`[data-page=${page_}]`).count()) === 1);
  }
  await page.evaluate(() => window.__ntLibrary.app.navigate({}));
  await waitFor("the library again", async () => (await page.locator(".nt-card").count()) >= 3);

  // ---- A section that fails to load ------------------------------------------------------------------
  // Its failure stands once, in place of the list: not under the last section's bookmarks, and
  // not a second time in a banner above it.
  for (const bookmark of ((await ipc(host, "get_bookmarks", { query: { search: null, limit: 2 } })).items ?? [])) await ipc(host, "update_bookmark", { id: bookmark.id, patch: { is_favorite: true } });
  const refuse = (route) => route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify({ code: "database_busy", message: "database is locked" }) });
  await page.route("**/ipc/get_bookmarks", refuse);
  await page.evaluate(() => window.__ntLibrary.app.navigate({ onlyFavorites: true }));
  const failed = page.locator(".nt-list-failed");
  const failedShown = await failed.waitFor({ timeout: 20000 }).then(() => true, () => false);
  check(failedShown, "a section whose list fails shows its failure in place of the list");
  if (failedShown) {
    const said = (await failed.locator("p").textContent()).trim();
    const shown = await page.evaluate((text) => ({ cards: document.querySelectorAll(".nt-card, .nt-row").length, times: document.body.innerText.split(text).length - 1 }), said);
    await page.screenshot({ path: path.join(shotFolder, "chromium-section-failed.png") });
    check(shown.cards === 0, `no bookmarks of the last section stay under the new heading (${shown.cards} shown)`);
    check(shown.times === 1, `the failure “${said}” shows once (${shown.times} times)`);
  }
  await page.unroute("**/ipc/get_bookmarks", refuse);
  await failed.getByRole("button").click().catch(() => undefined);
  await waitFor("the favourites once the list loads again", async () => (await page.locator(".nt-card").count()) === 2 && (await failed.count()) === 0);
  await page.evaluate(() => window.__ntLibrary.app.navigate({}));
  await waitFor("the library again", async () => (await page.locator(".nt-card").count()) >= 3);

  // ---- A surface without a dialog leaves the keyboard to triage --------------------------------------
  for (let i = 0; i < 2; i++) await ipc(host, "add_bookmark", { url: `https://waiting.example/${i}`, title: `Waiting ${i}`, collectionId: null, tags: [] });
  await page.evaluate(() => window.__ntLibrary.app.openTriage(2));
  await page.waitForSelector(".nt-triage-card");
  // With no update known the update surface has nothing to draw.
  await page.evaluate(() => window.__ntLibrary.app.setSurface("update"));
  await waitFor("the surface without a dialog to close", () => page.evaluate(() => window.__ntLibrary.app.getSnapshot().surface === null), 30000).catch(() => undefined);
  check(await page.evaluate(() => window.__ntLibrary.app.getSnapshot().surface === null), "a surface with no dialog to draw is closed at once");
  const headBefore = await page.locator(".nt-triage-head").textContent();
  await page.keyboard.press("ArrowRight");
  const moved = await waitFor("triage to take the key", async () => (await page.locator(".nt-triage-head").textContent()) !== headBefore || (await page.locator(".nt-triage-card").count()) === 0, 30000).catch(() => false);
  check(moved, `triage still takes its keys afterwards${connectTried ? " (after the connect dialog and a surface with no dialog)" : ""}`);
  await page.keyboard.press("Escape");

  // ---- The add-link hint -----------------------------------------------------------------------------
  await page.evaluate(() => window.__ntLibrary.app.setSurface("add"));
  const field = page.locator("dialog[open] .nt-add input[type=url]");
  await field.waitFor();
  const warning = page.locator("dialog[open] .nt-add-warning");
  const address = "https://example.com/path";
  const warned = [];
  for (const letter of address) {
    await field.press(letter === "/" ? "Slash" : letter === ":" ? "Shift+Semicolon" : letter === "." ? "Period" : letter);
    if ((await warning.count()) > 0) warned.push(await field.inputValue());
  }
  check((await field.inputValue()) === address, `the address is typed (${await field.inputValue()})`);
  // The site lookup ends with the ordinary hint; a correct address is never called no link.
  await page.locator("dialog[open] .nt-add .nt-field-hint").waitFor({ timeout: 30000 }).catch(() => undefined);
  if ((await warning.count()) > 0) warned.push(`${address} after the lookup`);
  check(warned.length === 0, `typing a correct address never says it is not a link (said so at ${JSON.stringify(warned)})`);
  await page.screenshot({ path: path.join(shotFolder, "chromium-add-link-typed.png") });
  await field.fill("");
  await field.type("not a link");
  await warning.waitFor({ timeout: 30000 });
  check((await warning.textContent()) === english.add.notLink, "text that is not a link gets the warning once typing pauses");
  await page.keyboard.press("Escape");
});
