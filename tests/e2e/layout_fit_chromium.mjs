// Every screen of the library at 800, 1100 and 1600 px in Debian's chromium against
// noraltac-testhost, checked for spilling, clipped and overlapping parts (layout_checks.mjs)
// and saved as screenshots: the three looks, the Trash, the editor (column or drawer) with a
// long tag, the add-link dialog, triage, and the selection bar with a notice at every width
// from 800 px, with and without the editor column.
//
//   node layout_fit_chromium.mjs /path/to/noraltac-testhost SHOT_FOLDER light|dark screens|selection

import { mkdirSync } from "node:fs";
import path from "node:path";
import { layoutProblems } from "./layout_checks.mjs";
import { check, ipc, runOnFreshLibrary, waitFor, workFolder } from "./testhost_support.mjs";

const [hostProgram, shotFolderArg, theme = "light", part = "screens"] = process.argv.slice(2);
const shotFolder = path.join(shotFolderArg, "layout");
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-layout-e2e-");

await runOnFreshLibrary(hostProgram, work, "layout", { viewport: { width: 1600, height: 900 }, timeout: 15000, ready: ".nt-library" }, async ({ host, page }) => {
  const made = await ipc(host, "create_collection", { name: "A collection with a rather long name", parent: null });
  for (let i = 0; i < 24; i++)
    await ipc(host, "add_bookmark", { url: `https://layout${i % 5}.example/${"page/".repeat(i % 4)}${i}`, title: i % 3 === 0 ? `A title long enough to need both of its lines on the card ${i}` : `Title ${i}`, collectionId: i % 2 ? made.id : null, tags: ["one", `tag-${i}`] });
  const first = (await ipc(host, "get_bookmarks", { query: { search: null, limit: 1 } })).items[0];
  const trashed = (await ipc(host, "get_bookmarks", { query: { search: null, limit: 6 } })).items.slice(1, 6);
  for (const bookmark of trashed) await ipc(host, "trash_bookmark", { id: bookmark.id });
  await ipc(host, "update_bookmark", { id: first.id, patch: { tags: ["a-tag-so-long-that-nothing-in-the-editor-could-hold-it-on-one-line-of-its-own"] } }).catch(() => undefined);

  await page.evaluate((dark) => {
    localStorage.setItem("noraltac.theme", dark ? "dark" : "light");
  }, theme === "dark");
  await page.reload();
  await page.waitForSelector(".nt-card");
  const app = (script, arg) => page.evaluate(script, arg);
  const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const seen = new Map();
  const look = async (screen, width) => {
    await settle();
    const found = await page.evaluate(layoutProblems);
    await page.screenshot({ path: path.join(shotFolder, `chromium-${theme}-${screen}-${width}.png`) });
    for (const problem of found) {
      const key = `${screen}: ${problem}`;
      if (!seen.has(key)) seen.set(key, width);
    }
  };

  for (const width of part === "screens" ? [800, 1100, 1600] : []) {
    await page.setViewportSize({ width, height: 900 });
    await app(() => window.__ntLibrary.app.navigate({}));
    for (const view of ["grid", "dense", "list"]) {
      await app((v) => window.__ntLibrary.app.setView(v), view);
      await page.waitForSelector(view === "list" ? ".nt-row" : ".nt-card");
      await look(`library-${view}`, width);
    }
    await app(() => window.__ntLibrary.app.setView("grid"));
    await app(() => window.__ntLibrary.app.navigate({ onlyTrash: true }));
    await page.waitForSelector(".nt-days-left");
    await look("trash", width);
    await app(() => window.__ntLibrary.app.navigate({}));
    await page.waitForSelector(`.nt-card[data-id="${first.id}"]`);
    await page.locator(`.nt-card[data-id="${first.id}"]`).click({ button: "right" });
    await page.locator("[role=menu] [role=menuitem]", { hasText: "Edit" }).first().click();
    await page.waitForSelector(".nt-editor");
    await look("editor", width);
    await page.keyboard.press("Escape");
    await waitFor("the editor to close", async () => (await page.locator(".nt-editor").count()) === 0);
    await app(() => window.__ntLibrary.app.setSurface("add"));
    await page.waitForSelector("dialog[open] .nt-add");
    await look("add-link", width);
    await page.keyboard.press("Escape");
    await waitFor("the dialog to close", async () => (await page.locator("dialog[open]").count()) === 0);
  }

  // The selection bar with a notice above it, at every width from 800 px, with and without
  // the editor column beside it.
  for (const editor of part === "selection" ? [false, true] : []) {
    for (let width = 800; width <= 1600; width += 100) {
      await page.setViewportSize({ width, height: 900 });
      await app(() => window.__ntLibrary.selection.clear());
      if (editor) {
        await page.locator(`.nt-card[data-id="${first.id}"]`).click({ button: "right" });
        await page.locator("[role=menu] [role=menuitem]", { hasText: "Edit" }).first().click();
        await page.waitForSelector(".nt-editor");
        if ((await page.locator("dialog[open] .nt-editor").count()) > 0) {
          // A drawer below the wide width: the bar is under its backdrop, nothing to check.
          await page.keyboard.press("Escape");
          continue;
        }
      }
      const cards = page.locator(".nt-card");
      await cards.nth(1).click();
      await cards.nth(2).click({ modifiers: ["Control"] });
      await page.waitForSelector(".nt-selection-bar");
      // A notice while the bar is up: starring the selection.
      await page.locator(".nt-selection-bar button").nth(2).click();
      await page.waitForSelector(".nt-toast");
      await look(editor ? "selection-with-editor" : "selection", width);
      await app(() => window.__ntLibrary.selection.clear());
      if (editor) {
        await page.keyboard.press("Escape");
        await waitFor("the editor to close", async () => (await page.locator(".nt-editor").count()) === 0);
      }
    }
  }

  // Triage.
  for (let i = 0; i < 2; i++) await ipc(host, "add_bookmark", { url: `https://waiting.example/${i}`, title: `Waiting ${i}`, collectionId: null, tags: [] });
  for (const width of part === "screens" ? [800, 1100, 1600] : []) {
    await page.setViewportSize({ width, height: 900 });
    await app(() => window.__ntLibrary.app.openTriage(2));
    await page.waitForSelector(".nt-triage-card");
    await look("triage", width);
    await page.keyboard.press("Escape");
    await waitFor("triage to end", async () => (await page.locator(".nt-triage-card").count()) === 0);
  }

  for (const [problem, width] of seen) check(false, `${problem} (first at ${width} px)`);
  check(seen.size === 0, `every screen at every width holds its parts (${theme}, ${part})`);
});
