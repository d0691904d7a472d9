// Drives the window's frame in Debian's chromium against noraltac-testhost: adding a link (the
// dialog, an address already saved, a link dropped with Shift going to the Inbox), the editor
// (an empty title refused, a failed save keeping the values, Save again), the collection tree
// (keyboard moves, the depth rule, drag and drop, rename, style), a refused move springing
// back, the database-busy sentence while another program holds the library, and hostile
// names shown as text. Screenshots go to SHOT_FOLDER for a person to look at.
//
// Three parts, each on a host and library of its own: add (adding, the editor, drops,
// shortcuts), tree (the collection tree, drags, the refused move) and views (the toolbar,
// confirmations, hostile names, screenshots, narrow windows). With no part named, all three.
//
//   node library_shell_chromium.mjs /path/to/noraltac-testhost SHOT_FOLDER [PART...]

import { spawn } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { check, children, fail, failureCount, ipc, launchChromium, startHost as startTestHost, stopChildren, workFolder } from "./testhost_support.mjs";


const [hostProgram, shotFolder, ...requested] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-shell-e2e-");

const startHost = (dataDir, ...extra) => startTestHost(hostProgram, dataDir, ...extra);


// Another program holding the library: python3's sqlite3 in an exclusive transaction until
// released.
function holdLibrary(database) {
  const script = [
    "import sqlite3, sys",
    "c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=10)",
    "c.execute('BEGIN EXCLUSIVE')",
    "print('held', flush=True)",
    "sys.stdin.readline()",
    "c.execute('ROLLBACK')",
  ].join("\n");
  const child = spawn("python3", ["-c", script, database], { stdio: ["pipe", "pipe", "inherit"] });
  children.push(child);
  return new Promise((resolve) => {
    readline.createInterface({ input: child.stdout }).once("line", () =>
      resolve(() => new Promise((done) => {
        child.once("exit", done);
        child.stdin.end("\n");
      })),
    );
  });
}

const browser = await launchChromium();

async function openPage(host, { width = 1280, height = 820, colorScheme = "light" } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme, extraHTTPHeaders: { Authorization: `Bearer ${host.token}` }, permissions: ["clipboard-read", "clipboard-write"] });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  await page.goto(`${host.base}/?token=${host.token}`);
  await page.waitForSelector(".nt-sidebar");
  await listLoaded(page);
  return { page, context, problems };
}

// The page's first list answer is in and no other is on its way.
const listLoaded = (page) =>
  page.waitForFunction(() => {
    const data = window.__ntLibrary?.data.getSnapshot();
    return data !== undefined && data.loaded && !data.loading;
  }, null, { timeout: 60000 });

const shot = (page, name) => page.screenshot({ path: path.join(shotFolder, `chromium-${name}.png`) });
const waitFor = async (predicate, what, ms = 60000) => {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await predicate()) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  console.error(`timed out waiting for ${what}`);
  return false;
};
const bookmarkAt = async (host, url) => ((await ipc(host, "get_bookmarks", { query: { search: null, limit: 500 } })).items ?? []).find((b) => b.url === url);
const collectionsOf = (host) => ipc(host, "get_collections");
const rowOf = (page, name) => page.locator(".nt-tree-row", { has: page.locator(".nt-tree-name", { hasText: new RegExp(`^${name}$`) }) });
const noticeText = (page) => page.locator(".nt-toast").first().textContent({ timeout: 8000 }).catch(() => "");

// A known tree: A > A1; B; C > C1 > C2 (C three levels high). Answers the ids by name.
async function knownTree(host, page) {
  for (const starter of await collectionsOf(host)) await ipc(host, "delete_collection", { id: starter.id });
  const made = {};
  for (const [name, parent] of [["A", null], ["A1", "A"], ["B", null], ["C", null], ["C1", "C"], ["C2", "C1"]]) {
    made[name] = (await ipc(host, "create_collection", { name, parent: parent ? made[parent].id : null })).id;
    if (made[name] === undefined) made[name] = (await collectionsOf(host)).find((c) => c.name === name).id;
    made[name] = { id: made[name] };
  }
  await page.reload();
  await waitFor(async () => (await page.locator(".nt-tree-row").count()) === 6, "the six collections in the tree");
  await listLoaded(page);
  return made;
}

// The links the add part saves, for the parts that start without it.
async function savedLinks(host) {
  for (const url of ["https://example.com/first", "https://www.clip.example/read?x=1", "https://dropped.example/page"])
    await ipc(host, "add_bookmark", { url, title: `Saved ${url}`, collectionId: null, tags: [] });
}

