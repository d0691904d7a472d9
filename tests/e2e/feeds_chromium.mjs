// The Feeds page, the feed menu, the bell's feed entries, the list bundle and the lists import
// in Debian's chromium against noraltac-testhost, on a data folder filled by make_test_library
// (bookmarks) and make_test_feeds (feeds, posts, hostile posts). Screenshots go to SHOT_FOLDER.
//
//   feeds_chromium.mjs HOST MAKE_TEST_LIBRARY MAKE_TEST_FEEDS SHOT_FOLDER [PART]
//
// PART: "page" (posts, keys, saving, the menu, the bell), "hostile", "bundle" or "lists";
// without one, all of them in turn on one library.

import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { check, english, finishRun, ipc, launchChromium, openHostPage, startHost, waitFor as waitUntil, workFolder } from "./testhost_support.mjs";

const [hostProgram, makeLibrary, makeFeeds, shotFolder, part = "all"] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-feeds-e2e-");
const dataDir = path.join(work, "library");
mkdirSync(dataDir, { recursive: true });
for (const [tool, args] of [
  [makeLibrary, [dataDir, "60"]],
  [makeFeeds, [dataDir, "6", "30", "--hostile"]],
]) {
  const made = spawnSync(tool, args, { encoding: "utf8" });
  if (made.status !== 0) throw new Error(`${tool} failed: ${made.stderr}`);
}

const fill = (text, values) => Object.entries(values).reduce((out, [key, value]) => out.replaceAll(`{{${key}}}`, String(value)).replaceAll(`{{${key}, number}}`, String(value)), text);
const waitFor = (what, test, ms = 30000) =>
  waitUntil(what, async () => {
    try {
      return await test();
    } catch {
      return false;
    }
  }, ms).then(
    () => true,
    (failure) => {
      check(false, `${what} (${failure.message})`);
      return false;
    },
  );

const browser = await launchChromium();
const host = await startHost(hostProgram, dataDir);
const { context, page, problems } = await openHostPage(browser, host, { timeout: 30000 });
await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: host.base });
const shot = (name) => page.screenshot({ path: path.join(shotFolder, `chromium-feeds-${name}.png`) });
const toast = page.locator(".nt-toast");
const toastSays = (text) => waitFor(`the notice “${text}”`, async () => (await toast.allTextContents()).some((shown) => shown.includes(text)));
const rows = page.locator("[data-feeds-page] [role=option][data-post]");
const selectedId = () => page.locator("[data-feeds-page] [role=option][aria-selected=true]").getAttribute("data-post").catch(() => null);
// J, and the wait until the page has selected the next post, for a key that acts on it.
const nextPost = async () => {
  const was = await selectedId();
  await page.keyboard.press("j");
  await waitFor("J to select the next post", async () => (await selectedId()) !== was);
};
const items = async (query = {}) => (await ipc(host, "list_feed_items", { query: { unread_only: false, limit: 500, ...query } })).items;
// The first lists can come before the feed cache is open, without the feeds' own titles.
let feeds = [];
await waitUntil("the feeds with their titles", async () => {
  feeds = await ipc(host, "list_feeds");
  return feeds.length > 0 && feeds.every((feed) => feed.feed_title);
}, 60000);
const byTitle = (text) => feeds.find((feed) => (feed.feed_title ?? "").includes(text));

