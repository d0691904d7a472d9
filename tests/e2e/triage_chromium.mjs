// Inbox triage and the selection bar in Debian's chromium against noraltac-testhost: the Inbox
// banner's Sort opens triage; keep, trash, star and edit by key, undo back into the queue, a bookmark
// saved by a second client joins the end ("+1 new"), the end screen's figures; then the
// selection bar after Ctrl+A, its Favorite action and Escape. Screenshots go to SHOT_FOLDER for a person to look at.
//
//   node triage_chromium.mjs /path/to/noraltac-testhost SHOT_FOLDER

import { mkdirSync } from "node:fs";
import path from "node:path";
import { check, english, ipc, runOnFreshLibrary, workFolder } from "./testhost_support.mjs";

const [hostProgram, shotFolder] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-triage-e2e-");

const inbox = async (host) => ((await ipc(host, "get_bookmarks", { query: { only_inbox: true, search: null, limit: 500 } })).items ?? []);
const headerText = (page) => page.locator(".nt-triage-head").textContent();
// The current card; a decided one stays a moment beside it while it leaves.
const CURRENT = ".nt-triage-card:not(.nt-triage-leaving)";
const waitFor = async (what, test, timeout = 30000) => {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    last = await test();
    if (last === true) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  check(false, `${what} (last: ${JSON.stringify(last)})`);
  return false;
};