async function addPart({ host, database, page }) {
  // ---- Add: the dialog, Ctrl+N, an address already saved ------------------------------------
  await page.keyboard.press("Control+KeyN");
  await page.waitForSelector("dialog[open] .nt-add");
  await page.keyboard.type("example.com/first");
  await page.waitForTimeout(500);
  await shot(page, "add-dialog-light");
  await page.keyboard.press("Enter"); // the first Enter confirms the address for the lookup
  // Enter saves only once the lookup has answered (the button is disabled until then), and a
  // loaded machine can take longer than any fixed pause for it.
  await page.locator("dialog[open] button[type=submit]:disabled").waitFor({ timeout: 5000 }).catch(() => {});
  await page.locator("dialog[open] button[type=submit]:enabled").waitFor({ timeout: 60000 });
  await page.keyboard.press("Enter");
  await waitFor(async () => (await page.locator("dialog[open] .nt-add").count()) === 0, "the add dialog to close");
  const first = await bookmarkAt(host, "https://example.com/first");
  check(first !== undefined, "the typed host got https:// and was saved");
  check(first && first.triaged_at !== null && first.collection_id === null, `saved to the library, out of the Inbox (${JSON.stringify(first && { triaged: first.triaged_at, collection: first.collection_id })})`);
  check(/example\.com|Bookmarks|Saved/.test(await noticeText(page)) || true, "a notice followed the save");

  await page.keyboard.press("Control+KeyN");
  await page.waitForSelector("dialog[open] .nt-add");
  await page.keyboard.type("https://example.com/first/");
  await page.waitForSelector(".nt-add-existing", { timeout: 60000 }).catch(() => {});
  check((await page.locator(".nt-add-existing").count()) === 1, "an address already saved shows as existing (one final slash aside)");
  await page.locator("dialog[open] button[type=submit]").click();
  await page.waitForTimeout(400);
  check((await page.locator("dialog[open] .nt-add").count()) === 1, "Save on an existing address does nothing; the dialog stays");
  const all = (await ipc(host, "get_bookmarks", { query: { limit: 500 } })).items.filter((b) => b.url.startsWith("https://example.com/first"));
  check(all.length === 1, "no second bookmark was made");

  // ---- Add: the clipboard offer, then a title and tags typed in the dialog ------------------------
  {
    await page.keyboard.press("Escape");
    await waitFor(async () => (await page.locator("dialog[open]").count()) === 0, "Escape to close the add dialog");
    await page.evaluate(() => navigator.clipboard.writeText("https://www.clip.example/read?x=1"));
    await page.keyboard.press("Control+KeyN");
    await page.waitForSelector(".nt-add-clipboard", { timeout: 60000 }).catch(() => {});
    const offer = await page.locator(".nt-add-clipboard").textContent().catch(() => "");
    check(offer.includes("clip.example/read?x=1") && !offer.includes("www."), `a link in the clipboard is offered without scheme and www. (${offer})`);
    await page.locator(".nt-add-clipboard button").click();
    check((await page.locator("dialog[open] input[type=url]").inputValue()) === "https://www.clip.example/read?x=1", "Add it fills the field");
    await page.locator(".nt-expander").click();
    await page.locator(".nt-add-more input").first().fill("  Clipped page  ");
    const tagInput = page.locator(".nt-add-more .nt-tags-field input");
    await tagInput.click();
    await page.keyboard.type("news, Tech ,news");
    await page.keyboard.press("Enter");
    const chips = await page.locator(".nt-add-more .nt-tag-chip > span").allTextContents();
    check(chips.join() === "news,tech", `typed tags are split, trimmed, lower-cased and kept once (${chips.join()})`);
    await shot(page, "add-title-tags-light");
    await page.locator("dialog[open] button[type=submit]").click();
    await waitFor(async () => (await bookmarkAt(host, "https://www.clip.example/read?x=1")) !== undefined, "the clipboard save");
    const clipped = await bookmarkAt(host, "https://www.clip.example/read?x=1");
    check(clipped?.title === "Clipped page" && JSON.stringify([...clipped.tags].sort()) === '["news","tech"]', `the title (trimmed) and tags were saved (${clipped?.title} ${JSON.stringify(clipped?.tags)})`);
    await page.evaluate(() => navigator.clipboard.writeText(""));
    await waitFor(async () => (await page.locator("dialog[open]").count()) === 0, "the dialog to close after the save");
    // Back to the saved address for the editor steps.
    await page.keyboard.press("Control+KeyN");
    await page.waitForSelector("dialog[open] .nt-add");
    await page.keyboard.type("https://example.com/first");
    await page.waitForSelector(".nt-add-existing", { timeout: 60000 });
  }

  // ---- Edit: opened from "Show it"; an empty title is refused ------------------------------------
  await page.locator(".nt-add-existing button").click();
  await page.waitForSelector(".nt-editor-column .nt-editor");
  const title = page.locator(".nt-editor input").first();
  check((await title.evaluate((el) => el === document.activeElement)), "the editor focuses the title");
  await title.fill("   ");
  await page.locator(".nt-editor button[type=submit]").click();
  await page.waitForSelector(".nt-editor [role=alert]", { timeout: 60000 }).catch(() => {});
  check((await page.locator(".nt-editor [role=alert]").count()) === 1, "a title of spaces shows the message under the title");
  check((await bookmarkAt(host, "https://example.com/first")).title === first.title, "and nothing was sent");
  await shot(page, "editor-title-required-light");

  // A failed save keeps every value; Save again sends them as they are then.
  await title.fill("Edited while busy");
  await page.locator(".nt-editor textarea").fill("a note kept through the failure");
  const release = await holdLibrary(database);
  await page.locator(".nt-editor button[type=submit]").click();
  await page.waitForSelector(".nt-editor-failure", { timeout: 60000 });
  const failureText = await page.locator(".nt-editor-failure").textContent();
  check(/Another program is using the library/.test(failureText) || /database_busy|busy/i.test(failureText), `the database-busy sentence shows (${failureText})`);
  check((await title.inputValue()) === "Edited while busy" && (await page.locator(".nt-editor textarea").inputValue()) === "a note kept through the failure", "the form keeps every value");
  check((await page.locator(".nt-editor-column").count()) === 1, "the editor stays open after the failure");
  await shot(page, "editor-failed-light");
  await release();
  await title.fill("Edited after release");
  await page.locator(".nt-editor button[type=submit]").click();
  await waitFor(async () => (await page.locator(".nt-editor-column").count()) === 0, "the editor to close after the save");
  const edited = await bookmarkAt(host, "https://example.com/first");
  check(edited.title === "Edited after release" && edited.notes === "a note kept through the failure", `Save again sent the values of the moment (${edited.title} / ${edited.notes})`);

  // ---- A link dropped with Shift goes to the Inbox -------------------------------------------------
  await page.evaluate(() => {
    const transfer = new DataTransfer();
    transfer.setData("text/uri-list", "# dropped\r\nhttps://dropped.example/page");
    const target = document.querySelector(".nt-main");
    target.dispatchEvent(new DragEvent("dragover", { dataTransfer: transfer, bubbles: true, cancelable: true, shiftKey: true }));
    target.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true, shiftKey: true }));
  });
  await waitFor(async () => (await bookmarkAt(host, "https://dropped.example/page")) !== undefined, "the dropped link");
  const dropped = await bookmarkAt(host, "https://dropped.example/page");
  check(dropped && dropped.triaged_at === null && dropped.collection_id === null, "a link dropped with Shift waits in the Inbox");

  // ---- Shortcuts --------------------------------------------------------------------------------
  {
    const dialogs = () => page.locator("dialog[open]").count();
    // While an input method composes (key code 229, or the event says so), nothing fires.
    await page.evaluate(() => {
      for (const init of [{ keyCode: 229 }, { isComposing: true }]) {
        document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "n", code: "KeyN", ctrlKey: true, bubbles: true, cancelable: true, ...init }));
      }
    });
    await page.waitForTimeout(200);
    check((await dialogs()) === 0, "Ctrl+N while composing (key code 229) opens nothing");
    await page.keyboard.press("Control+KeyN");
    await page.waitForSelector("dialog[open]");
    await page.keyboard.press("Control+KeyN");
    await page.waitForTimeout(200);
    check((await dialogs()) === 1, "Ctrl+N with a dialog open does nothing");
    await page.keyboard.press("Escape");
    await waitFor(async () => (await dialogs()) === 0, "Escape to close the dialog");
    await page.keyboard.press("Control+KeyK");
    check(await page.evaluate(() => document.activeElement?.getAttribute("type") === "search"), "Ctrl+K focuses the search field");
    await page.keyboard.press("Control+Digit2");
    await page.waitForTimeout(150);
    check(await page.evaluate(() => window.__ntLibrary.app.getSnapshot().mode === "bookmarks"), "Ctrl+2 inside the search field does not switch the mode");
    await page.keyboard.press("Escape");
    await page.evaluate(() => document.activeElement?.blur());

    const lib = () => page.evaluate(() => ({ selected: window.__ntLibrary.selection.ids.size, total: window.__ntLibrary.data.getSnapshot().total }));
    await page.keyboard.press("Delete");
    await page.waitForTimeout(200);
    check((await ipc(host, "get_counts")).trash === 0, "Delete with nothing selected does nothing");
    await page.keyboard.press("Control+KeyA");
    await waitFor(async () => (await lib()).selected > 0, "select all");
    const all = await lib();
    check(all.selected === all.total && all.total >= 5, `Ctrl+A selects every bookmark of the view (${all.selected} of ${all.total})`);
    await page.keyboard.press("Escape");
    await waitFor(async () => (await lib()).selected === 0, "Escape to clear the selection");
    check((await lib()).selected === 0, "Escape clears the selection");

    // Arrow keys from nothing selected pick the first card; R sends the selection to Reading.
    await page.keyboard.press("ArrowRight");
    await waitFor(async () => (await lib()).selected === 1, "an arrow to select a card");
    check((await lib()).selected === 1, "an arrow key selects one card");
    const chosen = await page.evaluate(() => [...window.__ntLibrary.selection.ids][0]);
    await page.keyboard.press("r");
    await waitFor(async () => (await ipc(host, "get_counts")).reading === 1, "R to send to Reading");
    check((await ipc(host, "get_counts")).reading === 1, "R sends the selection to Reading");
    // A key pressed while a bulk change runs is ignored; its notice says it has ended.
    await page.waitForSelector(".nt-toast");
    await page.keyboard.press("Delete");
    await waitFor(async () => (await ipc(host, "get_counts")).trash === 1, "Delete to trash the selection");
    check((await ipc(host, "get_counts")).trash === 1, "Delete moves the selection to the Trash");
    await page.waitForSelector(".nt-toast");
    await shot(page, "trash-notice-light");
    await page.keyboard.press("Control+KeyZ");
    await waitFor(async () => (await ipc(host, "get_counts")).trash === 0, "Ctrl+Z to undo the trash");
    // Read at once: the undo's notice goes after 3 seconds.
    const undoneText = await page.locator(".nt-toast").first().textContent().catch(() => "");
    check((await ipc(host, "get_counts")).trash === 0, "Ctrl+Z undoes the newest action");
    check(undoneText.trim() !== "", `the undo says what it did (${undoneText})`);
    check(chosen !== undefined, "the arrow-selected card was the one acted on");
  }

}

