// The Feeds page in the real window, through WebKitWebDriver, one part per run:
// - page: posts by day, J and the sheet with its article in the reader frame, S with its
//   notice, the hostile posts shown as text with nothing run, the feed menu and the bell's
//   feed entries, on generated bookmarks and feeds;
// - looks: the sheet in each reader palette;
// - failing: feeds followed from sites this script serves (the run is inside a network
//   namespace of its own, see window_feeds_webdriver.sh), one of which stops answering; on
//   the window's feed clock (the real time plus an offset this script moves) it is not
//   failing after six days, it is after seven, and the bell's Unfollow unfollows it;
// - bundle: "Share as list…" and the panel's Add, then a collection, a tag, a feed and 12
//   bookmarks dragged onto the capsule with the X server's own pointer (WebKit's drags need
//   real pointer events), the panel's sections, Clear and Undo.
// Screenshots go to SHOT_FOLDER.
//
//   node window_feeds_webdriver.mjs /path/to/noraltac WORK_FOLDER SHOT_FOLDER PART
// Runs inside a virtual screen and a session bus of its own (see window_feeds_webdriver.sh).

import { spawnSync } from "node:child_process";
import http from "node:http";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { By, Key, callBridge, check, exitWithTally, failedWith, openWindow, saveShot, sleep, startWebDriver, until, windowEnvironment } from "./webdriver_support.mjs";
import { english, feedClock } from "./testhost_support.mjs";

const [programArg, work, shotFolder, part = "page"] = process.argv.slice(2);
const program = path.resolve(programArg);
mkdirSync(shotFolder, { recursive: true });
const env = windowEnvironment(work);
const fill = (text, values) => Object.entries(values).reduce((out, [key, value]) => out.replaceAll(`{{${key}}}`, String(value)).replaceAll(`{{${key}, number}}`, String(value)), text);

// The feed clock of the window: the real time plus an offset this script moves.
const clock = feedClock(path.join(work, "feed-clock"));
const DAY = 86400;

// The sites of the failing part, on the namespace's public-looking address.
const now = new Date();
const rss = (title, link, count) => `<?xml version="1.0"?>
<rss version="2.0"><channel><title>${title}</title><link>${link}</link><description>d</description>
${Array.from({ length: count }, (_, i) => `<item><title>Post ${i}</title><link>${link}${i}</link><guid>${link}${i}</guid><pubDate>${new Date(now.getTime() - (2 + i * 8) * 3600_000).toUTCString()}</pubDate></item>`).join("\n")}
</channel></rss>`;
const sites = {
  "news.test/front.rss": rss("News front page", "http://news.test/", 5),
  "broken.test/feed.rss": rss("Broken feed", "http://broken.test/", 2),
};
let brokenAnswers = true;
let server = null;
if (part === "failing") {
  server = http.createServer((request, response) => {
    const address = `${(request.headers.host ?? "").replace(/:\d+$/, "")}${request.url}`;
    if (address === "broken.test/feed.rss" && !brokenAnswers) return void response.writeHead(500).end("down");
    if (!sites[address]) return void response.writeHead(404).end("not here");
    response.writeHead(200, { "Content-Type": "application/rss+xml" }).end(sites[address]);
  });
  await new Promise((resolve, reject) => server.once("error", reject).listen(80, "203.0.113.10", resolve));
}

// The X server's own pointer and keys, at the page's places: the viewport starts at the
// window's corner (it has no frame).
const xdotool = (...args) => {
  const run = spawnSync("xdotool", args.map(String), { env, encoding: "utf8", timeout: 10000 });
  if (run.status !== 0) throw new Error(`xdotool ${args.join(" ")}: ${run.stderr}`);
  return run.stdout;
};
const windowCorner = () => {
  const id = xdotool("search", "--onlyvisible", "--name", "^Noral Tac$").trim().split("\n")[0];
  const values = Object.fromEntries(xdotool("getwindowgeometry", "--shell", id).split("\n").map((line) => line.split("=")));
  return { x: Number(values.X), y: Number(values.Y) };
};