await runOnFreshLibrary(hostProgram, work, "triage", {}, async ({ host, page }) => {
  for (let i = 0; i < 3; i++) await ipc(host, "add_bookmark", { url: `https://triage.example/${i}`, title: `Waiting ${i}`, collectionId: null, tags: [] });
  const waiting = (await inbox(host)).length;
  // The Inbox banner leads into triage.
  await page.evaluate(() => window.__ntLibrary.app.openInbox());
  const banner = page.locator(".nt-banner", { hasText: english.inbox.banner_other.replace("{{count, number}}", String(waiting)) });
  await waitFor(`the Inbox shows “${waiting} new in Inbox”`, async () => (await banner.count()) === 1 || (await page.locator(".nt-library-page").textContent()).slice(0, 200));
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(shotFolder, "chromium-inbox-banner.png") });
  await banner.locator("button", { hasText: english.inbox.sort }).click();
  await page.waitForSelector(".nt-triage-card");
  const progress = (current, total) => english.triage.progress.replace("{{current, number}}", current).replace("{{total, number}}", total);
  check((await headerText(page)).includes(progress(1, waiting)), `triage opens on the first of ${waiting}`);
  await page.waitForTimeout(500);
  await page.screenshot({ path: path.join(shotFolder, "chromium-triage.png") });
  // The picture (or its stand-in) stays in its own box: the card's title and address are what
  // sits on top where they are drawn, not a picture spread over the whole card.
  for (const part of [".nt-triage-title", ".nt-triage-meta"]) {
    const onTop = await page.locator(`${CURRENT} ${part}`).evaluate((element) => {
      const box = element.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + Math.min(20, box.width / 2), box.top + box.height / 2);
      return Boolean(hit && element.contains(hit));
    });
    check(onTop, `the first card's ${part} is drawn on top, not covered by the picture`);
  }

  const firstTitle = await page.locator(`${CURRENT} .nt-triage-title`).textContent();
  // A leaving card is on screen for a moment only, which a loaded machine can let pass between
  // two looks from here; the page notes every way a card left.
  await page.evaluate(() => {
    const seen = (window.__leaves = []);
    const note = () => {
      for (const card of document.querySelectorAll(".nt-triage-leaving")) {
        const way = card.getAttribute("data-leave");
        if (seen[seen.length - 1] !== way) seen.push(way);
      }
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["class", "data-leave"] });
  });
  const leftBy = (way) => async () => (await page.evaluate(() => window.__leaves.slice())).includes(way) || (await page.evaluate(() => window.__leaves.join()) || "no leaving card");
  await page.keyboard.press("ArrowRight");
  await waitFor("the kept card leaves by the keep way", leftBy("keep"));
  await waitFor("the leaving card is gone after its animation", async () => (await page.locator(".nt-triage-leaving").count()) === 0 || "still there", 30000);
  await waitFor("Right keeps the first and shows the second", async () => (await headerText(page)).includes(progress(2, waiting)) || (await headerText(page)));
  await waitFor("the kept bookmark left the Inbox", async () => !(await inbox(host)).some((b) => b.title === firstTitle) || "still waiting");
  await page.keyboard.press("z");
  await waitFor("Z brings the kept card back as current", async () => (await page.locator(`${CURRENT} .nt-triage-title`).textContent()) === firstTitle || (await page.locator(`${CURRENT} .nt-triage-title`).textContent()));
  await waitFor("the undo says it is back in the queue", async () => (await page.locator(".nt-toast").textContent().catch(() => "")).includes("Back in the queue") || "no notice");
  await waitFor("the undone bookmark waits in the Inbox again", async () => (await inbox(host)).some((b) => b.title === firstTitle) || "not back");

  await page.keyboard.press("f");
  await waitFor("F stars the card and leaves the position", async () => (await page.locator(".nt-triage-star").getAttribute("aria-pressed")) === "true" || "not starred");
  check((await headerText(page)).includes(progress(1, waiting)), "F does not move the queue on");

  // A bookmark saved meanwhile by another client joins the end.
  await ipc(host, "add_bookmark", { url: "https://triage.example/late", title: "Late one", collectionId: null, tags: [] });
  await waitFor("a bookmark added by another client shows “+1 new”", async () => (await headerText(page)).includes("+1 new") || (await headerText(page)));
  check((await headerText(page)).includes(progress(1, waiting + 1)), "the late bookmark counts in the total");

  // E edits the card in the editor; its save decides it and moves the queue on.
  await page.keyboard.press("e");
  const title = page.locator(".nt-editor input").first();
  await title.waitFor({ timeout: 30000 });
  await title.fill("Edited in triage");
  await page.locator(".nt-editor button[type=submit]").click();
  await waitFor("the editor's save in triage moves on to the second", async () => (await headerText(page)).includes(progress(2, waiting + 1)) || (await headerText(page)));
  await waitFor("the edited title is saved", async () => (await ipc(host, "get_bookmarks", { query: { search: "Edited in triage", limit: 5 } })).items.length === 1 || "not found");
  await waitFor("the editor closes after the save", async () => (await page.locator(".nt-editor").count()) === 0 || "still open");

  await page.keyboard.press("ArrowLeft");
  await waitFor("the trashed card leaves by the trash way", leftBy("trash"));
  await page.waitForTimeout(150);
  await page.screenshot({ path: path.join(shotFolder, "chromium-triage-leaving.png") });
  await waitFor("Left moves the second to Trash", async () => (await headerText(page)).includes(progress(3, waiting + 1)) || (await headerText(page)));
  for (let card = 3; card <= waiting + 1; card++) {
    await page.keyboard.press("Enter");
    if (card < waiting + 1) await waitFor(`Enter keeps card ${card} and moves on`, async () => (await headerText(page)).includes(progress(card + 1, waiting + 1)) || (await headerText(page)));
  }
  await waitFor("the end screen shows “Inbox sorted”", async () => (await page.locator(".nt-triage-end").textContent().catch(() => "")).includes(english.triage.done) || "not ended");
  const end = await page.locator(".nt-triage-end").textContent();
  check(end.includes(`${waiting + 1} bookmarks decided`), `the end screen counts the decisions (saw ${JSON.stringify(end)})`);
  await page.screenshot({ path: path.join(shotFolder, "chromium-triage-end.png") });
  check((await inbox(host)).length === 0, "nothing waits in the Inbox after triage");
  await page.keyboard.press("Escape");
  // Back in the (now empty) Inbox it came from; the selection bar is tried on everything.
  await waitFor("Escape leaves triage for the Inbox it came from", async () => (await page.locator(".nt-triage").count()) === 0 || "still in triage");
  await page.evaluate(() => window.__ntLibrary.app.navigate({}));
  await page.waitForSelector(".nt-library [data-id]");

  // The selection bar.
  await page.keyboard.press("Control+a");
  await page.waitForSelector(".nt-selection-bar");
  const total = (await ipc(host, "get_bookmarks", { query: { search: null, limit: 500 } })).items.length;
  await waitFor(`Ctrl+A shows the bar with ${total} selected`, async () => (await page.locator(".nt-selection-bar").textContent()).includes(`${total} selected`) || (await page.locator(".nt-selection-bar").textContent()));
  await page.screenshot({ path: path.join(shotFolder, "chromium-selection-bar.png") });
  await page.locator(".nt-selection-bar button", { hasText: english.selection.favorite }).click();
  await waitFor("Favorite on the bar stars every selected bookmark", async () => (await ipc(host, "get_bookmarks", { query: { only_favorites: true, search: null, limit: 500 } })).items.length === total || "not all");
  await page.keyboard.press("Escape");
  await waitFor("Escape clears the selection and the bar goes", async () => (await page.locator(".nt-selection-bar").count()) === 0 || "bar still shown");
});
