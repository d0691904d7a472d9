// The Feeds mode of the sidebar and the follow form in Debian's chromium against
// noraltac-testhost; run through follow_chromium.sh, inside a network namespace where
// news.test (a page that announces two feeds), plain.test (none), feedonly.test (a feed
// address) and broken.test (a feed that stops answering) are served from 203.0.113.10:80 by
// this script. The host's feed clock is the real time plus an offset the script moves, so a
// feed can fail for a week. Screenshots go to SHOT_FOLDER.
//
//   follow_chromium.sh /path/to/noraltac-testhost SHOT_FOLDER

import http from "node:http";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { check, english, feedClock, ipc, runOnFreshLibrary, workFolder } from "./testhost_support.mjs";

const [hostProgram, shotFolder] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-follow-e2e-");

const now = new Date();
// The first post is from today however early today is (two hours back, or half the time
// since midnight when that is less), the next ones 8 hours apart.
const sinceMidnight = now.getTime() - new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
const firstAgo = Math.min(2 * 3600_000, sinceMidnight / 2);
const postedAgo = (i) => new Date(now.getTime() - firstAgo - i * 8 * 3600_000).toUTCString();
const rss = (title, link, count) => `<?xml version="1.0"?>
<rss version="2.0"><channel><title>${title}</title><link>${link}</link><description>d</description>
${Array.from({ length: count }, (_, i) => `<item><title>Post ${i}</title><link>${link}${i}</link><guid>${link}${i}</guid><pubDate>${postedAgo(i)}</pubDate></item>`).join("\n")}
</channel></rss>`;
const pages = {
  "news.test/": ["text/html", `<!doctype html><html><head><title>News Daily</title><meta property="og:site_name" content="News Daily">
<link rel="alternate" type="application/rss+xml" title="Front page" href="/front.rss">
<link rel="alternate" type="application/rss+xml" title="Comments" href="/comments.rss"></head><body>news</body></html>`],
  "news.test/front.rss": ["application/rss+xml", rss("News front page", "http://news.test/", 9)],
  "news.test/comments.rss": ["application/rss+xml", rss("News comments", "http://news.test/c", 2)],
  "plain.test/": ["text/html", "<!doctype html><html><head><title>Plain page</title></head><body>no feed here</body></html>"],
  "feedonly.test/feed.rss": ["application/rss+xml", rss("Only a feed", "http://feedonly.test/", 3)],
  "broken.test/feed.rss": ["application/rss+xml", rss("Broken feed", "http://broken.test/", 2)],
};
let brokenAnswers = true;
const server = http.createServer((request, response) => {
  const address = `${(request.headers.host ?? "").replace(/:\d+$/, "")}${request.url}`;
  if (address === "broken.test/feed.rss" && !brokenAnswers) {
    response.writeHead(500).end("down");
    return;
  }
  const page = pages[address];
  if (!page) {
    response.writeHead(404).end("not here");
    return;
  }
  response.writeHead(200, { "Content-Type": page[0] }).end(page[1]);
});
await new Promise((resolve, reject) => server.once("error", reject).listen(80, "203.0.113.10", resolve));

const clock = feedClock(path.join(work, "feed-clock"));
const DAY = 86400;

const waitFor = async (what, test, timeout = 60000) => {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    last = await test().catch((error) => String(error));
    if (last === true) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  check(false, `${what} (last: ${JSON.stringify(last)})`);
  return false;
};

