// The rows of the lists import dialog in Debian's chromium against noraltac-testhost: a list
// dropped on the window shows its sections with their items; a link already saved carries its
// badge; a section over eight items shows five and "Show 4 more"; unticking links and a feed,
// and a section's "Import all", decide what is imported, which the host's own answers confirm.
// Screenshots go to SHOT_FOLDER for a person to look at.
//
//   node list_rows_chromium.mjs /path/to/noraltac-testhost SHOT_FOLDER

import { mkdirSync } from "node:fs";
import path from "node:path";
import { check, english, ipc, runOnFreshLibrary, workFolder } from "./testhost_support.mjs";

const [hostProgram, shotFolder] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-list-rows-e2e-");

const link = (url, title) => ({ type: "link", url, title });
const list = JSON.stringify({
  format: "noral",
  app: "tac",
  kind: "list",
  version: "1.0",
  title: "Shared reading",
  sections: [
    { name: "Long reads", items: Array.from({ length: 9 }, (_, i) => link(`https://long.example/${i}`, `Long ${i}`)) },
    { name: "Tools", items: [link("https://tools.example/saved", "Saved tool"), link("https://tools.example/new", "New tool")] },
  ],
  items: [{ type: "feed", url: "https://feeds.example/one.xml", title: "Feed one" }, { type: "feed", url: "https://feeds.example/two.xml", title: "Feed two" }],
});

await runOnFreshLibrary(hostProgram, work, "list row", { viewport: { width: 1280, height: 900 }, timeout: 30000, ready: ".nt-library" }, async ({ host, page }) => {
  // The library is open once the page shows it.
  await ipc(host, "add_bookmark", { url: "https://tools.example/saved", title: "Saved tool", collectionId: null, tags: [] });
  await page.evaluate(async (text) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([text], "shared.ntac", { type: "" }));
    const area = document.querySelector(".nt-library") ?? document.body;
    const box = area.getBoundingClientRect();
    const at = { clientX: Math.round(box.left + box.width / 2), clientY: Math.round(box.top + box.height / 2) };
    const target = document.elementFromPoint(at.clientX, at.clientY) ?? area;
    const send = (type) => target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, composed: true, dataTransfer: transfer, ...at }));
    send("dragenter");
    send("dragover");
    await new Promise((r) => setTimeout(r, 150));
    send("dragover");
    send("drop");
  }, list);
  const dialog = page.locator("dialog[open]");
  await dialog.locator(".nt-list-rows").waitFor();

  // The rows are drawn a few at a time; each row names the group it belongs to.
  const groups = { nth: (n) => dialog.locator(`.nt-list-rows [data-group="${n}"]`) };
  const names = await dialog.locator(".nt-list-name").allTextContents();
  check(JSON.stringify(names) === JSON.stringify([english.lists.groupFeeds, "Long reads", "Tools"]), `the sections and the list's own feeds are the groups (saw ${JSON.stringify(names)})`);
  const feedGroup = groups.nth(0);
  const long = groups.nth(1);
  check((await long.locator(".nt-list-item").count()) === 5, "a section of nine items shows five");
  const more = long.locator(".nt-list-more");
  check((await more.textContent()) === english.lists.showRows_other.replace("{{count, number}}", "4"), "and “Show 4 more”");
  const tools = groups.nth(2);
  check((await tools.locator('.nt-list-item[data-status="saved"] .nt-list-badge').textContent()) === english.lists.badgeSaved, "a link already saved shows “Saved” and no box");
  check((await tools.locator('.nt-list-item[data-status="saved"] input').count()) === 0, "a saved link has no box");
  await page.screenshot({ path: path.join(shotFolder, "chromium-list-rows.png") });

  await more.click();
  check((await long.locator(".nt-list-item").count()) === 9, "“Show 4 more” opens the section");
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Long 5", null, { timeout: 30000 }).catch(() => undefined);
  check(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")) === "Long 5", "the focus stays where the rows came");
  // Leave out two long reads and the second feed; then the Tools section's box takes none.
  await long.locator('input[aria-label="Long 0"]').uncheck();
  await long.locator('input[aria-label="Long 8"]').uncheck();
  const longAll = long.locator(".nt-list-all input");
  check(await longAll.evaluate((box) => box.indeterminate && !box.checked), "a section with some links left out shows its box mixed");
  await feedGroup.locator('input[aria-label="Feed two"]').uncheck();
  await tools.locator(".nt-list-all input").uncheck();
  check(!(await tools.locator('input[aria-label="New tool"]').isChecked()), "unticking a section's “Import all” leaves out its new links");
  const footer = await dialog.textContent();
  check(footer.includes(english.lists.willAdd.replace("{{what}}", english.lists.andFeeds.replace("{{links}}", "7 links").replace("{{feeds}}", "1 feed"))), "the footer counts the 7 links and 1 feed still taken");
  await page.screenshot({ path: path.join(shotFolder, "chromium-list-rows-chosen.png") });
  await dialog.locator("button", { hasText: english.lists.accept }).click();
  await dialog.locator(".nt-import-table, table").first().waitFor().catch(() => undefined);
  const saved = (await ipc(host, "get_bookmarks", { query: { search: null, limit: 500 } })).items.map((b) => b.url).filter((url) => !url.startsWith("https://noraltac.app/")).sort();
  const expected = ["https://tools.example/saved", ...[1, 2, 3, 4, 5, 6, 7].map((i) => `https://long.example/${i}`)].sort();
  check(JSON.stringify(saved) === JSON.stringify(expected), `only the links still taken were imported (saw ${JSON.stringify(saved)})`);
  const feeds = (await ipc(host, "list_feeds")).map((feed) => feed.url);
  check(JSON.stringify(feeds) === JSON.stringify(["https://feeds.example/one.xml"]), `only the feed still chosen is followed (saw ${JSON.stringify(feeds)})`);
});