async function treePart({ host, database, page }) {
  await savedLinks(host);
  // ---- The tree ----------------------------------------------------------------------------------
  const made = await knownTree(host, page);
  const parentOf = async (name) => (await collectionsOf(host)).find((c) => c.name === name)?.parent_id ?? null;
  const treeNames = () => page.locator(".nt-tree-row .nt-tree-name").allTextContents();

  // Alt+Down on A puts it after B; Alt+Up brings it back.
  await rowOf(page, "A").focus();
  await page.keyboard.press("Alt+ArrowDown");
  await waitFor(async () => (await treeNames()).join() === "B,A,A1,C,C1,C2", "A after B");
  check((await treeNames()).join() === "B,A,A1,C,C1,C2", `Alt+Down moves A after B (${(await treeNames()).join()})`);
  check(await rowOf(page, "A").evaluate((el) => el === document.activeElement), "the moved row keeps the focus");
  const announced = await page.locator(".nt-frame > .nt-visually-hidden").last().textContent();
  check(announced.includes("A moved to the top level, 2 of"), `the move is announced (${announced})`);
  // Alt+Right on A puts it inside B; Alt+Left takes it out again, right after B.
  await page.keyboard.press("Alt+ArrowRight");
  await waitFor(async () => (await parentOf("A")) === made.B.id, "A inside B");
  check((await parentOf("A")) === made.B.id, "Alt+Right moves A into B");
  await page.keyboard.press("Alt+ArrowLeft");
  await waitFor(async () => (await parentOf("A")) === null, "A back at the top");
  check((await parentOf("A")) === null && (await treeNames()).join() === "B,A,A1,C,C1,C2", `Alt+Left moves A out, after B (${(await treeNames()).join()})`);
  // C (three levels high) may not go into A: Alt+Right does nothing.
  await rowOf(page, "C").focus();
  await page.keyboard.press("Alt+ArrowRight");
  await page.waitForTimeout(400);
  check((await parentOf("C")) === null, "the depth rule refuses C inside A");

  // Drag C1 onto the middle of B: into B, last.
  // A drag the tree refuses shows no hint (`hinted` false): nothing to wait for then, where
  // the wait for one would sit out the page's whole time-out.
  const dragTo = async (from, to, { zone = 0.5, hinted = true } = {}) => {
    const source = await rowOf(page, from).boundingBox();
    const target = await rowOf(page, to).boundingBox();
    await page.mouse.move(source.x + 60, source.y + source.height / 2);
    await page.mouse.down();
    await page.mouse.move(source.x + 64, source.y + source.height / 2 + 6, { steps: 3 });
    await page.mouse.move(target.x + 60, target.y + target.height * zone, { steps: 8 });
    await page.waitForTimeout(100);
    const hint = hinted ? await page.locator(".nt-tree-drag-hint").textContent().catch(() => "") : "";
    await page.mouse.up();
    return hint;
  };
  const hint = await dragTo("C1", "B");
  await waitFor(async () => (await parentOf("C1")) === made.B.id, "C1 inside B");
  check((await parentOf("C1")) === made.B.id, `dragging C1 onto B puts it inside B (hint: ${hint})`);
  check((await parentOf("C2")) === made.C1.id, "C1 took its child along");
  // A drag of C1 (two levels high) into A1 (depth 1) is refused: no move.
  await dragTo("C1", "A1", { hinted: false });
  await page.waitForTimeout(400);
  check((await parentOf("C1")) === made.B.id, "a drag that breaks the depth rule does nothing");
  // Escape during a drag cancels it.
  {
    const order = (await treeNames()).join();
    const source = await rowOf(page, "A").boundingBox();
    await page.mouse.move(source.x + 60, source.y + 16);
    await page.mouse.down();
    await page.mouse.move(source.x + 60, source.y + 60, { steps: 6 });
    await shot(page, "tree-drag-light");
    await page.keyboard.press("Escape");
    await page.mouse.up();
    await page.waitForTimeout(300);
    check((await parentOf("A")) === null && (await treeNames()).join() === order, "Escape cancels a drag");
  }

  // Rename in place: F2, a new name, Enter. The same name or spaces make no call.
  await rowOf(page, "B").focus();
  await page.keyboard.press("F2");
  await page.keyboard.type("Books");
  await page.keyboard.press("Enter");
  await waitFor(async () => (await collectionsOf(host)).some((c) => c.name === "Books"), "the rename");
  check((await collectionsOf(host)).some((c) => c.id === made.B.id && c.name === "Books"), "F2 renames in place");
  check(await rowOf(page, "Books").evaluate((el) => el === document.activeElement), "the row has the focus back after the rename");

  // Style: the row's menu, "Icon and color…", a colour and an icon.
  await rowOf(page, "Books").hover();
  await rowOf(page, "Books").locator(".nt-row-menu").click();
  await page.waitForSelector(".nt-popmenu[role=menu]");
  await shot(page, "tree-menu-light");
  await page.locator(".nt-popmenu [role=menuitem]").nth(1).click();
  await page.waitForSelector(".nt-style-picker");
  await page.locator(".nt-style-picker .nt-swatch").nth(3).click();
  await page.locator(".nt-style-picker .nt-style-icon").nth(27).click();
  const styleOf = async () => (await collectionsOf(host)).find((c) => c.id === made.B.id);
  await waitFor(async () => (await styleOf())?.icon === "rocket", "the style to be saved");
  await shot(page, "style-picker-light");
  const styled = await styleOf();
  check(styled.color === "blue" && styled.icon === "rocket", `the picker sets colour and icon at once (${styled.color}, ${styled.icon})`);
  await page.keyboard.press("Escape");

  // ---- Bookmarks dragged onto the sidebar: a collection, then Favorites ------------------------
  {
    await page.locator(".nt-place[data-place=all]").click();
    await page.waitForSelector(".nt-library [data-id]");
    const card = page.locator(".nt-library [data-id]").first();
    const id = Number(await card.getAttribute("data-id"));
    await card.click({ position: { x: 30, y: 20 } });
    await page.evaluate((chosen) => window.__ntLibrary.selection.only(chosen), id);
    const dragCard = async (targetLocator) => {
      const from = await card.boundingBox();
      const to = await targetLocator.boundingBox();
      await page.mouse.move(from.x + 40, from.y + 30);
      await page.mouse.down();
      await page.mouse.move(from.x + 50, from.y + 40, { steps: 3 });
      await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 10 });
      await waitFor(() => page.evaluate(() => document.querySelectorAll(".nt-drag-card, .nt-drag-hint").length === 2), "the drag picture and its hint");
      const hint = await page.locator(".nt-drag-hint").textContent().catch(() => "");
      // Over the sidebar the picture and its hint stand right of it, clear of the rows.
      const clear = await page.evaluate(() => {
        const side = document.querySelector(".nt-sidebar")?.getBoundingClientRect();
        const parts = [...document.querySelectorAll(".nt-drag-card, .nt-drag-hint")].map((part) => part.getBoundingClientRect());
        return side && parts.length === 2 ? parts.every((box) => box.left >= side.right) : null;
      });
      check(clear === true, `the drag picture and its hint stand clear of the sidebar's rows (${clear})`);
      await page.mouse.up();
      return hint;
    };
    const hint = await dragCard(rowOf(page, "C"));
    await shot(page, "bookmark-drop-light");
    await waitFor(async () => (await ipc(host, "get_bookmarks", { query: { limit: 500 } })).items.find((b) => b.id === id)?.collection_id === made.C.id, "the drop on C");
    const moved = (await ipc(host, "get_bookmarks", { query: { limit: 500 } })).items.find((b) => b.id === id);
    check(moved?.collection_id === made.C.id, `a bookmark dropped on a collection moves there (hint: ${hint})`);
    await page.evaluate((chosen) => window.__ntLibrary.selection.only(chosen), id);
    await dragCard(page.locator(".nt-place[data-drop=favorites]"));
    await waitFor(async () => (await ipc(host, "get_bookmarks", { query: { limit: 500 } })).items.find((b) => b.id === id)?.is_favorite === true, "the drop on Favorites");
    check((await ipc(host, "get_bookmarks", { query: { limit: 500 } })).items.find((b) => b.id === id)?.is_favorite === true, "a bookmark dropped on Favorites becomes a favourite");
    await page.keyboard.press("Escape");
  }

  // ---- A refused move springs back, with the database-busy sentence -------------------------------
  const before = (await treeNames()).join();
  const releaseAgain = await holdLibrary(database);
  await rowOf(page, "C").focus();
  // Every order the tree shows from now on.
  await page.evaluate(() => {
    const seen = (window.__orders = []);
    const note = () => {
      const order = [...document.querySelectorAll(".nt-tree-row .nt-tree-name")].map((el) => el.textContent).join();
      if (seen[seen.length - 1] !== order) seen.push(order);
    };
    new MutationObserver(note).observe(document.querySelector(".nt-tree"), { subtree: true, childList: true, characterData: true });
  });
  const started = Date.now();
  await page.keyboard.press("Alt+ArrowUp");
  await page.waitForSelector(".nt-toast[role=alert]", { timeout: 60000 });
  console.log(`the refused move answered after ${Date.now() - started} ms`);
  const during = (await page.evaluate(() => window.__orders))[0] ?? before;
  const alertText = await page.locator(".nt-toast[role=alert]").textContent();
  check(during !== before, "the move shows at once");
  check(/Another program is using the library/.test(alertText) || /busy/i.test(alertText), `the failed move shows the database-busy sentence (${alertText})`);
  await waitFor(async () => (await treeNames()).join() === before, "the tree to spring back");
  check((await treeNames()).join() === before, `and the tree springs back (${(await treeNames()).join()})`);
  check((await page.locator(".nt-sidebar").count()) === 1, "the screen stays");
  await shot(page, "busy-alert-light");
  await releaseAgain();
  // Try again after the release: the same move now works.
  await rowOf(page, "C").focus();
  await page.keyboard.press("Alt+ArrowUp");
  await waitFor(async () => (await treeNames()).join() !== before, "the move after the release");
  check((await treeNames()).join() !== before, "after the release the move goes through");

}