try {
  // ---- The page: rows by day, J and K, marking read after one second ----------------------------
  if (part === "all" || part === "page") {
    await page.keyboard.press("Control+2");
    await waitFor("the Feeds page lists posts", async () => (await rows.count()) > 5);
    check((await page.locator(".nt-day-heading").first().textContent()) === english.groups.today, "the newest posts sit under “Today”");
    check(/\d+ new/.test(await page.locator("[data-status]").textContent()), `the status line counts new posts (${await page.locator("[data-status]").textContent()})`);
    await shot("list");

    // ---- The bell: the notifying feed and the one failing for a week -----------------------------------
    const failing = feeds.find((feed) => feed.health?.state === "failing");
    await page.locator(".nt-bell").click();
    const popover = page.locator(".nt-notifications");
    await waitFor("the bell lists the new posts of the notifying feeds", async () => (await popover.locator(".nt-note-feeds").count()) === 1);
    await waitFor("and the feed failing for a week", async () => (await popover.locator(".nt-note-title", { hasText: fill(english.notifications.feedsFailing, { name: failing.feed_title }) }).count()) === 1);
    await shot("bell");
    await popover.locator(`.nt-note[data-key^="feed-failing:${failing.uid}"] button`, { hasText: english.notifications.feedsUnfollow }).click();
    await toastSays(fill(english.feeds.notice.unfollowed, { name: failing.feed_title }));
    check(!(await ipc(host, "list_feeds")).some((feed) => feed.uid === failing.uid), "Unfollow in the bell unfollows the feed");

    // Passing through with J marks nothing; resting a second on a post marks that one.
    // The page notes how long each post stays selected: on a busy machine a J can take over a
    // second to be handled, and a post it rested on that long is rightly read.
    const before = new Set((await items()).filter((post) => post.read).map((post) => post.id));
    await page.evaluate(() => {
      const stays = (window.__ntStays = new Map());
      let current = null;
      let since = performance.now();
      const note = () => {
        const id = document.querySelector("[data-feeds-page] [role=option][aria-selected=true]")?.getAttribute("data-post") ?? null;
        if (id === current) return;
        const now = performance.now();
        if (current !== null) stays.set(current, Math.max(stays.get(current) ?? 0, now - since));
        current = id;
        since = now;
      };
      note();
      new MutationObserver(note).observe(document.body, { subtree: true, attributes: true, attributeFilter: ["aria-selected"] });
    });
    for (let i = 0; i < 50; i += 1) {
      await page.keyboard.press("j");
      await page.waitForTimeout(60);
    }
    const rested = Number(await selectedId());
    const readSince = async () => (await items()).filter((post) => post.read && !before.has(post.id)).map((post) => post.id);
    await waitUntil("the post rested on to be read", async () => (await readSince()).includes(rested), 30000).catch(() => undefined);
    const stays = new Map(await page.evaluate(() => [...window.__ntStays]));
    const readNow = await readSince();
    const passedThrough = readNow.filter((id) => id !== rested && (stays.get(String(id)) ?? 0) < 900);
    check(readNow.includes(rested) && passedThrough.length === 0, `only the posts rested on for a second are read (${JSON.stringify(readNow)} vs ${rested}; passed through yet read: ${JSON.stringify(passedThrough)})`);
    await page.keyboard.press("k");
    await waitFor("K moves back one post", async () => Number(await selectedId()) !== rested);
    const article = page.frameLocator(".nt-feeds-stage iframe.nt-reader-doc");
    await waitFor("the sheet shows the article in the reader frame", async () => (await article.locator(".nt-article-body p").count()) > 0);
    await shot("sheet");

    // ---- Saving: S, R, F, their notices and their undo ----------------------------------------------
    await page.keyboard.press("s");
    await toastSays(fill(english.add.savedTo, { place: english.nav.all }));
    check((await toast.locator("button", { hasText: english.add.show }).count()) === 1, "a created bookmark offers “Show it”");
    const savedId = Number(await selectedId());
    const saved = (await items()).find((post) => post.id === savedId);
    check(typeof saved?.bookmark_id === "number", "the post now names its bookmark");
    await page.keyboard.press("s");
    await toastSays(english.feeds.notice.alreadySaved);
    await page.keyboard.press("r");
    await toastSays(english.notice.toReading);
    await page.keyboard.press("f");
    await toastSays(english.feeds.notice.favorited);

    // Undo of a fresh save removes it for good; after an edit it goes to Trash instead.
    await nextPost();
    await page.keyboard.press("s");
    await toastSays(fill(english.add.savedTo, { place: english.nav.all }));
    const freshPost = Number(await selectedId());
    const fresh = (await items()).find((post) => post.id === freshPost)?.bookmark_id;
    await toast.locator("button", { hasText: english.notice.undo }).click();
    await toastSays(english.add.removed);
    const gone = await ipc(host, "get_bookmarks", { query: { id: fresh, only_trash: true, limit: 5 } }).catch(() => ({ items: [] }));
    check(!(gone.items ?? []).some((bookmark) => bookmark.id === fresh), "the fresh save left the library for good");

    await nextPost();
    await page.keyboard.press("s");
    await toastSays(fill(english.add.savedTo, { place: english.nav.all }));
    const editedPost = Number(await selectedId());
    const edited = (await items()).find((post) => post.id === editedPost)?.bookmark_id;
    const undoButton = toast.locator("button", { hasText: english.notice.undo });
    await ipc(host, "update_bookmark", { id: edited, patch: { title: "Edited meanwhile", collection: { action: "keep" } } });
    await undoButton.click();
    await toastSays(english.feeds.notice.keptInTrash);
    const trashed = await ipc(host, "get_bookmarks", { query: { only_trash: true, limit: 500 } });
    check((trashed.items ?? []).some((bookmark) => bookmark.id === edited), "an edited save stays in the Trash");

    // A post without an address: the alert, and no call.
    const noLink = (await items()).find((post) => !post.url);
    if (noLink) {
      await page.evaluate((id) => window.__ntLibrary.app.selectFeedItem(id), noLink.id);
      // It may be out of the drawn rows: the page's own state is asked, once it has drawn.
      await waitFor("the post without an address to be selected", () => page.evaluate((id) => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(window.__ntLibrary.app.getSnapshot().feedPlace.item === id)))), noLink.id));
      await page.keyboard.press("s");
      await toastSays(english.feeds.notice.noLink);
    } else check(false, "the test feeds hold a post without an address");

    // ---- Unread keeps the open post; search; Shift+A -------------------------------------------------
    await page.locator("[data-feeds-page] [role=group] button", { hasText: english.feeds.unread }).click();
    await waitFor("Unread lists only unread posts", async () => (await page.locator("[data-feeds-page] [role=option].nt-read:not([aria-selected=true])").count()) === 0);
    await rows.first().click();
    const kept = await selectedId();
    await waitFor("the open post to be read", async () => (await items()).some((post) => String(post.id) === kept && post.read));
    await page.locator("[data-feeds-page] [role=group] button", { hasText: english.feeds.allPosts }).click();
    await page.locator("[data-feeds-page] [role=group] button", { hasText: english.feeds.unread }).click();
    await waitFor("the open post stays listed after it was read", async () => (await page.locator(`[data-feeds-page] [data-post="${kept}"]`).count()) === 1);
    await page.locator("[data-feeds-page] [role=group] button", { hasText: english.feeds.allPosts }).click();

    await page.locator(`[aria-label="${english.feeds.search}"]`).first().click();
    await page.keyboard.type("zzzz-nothing");
    await waitFor("a search with no match says so", async () => (await page.locator(".nt-feeds-empty").textContent()).includes(fill(english.feeds.noMatch, { query: "zzzz-nothing" })));
    await page.keyboard.press("Shift+A");
    await page.waitForTimeout(300);
    check(!(await toast.allTextContents()).some((text) => text.includes("Marked as read")), "Shift+A does nothing while a search is applied");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await rows.first().click();
    await page.keyboard.press("Shift+A");
    await waitFor("Shift+A marks all read and says how many", async () => (await toast.allTextContents()).some((text) => /Marked as read: [\d,]+/.test(text)));
    await waitFor("the rows are dimmed", async () => (await page.locator("[data-feeds-page] [role=option]:not(.nt-read)").count()) === 0);
    await page.evaluate(() => window.__ntLibrary.app.selectFeedItem(null));
    await page.locator("[data-feeds-page] [role=group] button", { hasText: english.feeds.unread }).click();
    await waitFor("with everything read, Unread says so and offers all posts", async () => (await page.locator(".nt-feeds-empty").textContent()).includes(english.feeds.notice.allRead));
    await shot("all-read");
    await page.locator(".nt-feeds-empty button", { hasText: english.feeds.showAll }).click();
    await waitFor("“Show all posts” lists them again", async () => (await rows.count()) > 5);

    // ---- The feed menu ------------------------------------------------------------------------------
    const openMenu = async (feed) => {
      const line = page.locator(`.nt-feed-line:has([data-feed="${feed.uid}"])`);
      await line.hover();
      await line.locator(".nt-feed-menu").click();
      return page.locator("[role=menu]").first();
    };
    const moved = feeds.find((feed) => feed.health?.state === "moved");
    const plain = feeds.find((feed) => feed.health?.state === "ok" && feed.destination === "feeds");
    let menu = await openMenu(moved);
    check((await menu.locator("[role^=menuitem]", { hasText: english.feeds.menu.updateAddress }).count()) === 1, "a moved feed offers “Update the address”");
    await shot("feed-menu");
    await page.keyboard.press("Escape");
    menu = await openMenu(plain);
    check((await menu.locator("[role^=menuitem]", { hasText: english.feeds.menu.updateAddress }).count()) === 0, "a feed that did not move does not");
    await menu.locator("[role^=menuitem]", { hasText: english.feeds.menu.destination }).click();
    await page.locator("[role^=menuitem]", { hasText: english.feeds.destinations.notify }).click();
    await toastSays(fill(english.feeds.notice.destination, { name: plain.feed_title, place: english.feeds.destinations.notify }));
    menu = await openMenu(plain);
    await menu.locator("[role^=menuitem]", { hasText: english.feeds.menu.copy }).click();
    await toastSays(english.notice.copied);
    menu = await openMenu(plain);
    await menu.locator("[role^=menuitem]", { hasText: english.feeds.menu.rename }).click();
    const rename = page.locator("dialog[open]");
    await rename.locator("input").fill("My own name");
    await shot("rename");
    await rename.locator("button[type=submit]").click();
    await waitFor("the renamed feed shows its new name", async () => (await page.locator(`[data-feed="${plain.uid}"]`).textContent()).includes("My own name"));
    menu = await openMenu(plain);
    await menu.locator("[role^=menuitem]", { hasText: english.feeds.menu.rename }).click();
    await rename.locator("input").fill("");
    await rename.locator("button[type=submit]").click();
    await waitFor("an empty name gives the feed's own title back", async () => (await page.locator(`[data-feed="${plain.uid}"]`).textContent()).includes(plain.feed_title));
    menu = await openMenu(moved);
    await menu.locator("[role^=menuitem]", { hasText: english.feeds.menu.updateAddress }).click();
    await toastSays(fill(english.feeds.notice.addressUpdated, { name: moved.feed_title }));

    // Unfollow from the menu, with its confirmation.
    menu = await openMenu(plain);
    await menu.locator("[role^=menuitem]", { hasText: english.feeds.menu.unfollow }).click();
    const confirm = page.locator("dialog[open]");
    check((await confirm.textContent()).includes(english.feeds.unfollow.text), "the unfollow confirmation explains what stays");
    await shot("unfollow");
    await confirm.locator("button", { hasText: english.feeds.unfollow.confirm }).click();
    await toastSays(fill(english.feeds.notice.unfollowed, { name: plain.feed_title }));

    // Last, as it fetches every feed again (and, with no network here, changes their health).
    await rows.first().click();
    // The check may end within a frame here (no feed can be reached): the page notes whether
    // the status ever said so.
    await page.evaluate((checking) => {
      window.__sawChecking = false;
      const look = () => {
        if (document.querySelector("[data-status]")?.textContent?.includes(checking) || document.querySelector(".nt-spinning")) window.__sawChecking = true;
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    }, english.feeds.checking);
    await page.keyboard.press("Control+r");
    await waitFor("Ctrl+R checks for new posts", () => page.evaluate(() => window.__sawChecking), 30000);

    // Narrow: the list alone, then the post alone with its way back.
    await page.setViewportSize({ width: 820, height: 760 });
    await waitFor("a narrow window shows the open post alone", async () => (await page.locator(".nt-feeds-list").isHidden()) && (await page.locator(".nt-feeds-stage").isVisible()));
    await shot("narrow-sheet");
    await page.locator(`[aria-label="${english.feeds.back}"]`).click();
    await waitFor("Back shows the list alone", async () => (await page.locator(".nt-feeds-list").isVisible()) && (await page.locator(".nt-feeds-stage").isHidden()));
    await shot("narrow-list");
    await page.setViewportSize({ width: 1280, height: 820 });
  }

  // ---- Hostile posts: shown as text, nothing runs, no javascript: link --------------------------------
  if (part === "all" || part === "hostile") {
    await page.keyboard.press("Control+2");
    const hostileFeed = byTitle("Hostile feed");
    await page.locator(`[data-feed="${hostileFeed.uid}"]`).click();
    await waitFor("the hostile feed lists its posts", async () => (await rows.count()) >= 3);
    for (let i = 0; i < (await rows.count()); i += 1) {
      await rows.nth(i).click();
      await page.waitForTimeout(400);
    }
    check((await page.evaluate(() => window.__pwned)) === undefined, "no probe in a title, excerpt, author, feed name or article ran");
    check((await page.locator("[data-feeds-page] a[href^='javascript:'], [data-feeds-page] [href^='javascript:']").count()) === 0, "no javascript: address became a link");
    check((await page.locator("[data-feeds-page] script, [data-feeds-page] iframe:not(.nt-reader-doc), [data-feeds-page] form, [data-feeds-page] svg:not(.lucide)").count()) === 0, "no script, frame, form or foreign svg is in the page");
    const markupPost = rows.filter({ hasText: "Markup title" });
    await markupPost.click();
    const frame = page.frameLocator(".nt-feeds-stage iframe.nt-reader-doc");
    await waitFor("the probe post's article is drawn", async () => (await frame.locator(".nt-article-body").textContent()).includes("After the probes"));
    const inside = await frame.locator("body").evaluate((body) => ({
      probes: body.querySelectorAll("script, iframe, form, svg, [onerror], [onload], [onclick]").length,
      links: [...body.querySelectorAll("a[href]")].map((a) => a.getAttribute("href")),
      pwned: window.__pwned ?? window.parent.__pwned ?? null,
    }));
    check(inside.probes === 0 && inside.pwned === null, `the article in the frame holds no script, frame, form, svg or handler (${JSON.stringify(inside)})`);
    check(!inside.links.some((href) => /^\s*javascript:/i.test(href)), `no javascript: link in the article (${JSON.stringify(inside.links)})`);
    check(inside.links.includes("https://safe.example/"), "the web link stays a link");
    const markup = rows.filter({ hasText: "Markup title" });
    check((await markup.locator(".nt-post-title").textContent()).includes("<img src=x"), "a title with markup reads as text");
    await markup.click();
    await waitFor("the markup post to be selected", async () => (await markup.getAttribute("aria-selected")) === "true");
    await page.keyboard.press("o");
    check((await page.locator(`[aria-label="${english.feeds.open}"]`).isDisabled()) === true, "a javascript: post address leaves “Open in browser” disabled");
    const box = await page.locator(".nt-feeds-list").boundingBox();
    check(box && box.width <= 381, "10,000 characters do not widen the list");
    await shot("hostile");
    const line = page.locator(`.nt-feed-line:has([data-feed="${hostileFeed.uid}"])`);
    await line.hover();
    await line.locator(".nt-feed-menu").click();
    const site = page.locator("[role^=menuitem]", { hasText: english.feeds.menu.openSite });
    check((await site.getAttribute("aria-disabled")) === "true" || (await site.isDisabled()), "a javascript: site address leaves “Open site” disabled");
    await page.keyboard.press("Escape");
    // The sheet in each reader palette, for a person to judge.
    for (const theme of ["white", "paper", "sepia", "dark"]) {
      await page.evaluate((chosen) => localStorage.setItem("noraltac.readerTheme", chosen), theme);
      await page.reload();
      await rows.first().waitFor();
      await page.locator("[data-feeds-page] [role=option][data-post]", { hasText: "Markup title" }).click();
      await waitFor(`the ${theme} sheet draws its article`, async () => (await page.frameLocator(".nt-feeds-stage iframe.nt-reader-doc").locator(".nt-article-body p").count()) > 0);
      await shot(`sheet-${theme}`);
    }
    await page.locator(".nt-feeds-stage .nt-aa-button").click();
    await waitFor("the text and theme panel opens from the sheet", async () => (await page.locator(".nt-feeds-stage .nt-aa-button").getAttribute("aria-expanded")) === "true");
    await shot("text-theme");
    await page.keyboard.press("Escape");
    await page.evaluate(() => localStorage.removeItem("noraltac.readerTheme"));
  }

  // ---- The bundle: a collection, a tag, feeds and 12 bookmarks dropped on the capsule ---------------------
  if (part === "all" || part === "bundle") {
    await page.keyboard.press("Control+1");
    await page.locator(".nt-library [data-id]").first().waitFor();
    const capsule = page.locator("[data-bundle-capsule]");
    const dragTo = async (from, to) => {
      const a = await from.boundingBox();
      await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
      await page.mouse.down();
      await page.mouse.move(a.x + a.width / 2 + 30, a.y + a.height / 2 + 10, { steps: 4 });
      await page.mouse.move(700, 500, { steps: 6 });
      await capsule.waitFor();
      const b = await capsule.boundingBox();
      await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 8 });
      await page.mouse.up();
    };
    // Twelve bookmarks: select them, then drag one of them.
    const cards = page.locator(".nt-library [data-id]");
    await cards.nth(0).click({ modifiers: ["Control"] });
    for (let i = 1; i < 12; i += 1) await cards.nth(i).click({ modifiers: ["Control"] });
    await dragTo(cards.nth(0), capsule);
    await waitFor("12 bookmarks are in the bundle", async () => (await capsule.getAttribute("aria-label")) === fill(english.bundle.label_other, { count: 12 }));
    check((await page.locator(".nt-bundle-flyer").count()) <= 5, "at most five cards fly");
    await page.keyboard.press("Escape");
    const tree = page.locator(".nt-tree-row").first();
    await dragTo(tree, capsule);
    const tag = page.locator(".nt-tag-chips button").first();
    if ((await tag.count()) > 0) await dragTo(tag, capsule);
    await page.keyboard.press("Control+2");
    const feedRow = page.locator(".nt-feed-row[data-feed]").first();
    await dragTo(feedRow, capsule);
    await waitFor("the feed joined the bundle", async () => (await page.evaluate(() => document.querySelector("[data-bundle-capsule]")?.getAttribute("aria-label"))) !== fill(english.bundle.label_other, { count: 12 }));
    await page.keyboard.press("Control+1");
    await capsule.click();
    const panel = page.locator("[data-bundle-panel]");
    await panel.waitFor();
    await shot("bundle-panel");
    const sections = await panel.locator("[data-section]").evaluateAll((nodes) => nodes.map((node) => node.getAttribute("data-section")));
    check(sections[0] === "links" && sections.some((key) => key.startsWith("collection:")) && sections[sections.length - 1] === "feeds", `sections run links, collections and tags, feeds (${sections})`);

    // Copy as Markdown, then save through the host's dialog queue.
    await panel.locator("button", { hasText: english.bundle.copy }).click();
    await waitFor("the copy says how many links", async () => /Copied [\d,]+ links? as Markdown/.test(await panel.textContent()));
    const markdown = await page.evaluate(() => navigator.clipboard.readText());
    check(markdown.startsWith("# ") && markdown.includes("](http"), "the clipboard holds the Markdown list");
    const target = path.join(work, "shared.ntac");
    await fetch(`${host.base}/test/dialogs`, { method: "POST", headers: { Authorization: `Bearer ${host.token}`, "Content-Type": "application/json" }, body: JSON.stringify({ answers: [{ path: target }] }) });
    await panel.locator("button", { hasText: english.bundle.save }).click();
    await waitFor("the save says where", async () => (await panel.textContent()).includes("Saved "));
    const asked = await (await fetch(`${host.base}/test/dialogs`, { headers: { Authorization: `Bearer ${host.token}` } })).json();
    check(asked.asked?.length === 1, `one save dialog was asked (${JSON.stringify(asked)})`);

    // A bookmark deleted forever leaves the bundle.
    const inside = await panel.locator(".nt-bundle-entry").first().getAttribute("data-entry");
    const id = Number(inside.slice(2));
    await ipc(host, "trash_bookmark", { id });
    await ipc(host, "delete_forever", { id });
    await waitFor("one item left the bundle", async () => (await panel.locator(".nt-bundle-meta").textContent()).includes(fill(english.bundle.left_one, { count: 1 })));
    await shot("bundle-left");

    // Clear, then Undo.
    const countBefore = await capsule.getAttribute("aria-label");
    await panel.locator(".nt-bundle-head button", { hasText: english.bundle.clear }).click();
    await toastSays(english.bundle.cleared);
    await toast.locator("button", { hasText: english.notice.undo }).click();
    await waitFor("Undo brings everything back", async () => (await capsule.getAttribute("aria-label")) === countBefore);
    await page.keyboard.press("Escape");
    await waitFor("Escape closes the panel", async () => (await panel.count()) === 0);
    await shot("bundle-capsule");
  }

  // ---- A list of 5,000 items imported ----------------------------------------------------------------------
  if (part === "all" || part === "lists") {
    await page.keyboard.press("Control+1");
    const list = {
      format: "noral",
      app: "tac",
      kind: "list",
      version: "1.0",
      title: "Five thousand links",
      description: "A long description that runs on and on so that it does not fit on one line of the dialog and needs its more button to be read whole.",
      updated: "2026-03-04",
      items: Array.from({ length: 5000 }, (_, i) => ({ type: "link", url: `https://list-${i}.example/page`, title: `Link ${i}` })),
    };
    await page.evaluate(async (text) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([text], "five.ntac", { type: "" }));
      const area = document.querySelector(".nt-library") ?? document.body;
      const box = area.getBoundingClientRect();
      const at = { clientX: Math.round(box.left + box.width / 2), clientY: Math.round(box.top + box.height / 2) };
      const send = (type) => (document.elementFromPoint(at.clientX, at.clientY) ?? area).dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, composed: true, dataTransfer: transfer, ...at }));
      send("dragenter");
      send("dragover");
      await new Promise((r) => setTimeout(r, 150));
      send("dragover");
      send("drop");
    }, JSON.stringify(list));
    const dialog = page.locator("dialog[open]");
    await waitFor("the list preview opens", async () => (await dialog.textContent()).includes("Five thousand links"), 60000);
    check((await dialog.textContent()).includes("Mar 4, 2026"), "the updated date reads as a date");
    check((await dialog.locator(".nt-list-item").count()) < 120, `5,000 rows are drawn a few at a time (${await dialog.locator(".nt-list-item").count()})`);
    await dialog.locator(".nt-import-description button", { hasText: english.lists.more }).click();
    check((await dialog.locator(".nt-import-description button", { hasText: english.lists.less }).count()) === 1, "the description opens with “less”");
    await shot("list-import");
    await dialog.locator("button", { hasText: english.lists.accept ?? "Accept" }).click();
    await waitFor("the import reports", async () => (await dialog.textContent()).includes(english.lists.imported ?? "List imported"), 110000);
    await shot("list-report");
  }
  check(problems.length === 0, `no page errors (${problems.join("; ")})`);
} catch (failure) {
  console.error(failure);
  check(false, "the run went through");
}
await context.close();
writeFileSync(path.join(shotFolder, "feeds-done.txt"), "done\n");
await finishRun(browser, work, "feeds");