const webdriver = await startWebDriver(env);
let driver;
// Runs `body` in the page until it answers something other than null, for up to `ms`.
const poll = async (what, body, ms = 30000) => {
  const deadline = Date.now() + ms;
  let last = null;
  while (Date.now() < deadline) {
    last = await driver.executeScript(body).catch((error) => String(error));
    if (last !== null && last !== false && last !== undefined) return last;
    await sleep(150);
  }
  check(false, `WebKit: ${what} (last ${JSON.stringify(last)})`);
  return null;
};
const keys = async (...sequence) => {
  await driver.actions().sendKeys(...sequence).perform();
  await sleep(120);
};
const toastHas = (text) => poll(`the notice “${text}”`, `return [...document.querySelectorAll(".nt-toast")].some((t) => t.textContent.includes(${JSON.stringify(text)})) || null;`);
const centreOf = (css, index = 0) =>
  driver.executeScript(
    `const node = document.querySelectorAll(arguments[0])[arguments[1]];
     if (!node) return null;
     node.scrollIntoView({ block: "nearest" });
     const r = node.getBoundingClientRect();
     return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };`,
    css,
    index,
  );
// A press on the element, a walk of the pointer out to the library and onto the capsule, and
// the release there, in small steps the page sees as pointer moves.
const dragToCapsule = async (css, index = 0) => {
  const corner = windowCorner();
  const from = await centreOf(css, index);
  if (!from) throw new Error(`nothing to drag at ${css}`);
  const walk = async (a, b, steps) => {
    for (let i = 1; i <= steps; i++) {
      xdotool("mousemove", corner.x + Math.round(a.x + ((b.x - a.x) * i) / steps), corner.y + Math.round(a.y + ((b.y - a.y) * i) / steps));
      await sleep(40);
    }
  };
  xdotool("mousemove", corner.x + from.x, corner.y + from.y);
  await sleep(80);
  xdotool("mousedown", 1);
  const middle = { x: 700, y: 500 };
  await walk(from, { x: from.x + 30, y: from.y + 10 }, 4);
  await walk({ x: from.x + 30, y: from.y + 10 }, middle, 8);
  const capsule = await poll(`the capsule shows while ${css} is dragged`, `const r = document.querySelector("[data-bundle-capsule]")?.getBoundingClientRect(); return r && r.width > 0 ? { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) } : null;`, 30000);
  if (capsule) await walk(middle, capsule, 10);
  await sleep(150);
  xdotool("mouseup", 1);
  await sleep(300);
};
const capsuleLabel = () => driver.executeScript(`return document.querySelector("[data-bundle-capsule]")?.getAttribute("aria-label") ?? ""`);