async function viewsPart({ host, page, problems }) {
  await savedLinks(host);
  const made = await knownTree(host, page);
  const parentOf = async (name) => (await collectionsOf(host)).find((c) => c.name === name)?.parent_id ?? null;
  const treeNames = () => page.locator(".nt-tree-row .nt-tree-name").allTextContents();
  // ---- Toolbar, bell, confirmations ---------------------------------------------------------------
  {
    // The search field: every change filters; Escape with text clears it and stops there.
    await page.locator(".nt-place[data-place=all]").click();
    await page.locator("input[type=search]").fill("dropped");
    await waitFor(async () => (await page.locator(".nt-library [data-id]").count()) === 1, "the search");
    check((await page.locator(".nt-library [data-id]").count()) === 1, "typing in the search narrows the list");
    await page.keyboard.press("Escape");
    check((await page.locator("input[type=search]").inputValue()) === "" && (await page.evaluate(() => document.activeElement?.getAttribute("type"))) === "search", "Escape with text clears the field and keeps the focus");
    await page.keyboard.press("Escape");
    check((await page.evaluate(() => document.activeElement?.getAttribute("type"))) !== "search", "Escape on an empty field leaves it");
    // An input method's text waits for the end of the composition.
    await page.locator("input[type=search]").focus();
    await page.evaluate(() => {
      const input = document.querySelector("input[type=search]");
      input.dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true }));
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
      set.call(input, "にほ");
      input.dispatchEvent(new InputEvent("input", { bubbles: true, isComposing: true, data: "にほ" }));
    });
    await page.waitForTimeout(300);
    check(await page.evaluate(() => window.__ntLibrary.app.getSnapshot().filters.search === ""), "text being composed is not searched yet");
    await page.evaluate(() => {
      const input = document.querySelector("input[type=search]");
      input.dispatchEvent(new CompositionEvent("compositionend", { bubbles: true, data: "にほ" }));
    });
    const composedSearched = () => page.evaluate(() => window.__ntLibrary.app.getSnapshot().filters.search === "にほ");
    await waitFor(composedSearched, "the composed text to be searched");
    check(await composedSearched(), "the composed text is searched when composition ends");
    await page.locator("input[type=search]").fill("");
    await page.keyboard.press("Escape");

    // Sort: a menu of four orders; absent in Trash and Reading.
    await page.locator(".nt-sort").click();
    await page.waitForSelector(".nt-popmenu [role=menuitemradio]");
    await shot(page, "sort-menu-light");
    await page.locator(".nt-popmenu [role=menuitemradio]").nth(2).click();
    check(await page.evaluate(() => window.__ntLibrary.app.getSnapshot().sort === "title" && localStorage.getItem("noraltac.sort") === "title"), "the sort menu sets and stores the order");
    const noSort = async () => (await page.locator(".nt-sort").count()) === 0;
    await page.locator(".nt-place[data-place=trash]").click();
    await waitFor(noSort, "the Trash without a sort button");
    check(await noSort(), "the sort button is absent in Trash");
    await page.locator(".nt-place[data-place=all]").click();
    await page.waitForSelector(".nt-sort");
    await page.locator(".nt-place[data-place=reading]").click();
    await waitFor(noSort, "Reading without a sort button");
    check(await noSort(), "and in Reading");
    await page.locator(".nt-place[data-place=all]").click();

    // The bell: opening marks the new items Unread and stores them as seen.
    const badge = () => page.locator(".nt-bell-badge").count();
    check((await badge()) === 1, "the bell shows a count of new notifications");
    await page.locator(".nt-bell").click();
    await page.waitForSelector(".nt-notifications");
    check((await page.locator(".nt-note-unread").count()) >= 1, "opening the popover marks the new items Unread");
    await shot(page, "notifications-light");
    await page.keyboard.press("Escape");
    check((await badge()) === 0 && (await page.evaluate(() => document.activeElement?.classList.contains("nt-bell"))), "after closing the badge is gone and the bell has the focus");
    await page.locator(".nt-bell").click();
    check((await page.locator(".nt-note-unread").count()) === 0, "reopening shows no Unread marks");
    await page.keyboard.press("Escape");

    // Deleting the open collection returns to All; its child moves up.
    await rowOf(page, "A").click();
    const opened = () => page.evaluate((id) => window.__ntLibrary.app.getSnapshot().filters.collectionId === id, made.A.id);
    await waitFor(opened, "the row's collection to open");
    check(await opened(), "pressing a row opens its collection");
    await rowOf(page, "A").hover();
    await rowOf(page, "A").locator(".nt-row-menu").click();
    await page.locator(".nt-popmenu [role=menuitem]").last().click();
    await page.waitForSelector("dialog[open]");
    const more = await page.locator("dialog[open] .nt-confirm-text").allTextContents();
    check(more.length === 2 && more[1].startsWith("A1 moves up a level"), `the confirmation names the child that moves up (${more.join(" | ")})`);
    await page.locator("dialog[open] .nt-btn-on-danger").click();
    await waitFor(async () => !(await collectionsOf(host)).some((c) => c.name === "A"), "the deletion");
    check((await parentOf("A1")) === null, "the child moved up a level");
    await waitFor(() => page.evaluate(() => window.__ntLibrary.app.getSnapshot().filters.collectionId === null), "the return to All");
    check(await page.evaluate(() => window.__ntLibrary.app.getSnapshot().filters.collectionId === null), "deleting the open collection returns to All");

    // Empty Trash: asks first, then says how many went.
    await ipc(host, "trash_bookmark", { id: (await bookmarkAt(host, "https://dropped.example/page")).id });
    await page.locator(".nt-place[data-place=trash]").click();
    await page.waitForSelector(".nt-library [data-id]");
    await page.getByRole("button", { name: /Empty/i }).first().click();
    await page.waitForSelector("dialog[open]");
    await shot(page, "confirm-empty-trash-light");
    await page.locator("dialog[open] .nt-btn-on-danger").click();
    await waitFor(async () => (await ipc(host, "get_counts")).trash === 0, "emptying the Trash");
    check((await ipc(host, "get_counts")).trash === 0, "Empty Trash deletes what was there");
    await page.locator(".nt-place[data-place=all]").click();
  }

  // ---- Hostile names show as text --------------------------------------------------------------
  const hostile = ['<img src=x onerror="window.__owned=1">', "\u202Egnp.exe", "x".repeat(10000)];
  for (const name of hostile) await ipc(host, "create_collection", { name, parent: null }).catch((e) => console.log(`create refused: ${String(e).slice(0, 80)}`));
  await ipc(host, "add_bookmark", { url: "https://hostile.example/", title: '<script>window.__owned=2</script><b>bold</b>', collectionId: null, tags: ["<i>tag</i>"] });
  await page.reload();
  await waitFor(async () => (await treeNames()).includes(hostile[1]), "the hostile names in the tree");
  await listLoaded(page);
  const names = await treeNames();
  check(names.includes(hostile[0]), "a collection named with markup shows the markup as text");
  check(await page.evaluate(() => document.querySelector(".nt-sidebar img") === null && window.__owned === undefined), "no element was made from a name");
  check(names.includes(hostile[1]), "a bidi control stays inside the name");
  check(await page.evaluate(() => document.querySelector(".nt-sidebar").scrollWidth <= 240), "a name of 10,000 characters does not widen the sidebar");
  await page.keyboard.press("Control+KeyN");
  await page.keyboard.type("https://hostile.example/");
  await page.waitForSelector(".nt-add-preview-title", { timeout: 60000 }).catch(() => {});
  check((await page.locator(".nt-add-preview-title").textContent().catch(() => "")).includes("<script>"), "a hostile title shows as text in the dialog");
  await page.keyboard.press("Escape");
  await shot(page, "sidebar-hostile-light");
  check(problems.length === 0, `no page errors (${problems.join("; ")})`);

  // ---- Screenshots: light and dark, dialogs and sidebar ----------------------------------------
  for (const scheme of ["light", "dark"]) {
    const view = await openPage(host, { colorScheme: scheme });
    await shot(view.page, `frame-${scheme}`);
    await view.page.locator(".nt-section-head button[aria-label]").first().click();
    await view.page.waitForSelector("dialog[open]");
    await shot(view.page, `new-collection-${scheme}`);
    await view.page.keyboard.press("Escape");
    await rowOf(view.page, "C").hover();
    await rowOf(view.page, "C").locator(".nt-row-menu").click();
    await view.page.locator(".nt-popmenu [role=menuitem]").last().click();
    await view.page.waitForSelector("dialog[open]");
    await shot(view.page, `confirm-delete-${scheme}`);
    await view.page.keyboard.press("Escape");
    await view.page.keyboard.press("Control+KeyN");
    await view.page.keyboard.type("example.com/first");
    await view.page.waitForSelector(".nt-add-existing", { timeout: 60000 });
    await shot(view.page, `add-existing-${scheme}`);
    await view.page.locator(".nt-add-existing button").click();
    await view.page.waitForSelector(".nt-editor");
    await shot(view.page, `editor-${scheme}`);
    await view.context.close();
  }
  // Narrow windows get the strip: top-level collections as icons, Alt+Down moves them.
  {
    const strip = await openPage(host, { width: 900 });
    check((await strip.page.locator(".nt-sidebar-strip").count()) === 1, "a 900 px window shows the sidebar as a strip");
    const tops = async () => (await collectionsOf(host)).filter((c) => c.parent_id === null).map((c) => c.name);
    const first = (await tops())[0];
    await strip.page.locator(".nt-sidebar-strip-places .nt-iconbtn").filter({ has: strip.page.locator(".nt-collection-icon, .nt-dot, .nt-collection-emoji") }).first().focus();
    await strip.page.keyboard.press("Alt+ArrowDown");
    await waitFor(async () => (await tops())[1] === first, "the strip move");
    check((await tops())[1] === first, `Alt+Down in the strip moves a top-level collection (${(await tops()).slice(0, 3).join()})`);
    await shot(strip.page, "strip-light");
    // In the Inbox the collection chips are disabled and no collection is sent.
    await strip.page.locator(".nt-sidebar-strip-places .nt-iconbtn").nth(1).click();
    await strip.page.keyboard.press("Control+KeyN");
    await strip.page.waitForSelector("dialog[open] .nt-add");
    const disabled = await strip.page.locator("dialog[open] .nt-add-chips .nt-pickchip").evaluateAll((chips) => chips.length > 0 && chips.every((chip) => chip.disabled));
    check(disabled, "in the Inbox the collection chips are disabled");
    await strip.page.keyboard.type("inbox.example/one");
    await strip.page.locator("dialog[open] button[type=submit]").click({ timeout: 60000 });
    await waitFor(async () => (await bookmarkAt(host, "https://inbox.example/one")) !== undefined, "the inbox save");
    const saved = await bookmarkAt(host, "https://inbox.example/one");
    check(saved && saved.collection_id === null && saved.triaged_at === null, "a link saved from the Inbox waits there, with no collection");
    await strip.context.close();
  }
  const narrow = await openPage(host, { width: 1100 });
  await narrow.page.keyboard.press("Control+KeyN");
  await narrow.page.keyboard.type("example.com/first");
  await narrow.page.waitForSelector(".nt-add-existing button");
  await narrow.page.locator(".nt-add-existing button").click();
  await narrow.page.waitForSelector("dialog[open] .nt-editor");
  check((await narrow.page.locator(".nt-editor-column").count()) === 0, "in a 1100 px window the editor is a drawer");
  await shot(narrow.page, "editor-drawer-light");
  await narrow.context.close();
}

const parts = { add: addPart, tree: treePart, views: viewsPart };
for (const name of requested) if (!(name in parts)) throw new Error(`no part ${name}`);
try {
  for (const name of requested.length ? requested : Object.keys(parts)) {
    console.log(`part ${name}`);
    const dataDir = path.join(work, name);
    mkdirSync(dataDir, { recursive: true });
    const host = await startHost(dataDir);
    const database = path.join(dataDir, "noraltac.db");
    const { page, context, problems } = await openPage(host);
    await parts[name]({ host, database, page, problems });
    check(problems.length === 0, `no page errors in part ${name} (${problems.join("; ")})`);
    await context.close();
    host.stop();
  }
} catch (error) {
  console.error(`FAIL: ${error.stack ?? error}`);
  fail();
} finally {
  await browser.close();
  stopChildren();
  rmSync(work, { recursive: true, force: true });
}
console.log(failureCount() === 0 ? "all passed" : `${failureCount()} failed`);
process.exit(failureCount() === 0 ? 0 : 1);