// Every wait stays short: a missing element fails the check instead of stalling the run.
await runOnFreshLibrary(hostProgram, work, "follow", { timeout: 30000, hostArgs: ["--feed-clock", clock.file] }, async ({ host, page }) => {
  const dialog = page.locator("dialog[open] .nt-add");
  const mainButton = dialog.locator("button[type=submit]");
  const shot = (name) => page.screenshot({ path: path.join(shotFolder, `chromium-${name}.png`) });

  // ---- Feeds mode with nothing followed -------------------------------------------------------
  await page.keyboard.press("Control+2");
  await waitFor("Ctrl+2 shows the Feeds places", async () => (await page.locator("[data-feed-place]").allTextContents()).join("|").startsWith(`${english.nav.allRow}`) || "no feed places");
  const placeNames = await page.locator("[data-feed-place] .nt-place-name").allTextContents();
  check(JSON.stringify(placeNames) === JSON.stringify([english.nav.allRow, english.feeds.today, english.feeds.savedFromFeeds]), `the Feeds places are All, Today, Saved from feeds (saw ${placeNames})`);
  check((await page.locator(".nt-sidebar-new").textContent()).includes(english.feeds.follow), "the main button reads “Follow a site”");
  const followRow = page.locator(".nt-sidebar .nt-feed-row", { hasText: english.feeds.followSite });
  await waitFor("with no feed, one row “Follow a site…”", async () => (await followRow.count()) === 1 || "none");
  await shot("feeds-sidebar-empty");

  // ---- The follow form: a page with no feed, then a page with two --------------------------------
  await followRow.click();
  await dialog.waitFor({ timeout: 30000 });
  check((await page.locator("dialog[open] h2, dialog[open] .nt-dialog-title").first().textContent()).includes(english.feeds.follow), "the follow form is titled “Follow a site”");
  check((await dialog.locator("input[type=url]").getAttribute("placeholder")) === english.add.followPlaceholder, "its field asks for a site's address");
  await dialog.locator("input[type=url]").fill("http://plain.test/");
  await page.keyboard.press("Enter");
  await waitFor("a page without a feed says “No feed found on this page”", async () => (await dialog.textContent()).includes(english.add.followNoFeed) || (await dialog.locator(".nt-add-slot").textContent()));
  check(await mainButton.isDisabled(), "with nothing to follow the Follow button is disabled");

  await dialog.locator("input[type=url]").fill("http://news.test/");
  await page.keyboard.press("Enter");
  const offer = dialog.locator(".nt-add-feed");
  await waitFor("news.test offers its feed with how often it posts", async () => /About \d+ new posts? a day/.test(await offer.textContent()) || (await offer.textContent()));
  check((await offer.textContent()).includes(english.add.feedHas.replace("{{site}}", "News Daily")), "the offer names the site");
  check((await offer.textContent()).includes("last one"), "the offer says when the last post came");
  const choose = dialog.locator("select");
  check((await choose.count()) === 1 && (await choose.locator("option").allTextContents()).join("|") === "Front page|Comments", "two announced feeds give the “Which feed” choice");
  check((await dialog.locator(".nt-add-chips").count()) === 0, "the follow form has no collection chips");
  check((await mainButton.textContent()) === english.add.feedFollow, "the button reads “Follow”");
  check((await dialog.locator("button[role=radio][aria-checked=true]").textContent()) === english.add.feedDestFeeds, "new posts go to “Feeds only” unless chosen otherwise");
  await shot("follow-form");
  await mainButton.click();
  await waitFor("Follow closes the dialog", async () => (await dialog.count()) === 0 || "still open");
  const feeds = await ipc(host, "list_feeds");
  check(feeds.length === 1 && feeds[0].url === "http://news.test/front.rss" && feeds[0].destination === "feeds", `subscribe_feed got the first candidate, to Feeds only (${JSON.stringify(feeds.map((f) => [f.url, f.destination]))})`);

  // ---- The feed's row in the sidebar ------------------------------------------------------------------
  const feedRow = page.locator(`.nt-sidebar [data-feed="${feeds[0]?.uid}"]`);
  await waitFor("the followed feed has its row", async () => (await feedRow.count()) === 1 || "no row");
  await waitFor("the row shows its name and unread count once fetched", async () => /News front page\s*9/.test(await feedRow.textContent()) || (await feedRow.textContent()));
  await waitFor("the All row counts every unread post", async () => (await page.locator('[data-feed-place="all"]').textContent()).includes("9") || (await page.locator('[data-feed-place="all"]').textContent()));
  await feedRow.click();
  await waitFor("pressing the row opens that feed", async () => (await feedRow.getAttribute("aria-current")) === "page" || "not current");
  await shot("feeds-sidebar");

  // ---- Back in Bookmarks: the Feeds tab's dot, then the add dialog's offer and switch --------------------
  await page.keyboard.press("Control+1");
  const feedsTab = page.locator('.nt-mode-switch [role=tab]', { hasText: english.feeds.title });
  await waitFor("the Feeds tab shows a dot and “Feeds: 9 new” while posts are unread", async () => (await feedsTab.locator(".nt-mode-dot").count()) === 1 && (await feedsTab.getAttribute("title")) === `${english.feeds.title}: 9 new` || (await feedsTab.getAttribute("title")));
  await page.keyboard.press("Control+n");
  await dialog.waitFor({ timeout: 30000 });
  await dialog.locator("input[type=url]").fill("http://news.test/");
  await page.keyboard.press("Enter");
  await waitFor("a page of a site already followed says “You follow this site”", async () => (await offer.textContent()).includes(english.add.feedFollowed) || (await offer.textContent()));
  check((await mainButton.textContent()) === english.add.save, "and the button stays “Save link”");
  await page.keyboard.press("Escape");
  await waitFor("Escape closes the dialog", async () => (await dialog.count()) === 0 || "open");

  // A feed address itself: the form turns into following it.
  await page.keyboard.press("Control+n");
  await dialog.waitFor({ timeout: 30000 });
  await dialog.locator("input[type=url]").fill("http://feedonly.test/feed.rss");
  await page.keyboard.press("Enter");
  await waitFor("a feed address offers “Follow Only a feed”", async () => (await offer.textContent()).includes(english.add.feedFollowTitle.replace("{{title}}", "Only a feed")) || (await offer.textContent()));
  check((await mainButton.textContent()) === english.add.feedFollow, "a feed address turns the button into “Follow”");
  await shot("add-feed-address");
  await dialog.locator("button[role=radio]", { hasText: english.add.feedDestInbox }).click();
  await mainButton.click();
  await waitFor("Follow on a feed address closes the dialog", async () => (await dialog.count()) === 0 || "still open");
  const second = (await ipc(host, "list_feeds")).find((feed) => feed.url === "http://feedonly.test/feed.rss");
  check(second?.destination === "inbox", `the feed address is followed with “Sort them like Inbox” (${JSON.stringify(second?.destination)})`);

  // ---- The followed site's posts by day, then a check that brings new ones -------------------------
  const news = (await ipc(host, "list_feeds")).find((feed) => feed.url === "http://news.test/front.rss");
  await ipc(host, "update_feed", { uid: news.uid, title: null, destination: "notify" });
  await page.keyboard.press("Control+2");
  await page.locator(`.nt-sidebar [data-feed="${news.uid}"]`).click();
  const postRows = page.locator("[data-feeds-page] [role=option][data-post]");
  await waitFor("the site's posts are listed", async () => (await postRows.count()) === 9 || (await postRows.count()));
  const headings = await page.locator("[data-feeds-page] .nt-day-heading").allTextContents();
  check(headings[0] === english.groups.today && headings[1] === english.groups.yesterday && headings.length >= 3, `the posts sit under their days (${JSON.stringify(headings)})`);
  const status = page.locator("[data-feeds-page] [data-status]");
  await waitFor("the status line counts 9 new", async () => (await status.textContent()).startsWith("9 new") || (await status.textContent()));
  await shot("feeds-page-followed");
  // Three new posts on the site, then Ctrl+R.
  pages["news.test/front.rss"][1] = rss("News front page", "http://news.test/", 9).replace(
    "<item>",
    [0, 1, 2].map((i) => `<item><title>Fresh ${i}</title><link>http://news.test/fresh${i}</link><guid>http://news.test/fresh${i}</guid><pubDate>${new Date(Date.now() - (i + 1) * 60_000).toUTCString()}</pubDate></item>`).join("\n") + "\n<item>",
  );
  await postRows.first().click();
  // Rested on for a second, the first post is read before the check.
  await waitFor("the first post is read", async () => (await ipc(host, "list_feed_items", { query: { feed_uid: news.uid, unread_only: false, limit: 1 } })).items[0]?.read === true || "unread");
  await page.keyboard.press("Control+r");
  await waitFor("the check brings the three new posts", async () => (await postRows.filter({ hasText: "Fresh" }).count()) === 3 || (await postRows.count()));
  await waitFor("the status line says 11 new (one was read)", async () => (await status.textContent()).startsWith("11 new") || (await status.textContent()));
  await waitFor("the feed's chip follows", async () => (await page.locator(`.nt-sidebar [data-feed="${news.uid}"] .nt-count-chip`).textContent()) === "11" || "no chip");
  await page.locator(".nt-bell").click();
  await waitFor("the bell tells of the new posts", async () => /11 new posts/.test(await page.locator(".nt-notifications .nt-note-feeds").textContent()) || "no entry");
  await shot("feeds-live-bell");
  await page.keyboard.press("Escape");

  // ---- A feed that stops answering: failing after a week of the feed clock, then Unfollow -----------
  const broken = await ipc(host, "subscribe_feed", { url: "http://broken.test/feed.rss", title: null, destination: "feeds" });
  const brokenFeed = async () => (await ipc(host, "list_feeds")).find((feed) => feed.uid === broken.uid);
  await waitFor("the new feed is fetched once", async () => (await brokenFeed())?.total === 2 || JSON.stringify(await brokenFeed()));
  brokenAnswers = false;
  const failingNote = page.locator(`.nt-notifications .nt-note[data-key^="feed-failing:${broken.uid}:"]`);
  // Checked at the clock's time: after the run the feed's last fetch is on the clock's day.
  const checkAt = async (offset, state) => {
    clock.set(offset);
    const day = new Date(Date.now() + offset * 1000).toISOString().slice(0, 10);
    await ipc(host, "refresh_feeds", { feedUid: broken.uid });
    await waitFor(`a check at ${offset / DAY} days has its fetch on the clock's day ${day}`, async () => (await brokenFeed())?.fetched_at?.startsWith(day) || (await brokenFeed())?.fetched_at);
    const health = (await brokenFeed()).health;
    check(health.state === state, `the feed is ${state} ${(-offset / DAY).toFixed(2)} days before now (${JSON.stringify(health)})`);
    return health;
  };
  // Its first failure a week and an hour ago; six days later it is not failing yet.
  await checkAt(-(7 * DAY + 3600), "ok");
  await checkAt(-(DAY + 3600), "ok");
  await page.locator(".nt-bell").click();
  await page.locator(".nt-notifications").waitFor();
  check((await failingNote.count()) === 0, "a feed failing for six days is not in the bell");
  await page.keyboard.press("Escape");
  const health = await checkAt(0, "failing");
  check(Date.now() - new Date(health.since).getTime() >= 7 * DAY * 1000, `it fails since its first failure (${health.since})`);
  await page.locator(".nt-bell").click();
  await waitFor("the bell says the feed isn't updating", async () => (await failingNote.locator(".nt-note-title").textContent().catch(() => "")) === english.notifications.feedsFailing.replace("{{name}}", "Broken feed") || (await page.locator(".nt-notifications").textContent()));
  check((await failingNote.textContent()).includes(english.notifications.feedsFailingText), "with the week in its text");
  await shot("feeds-failing-bell");
  await failingNote.locator("button", { hasText: english.notifications.feedsUnfollow }).click();
  await waitFor("Unfollow says so", async () => (await page.locator(".nt-toast").allTextContents()).some((t) => t.includes(english.feeds.notice.unfollowed.replace("{{name}}", "Broken feed"))) || (await page.locator(".nt-toast").allTextContents()).join("|"));
  check((await brokenFeed()) === undefined, "Unfollow in the bell unfollows the feed");
});
clock.stop();
server.close();