try {
  driver = await openWindow(webdriver, program, ["--feed-clock", clock.file]);
  await driver.wait(until.elementLocated(By.css("[data-loaded]")), 60000);
  await driver.manage().setTimeouts({ script: 60000 });
  if (part === "page" || part === "looks") {
    await driver.executeScript(`window.__ntLibrary.app.switchMode("feeds");`);
    await poll("the Feeds page opens", `return document.querySelector("[data-feeds-page]") ? true : null;`);
  }
  if (part === "page") {
    await sleep(1000);
    await saveShot(driver, path.join(shotFolder, "webkit-feeds-first.png"));
    const count = await poll("the Feeds page lists posts", `const n = document.querySelectorAll("[data-feeds-page] [role=option][data-post]").length; return n > 5 ? n : null;`);
    check(count > 5, `WebKit: the Feeds page lists posts (${count} drawn)`);
    check((await driver.executeScript(`return document.querySelector(".nt-day-heading")?.textContent`)) === english.groups.today, "WebKit: the newest posts sit under “Today”");
    await saveShot(driver, path.join(shotFolder, "webkit-feeds-list.png"));

    await keys("j");
    await poll("J opens the first post in the reader frame", `const frame = document.querySelector(".nt-feeds-stage iframe"); return frame?.contentDocument?.querySelector(".nt-article-body p") ? true : null;`);
    // Marked read once it has been rested on for a second; waited for, as a loaded machine
    // takes longer to get there.
    const firstPost = async () => (await callBridge(driver, "list_feed_items", { query: { unread_only: false, limit: 5 } })).ok?.items?.[0];
    let first = await firstPost();
    for (const deadline = Date.now() + 30000; first?.read !== true && Date.now() < deadline; first = await firstPost()) await sleep(150);
    check(first?.read === true, "WebKit: the post rested on for a second is read");
    await saveShot(driver, path.join(shotFolder, "webkit-feeds-sheet.png"));
    await keys("s");
    await toastHas(english.add.savedTo.replace("{{place}}", english.nav.all));


    // The hostile feed: every post opened, nothing run, no javascript: link.
    const hostile = (await callBridge(driver, "list_feeds")).ok.find((feed) => (feed.feed_title ?? "").includes("Hostile feed"));
    await driver.executeScript(`document.querySelector('[data-feed="${hostile.uid}"]').click();`);
    await poll("the hostile feed lists its posts", `return document.querySelectorAll("[data-feeds-page] [role=option][data-post]").length >= 3 || null;`);
    const rowCount = await driver.executeScript(`return document.querySelectorAll("[data-feeds-page] [role=option][data-post]").length;`);
    for (let i = 0; i < rowCount; i += 1) {
      await driver.executeScript('document.querySelectorAll("[data-feeds-page] [role=option][data-post]")[arguments[0]]?.click();', i);
      await sleep(500);
    }
    const probes = await driver.executeScript(`
      const frame = document.querySelector(".nt-feeds-stage iframe");
      return JSON.stringify({
        pwned: window.__pwned ?? frame?.contentWindow?.__pwned ?? null,
        links: document.querySelectorAll("[data-feeds-page] [href^='javascript:']").length + (frame?.contentDocument?.querySelectorAll("[href^='javascript:'], script, iframe, form, [onerror], [onload], [onclick]").length ?? 0),
      });`);
    const seen = JSON.parse(probes);
    check(seen.pwned === null && seen.links === 0, `WebKit: hostile posts run nothing and link nowhere (${probes})`);
    await saveShot(driver, path.join(shotFolder, "webkit-feeds-hostile.png"));

    // The feed menu and the bell.
    await driver.executeScript(`document.querySelector(".nt-feed-line .nt-feed-menu").click();`);
    await poll("the feed menu opens", `return document.querySelector("[role=menu]") ? true : null;`);
    await saveShot(driver, path.join(shotFolder, "webkit-feed-menu.png"));
    await keys(Key.ESCAPE);
    await driver.executeScript(`document.querySelector(".nt-bell").click();`);
    await poll("the bell lists new posts and the failing feed", `return document.querySelector(".nt-note-feeds") && document.querySelector(".nt-note-problem") ? true : null;`);
    await saveShot(driver, path.join(shotFolder, "webkit-feeds-bell.png"));
    await keys(Key.ESCAPE);

  }

  if (part === "looks") {
    // Each palette of the reader on the sheet.
    for (const theme of ["white", "paper", "sepia", "dark"]) {
      await driver.executeScript(`localStorage.setItem("noraltac.readerTheme", ${JSON.stringify(theme)});`);
      await driver.navigate().refresh();
      await driver.wait(until.elementLocated(By.css("[data-feeds-page] [role=option][data-post]")), 60000);
      await driver.executeScript(`document.querySelector("[data-feeds-page] [role=option][data-post]").click();`);
      await poll(`the ${theme} sheet draws its article`, `const frame = document.querySelector(".nt-feeds-stage iframe"); return frame?.contentDocument?.querySelector(".nt-article-body p") ? true : null;`);
      await sleep(300);
      await saveShot(driver, path.join(shotFolder, `webkit-feeds-sheet-${theme}.png`));
    }
    await driver.executeScript(`localStorage.removeItem("noraltac.readerTheme");`);

  }

  if (part === "failing") {
    // ---- A followed site that stops answering: failing after a week of the feed clock ----------------
    await driver.executeScript(`window.__ntLibrary.app.switchMode("feeds");`);
    const follow = async (url) => (await callBridge(driver, "subscribe_feed", { url, title: null, destination: "feeds" })).ok;
    const news = await follow("http://news.test/front.rss");
    const broken = await follow("http://broken.test/feed.rss");
    check(Boolean(news?.uid && broken?.uid), `WebKit: two served feeds are followed (${JSON.stringify([news, broken])})`);
    const feedOf = async (uid) => (await callBridge(driver, "list_feeds")).ok.find((feed) => feed.uid === uid);
    await poll("the served feeds are fetched and drawn in the sidebar", `return document.querySelector('.nt-sidebar [data-feed="${news.uid}"]')?.textContent.includes("5") && document.querySelector('.nt-sidebar [data-feed="${broken.uid}"]')?.textContent.includes("2") ? true : null;`, 60000);
    await driver.executeScript(`document.querySelector('.nt-sidebar [data-feed="${news.uid}"]').click();`);
    await poll("the served site's posts are listed", `return document.querySelectorAll("[data-feeds-page] [role=option][data-post]").length === 5 || null;`);
    await saveShot(driver, path.join(shotFolder, "webkit-feeds-served.png"));
    brokenAnswers = false;
    const checkAt = async (offset, state) => {
      clock.set(offset);
      const day = new Date(Date.now() + offset * 1000).toISOString().slice(0, 10);
      await callBridge(driver, "refresh_feeds", { feedUid: broken.uid });
      const deadline = Date.now() + 30000;
      let feed = await feedOf(broken.uid);
      while (!feed?.fetched_at?.startsWith(day) && Date.now() < deadline) {
        await sleep(200);
        feed = await feedOf(broken.uid);
      }
      check(feed?.fetched_at?.startsWith(day), `WebKit: the check ${(-offset / DAY).toFixed(2)} days back fetched on the clock's day ${day} (${feed?.fetched_at})`);
      check(feed?.health?.state === state, `WebKit: ${(-offset / DAY).toFixed(2)} days back the feed is ${state} (${JSON.stringify(feed?.health)})`);
    };
    const failingNote = `.nt-notifications .nt-note[data-key^="feed-failing:${broken.uid}:"]`;
    // The first failure a week and an hour back; six days later it is not failing yet.
    await checkAt(-(7 * DAY + 3600), "ok");
    await checkAt(-(DAY + 3600), "ok");
    await driver.executeScript(`document.querySelector(".nt-bell").click();`);
    await poll("the bell opens", `return document.querySelector(".nt-notifications") ? true : null;`);
    check((await driver.executeScript(`return document.querySelectorAll(arguments[0]).length`, failingNote)) === 0, "WebKit: a feed failing for six days is not in the bell");
    await keys(Key.ESCAPE);
    await checkAt(0, "failing");
    await driver.executeScript(`document.querySelector(".nt-bell").click();`);
    const name = fill(english.notifications.feedsFailing, { name: "Broken feed" });
    await poll("the bell says the feed isn't updating", `return document.querySelector(arguments[0] + " .nt-note-title")?.textContent === ${JSON.stringify(name)} || null;`.replace("arguments[0]", JSON.stringify(failingNote)));
    await sleep(400);
    await saveShot(driver, path.join(shotFolder, "webkit-feeds-failing-bell.png"));
    await driver.executeScript(`[...document.querySelectorAll(arguments[0] + " button")].find((b) => b.textContent.includes(arguments[1]))?.click();`, failingNote, english.notifications.feedsUnfollow);
    await toastHas(fill(english.feeds.notice.unfollowed, { name: "Broken feed" }));
    check((await feedOf(broken.uid)) === undefined, "WebKit: Unfollow in the bell unfollows the feed");
    await poll("its row leaves the sidebar", `return document.querySelector('.nt-sidebar [data-feed="${broken.uid}"]') ? null : true;`);
  }

  if (part === "bundle") {
    // The bundle: a feed dragged to the capsule, then the panel.
    await driver.executeScript(`window.__ntLibrary.app.switchMode("bookmarks");`);
    await driver.wait(until.elementLocated(By.css(".nt-library [data-id]")), 30000);
    // "Share as list…" in More opens the panel; its Add takes in the shown bookmarks.
    await driver.executeScript(`document.querySelector('[aria-label="${english.toolbar.more}"]').click();`);
    await poll("More opens its menu", `return document.querySelector("[role=menu]") ? true : null;`);
    await driver.executeScript(`[...document.querySelectorAll("[role^=menuitem]")].find((item) => item.textContent.includes(${JSON.stringify(english.bundle.share)}))?.click();`);
    await poll("the bundle panel opens", `return document.querySelector("[data-bundle-panel]") ? true : null;`);
    await poll("the panel offers to add the shown bookmarks", `return document.querySelector(".nt-bundle-addview") ? true : null;`);
    await driver.executeScript(`document.querySelector(".nt-bundle-addview").click();`);
    await poll("the bookmarks join the bundle", `return /\\d+ items/.test(document.querySelector("[data-bundle-capsule]")?.getAttribute("aria-label") ?? "") || null;`);
    await poll("the panel shows its entries", `return document.querySelectorAll("[data-bundle-panel] .nt-bundle-entry").length > 0 || null;`);
    await sleep(600);
    await saveShot(driver, path.join(shotFolder, "webkit-bundle-panel.png"));
    await driver.executeScript(`document.querySelector('[data-bundle-panel] [aria-label="${english.bundle.close}"]').click();`);
    await poll("the panel closes", `return document.querySelector("[data-bundle-panel]") ? null : true;`);
    // Clear it, so that the drops below start from an empty bundle.
    await driver.executeScript(`document.querySelector("[data-bundle-capsule]")?.click();`);
    await poll("the panel opens again", `return document.querySelector("[data-bundle-panel]") ? true : null;`);
    await driver.executeScript(`[...document.querySelectorAll("[data-bundle-panel] .nt-bundle-head button")].find((b) => b.textContent === ${JSON.stringify(english.bundle.clear)})?.click();`);
    await toastHas(english.bundle.cleared);
    await keys(Key.ESCAPE);
    await poll("Escape closes the panel", `return document.querySelector("[data-bundle-panel]") ? null : true;`);

    // Twelve bookmarks chosen with Ctrl and the pointer, then one of them dragged on the capsule.
    const corner = windowCorner();
    xdotool("keydown", "ctrl");
    for (let i = 0; i < 12; i++) {
      const at = await centreOf(".nt-library [data-id]", i);
      xdotool("mousemove", corner.x + at.x, corner.y + at.y);
      xdotool("click", 1);
      await sleep(60);
    }
    xdotool("keyup", "ctrl");
    await poll("twelve bookmarks are selected", `return document.querySelectorAll(".nt-library [data-id][aria-selected=true]").length === 12 || document.querySelectorAll(".nt-library [data-id][aria-selected=true]").length;`, 30000);
    await dragToCapsule(".nt-library [data-id]", 0);
    await poll("12 bookmarks are in the bundle", `return document.querySelector("[data-bundle-capsule]")?.getAttribute("aria-label") === ${JSON.stringify(fill(english.bundle.label_other, { count: 12 }))} || null;`, 30000);
    const flyers = await driver.executeScript(`return document.querySelectorAll(".nt-bundle-flyer").length`);
    check(flyers <= 5, `WebKit: at most five cards fly (${flyers})`);
    await saveShot(driver, path.join(shotFolder, "webkit-bundle-landing.png"));
    await keys(Key.ESCAPE);
    // A collection and a tag from the sidebar, then a feed from the Feeds sidebar.
    let before = await capsuleLabel();
    await dragToCapsule(".nt-tree-row", 0);
    await poll("the collection joins the bundle", `return document.querySelector("[data-bundle-capsule]")?.getAttribute("aria-label") !== ${JSON.stringify(before)} || null;`, 30000);
    // The tags open under their heading.
    await driver.executeScript(`if (!document.querySelector(".nt-tag-chips")) [...document.querySelectorAll(".nt-sidebar button")].find((b) => b.querySelector("span")?.textContent === arguments[0])?.click();`, english.sidebar.tags);
    await poll("the sidebar shows its tags", `return document.querySelector(".nt-tag-chips button") ? true : null;`, 30000);
    before = await capsuleLabel();
    await dragToCapsule(".nt-tag-chips button", 0);
    await poll("the tag joins the bundle", `return document.querySelector("[data-bundle-capsule]")?.getAttribute("aria-label") !== ${JSON.stringify(before)} || null;`, 30000);
    await driver.executeScript(`window.__ntLibrary.app.switchMode("feeds");`);
    await poll("the Feeds sidebar lists feeds", `return document.querySelector(".nt-feed-row[data-feed]") ? true : null;`);
    before = await capsuleLabel();
    await dragToCapsule(".nt-feed-row[data-feed]", 0);
    await poll("the feed joins the bundle", `return document.querySelector("[data-bundle-capsule]")?.getAttribute("aria-label") !== ${JSON.stringify(before)} || null;`, 30000);
    await driver.executeScript(`window.__ntLibrary.app.switchMode("bookmarks");`);
    await driver.wait(until.elementLocated(By.css(".nt-library [data-id]")), 30000);
    await sleep(800);
    await saveShot(driver, path.join(shotFolder, "webkit-bundle-capsule.png"));
    await driver.executeScript(`document.querySelector("[data-bundle-capsule]").click();`);
    await poll("the panel opens on the drops", `return document.querySelectorAll("[data-bundle-panel] [data-section]").length >= 3 || null;`);
    const sections = await driver.executeScript(`return [...document.querySelectorAll("[data-bundle-panel] [data-section]")].map((n) => n.getAttribute("data-section"))`);
    check(sections[0] === "links" && sections.some((key) => key.startsWith("collection:")) && sections.some((key) => key.startsWith("tag:")) && sections.at(-1) === "feeds", `WebKit: the sections run links, the collection and the tag, feeds (${sections})`);
    await sleep(600);
    await saveShot(driver, path.join(shotFolder, "webkit-bundle-drops-panel.png"));
    // Clear, then Undo brings everything back.
    const full = await capsuleLabel();
    await driver.executeScript(`[...document.querySelectorAll("[data-bundle-panel] .nt-bundle-head button")].find((b) => b.textContent === ${JSON.stringify(english.bundle.clear)})?.click();`);
    await toastHas(english.bundle.cleared);
    await driver.executeScript(`[...document.querySelectorAll(".nt-toast button")].find((b) => b.textContent.includes(${JSON.stringify(english.notice.undo)}))?.click();`);
    await poll("Undo brings the bundle back", `return document.querySelector("[data-bundle-capsule]")?.getAttribute("aria-label") === ${JSON.stringify(full)} || null;`, 30000);
  }
} catch (error) {
  failedWith(error);
} finally {
  if (driver) await driver.quit().catch(() => {});
  webdriver.process.kill();
  clock.stop();
  server?.close();
}
exitWithTally();
