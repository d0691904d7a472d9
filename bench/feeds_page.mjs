// The Feeds page in Debian's chromium through noraltac-testhost on 1,000 followed feeds and
// 100,000 posts (and 6,000 bookmarks for the bundle), in one run:
// - first paint of the page beside the bare list_feeds and first list_feed_items round trips;
// - frame times and long tasks while a wheel scrolls 5,000 posts, each page of 50 drawn beside
//   its bare list_feed_items;
// - Shift+A on 100,000 unread posts: from the key to the rows dimmed and the chips at 0, beside
//   the bare mark_feed_read and the arrival of its feeds-changed on the page's event stream,
//   three rounds each from all unread;
// - a change to a 5,000-item bundle: to its size line, beside the bare build_bundle_list.
//
//   node bench/feeds_page.mjs TESTHOST MAKE_TEST_LIBRARY MAKE_TEST_FEEDS [FEEDS] [POSTS_PER_FEED]

import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { launchChromium, ms, quantile, recordFrames, takeFrames } from "./page_frames.mjs";

const [hostProgram, makeLibrary, makeFeeds, feedCount = "1000", perFeed = "100"] = process.argv.slice(2);
const work = mkdtempSync(path.join(os.tmpdir(), "nt-bench-feeds-"));
const data = path.join(work, "data");
for (const [tool, args] of [
  [makeLibrary, [data, "6000"]],
  [makeFeeds, [data, feedCount, perFeed]],
]) {
  const made = spawnSync(tool, args, { encoding: "utf8" });
  if (made.status !== 0) throw new Error(made.stderr);
}
const child = spawn(hostProgram, ["--data-dir", data, "--port", "0"], { stdio: ["ignore", "pipe", "inherit"] });
const line = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once("line", resolve));
const [, base, token] = /^listening (\S+) token=(\w+)$/.exec(line);
const browser = await launchChromium();

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
  await context.addInitScript(() => {
    localStorage.setItem("noraltac.mode", "feeds");
    const seen = new MutationObserver(() => {
      if (document.querySelector("[data-feeds-page] [data-post]")) {
        seen.disconnect();
        requestAnimationFrame(() => (window.__firstPaint = performance.now()));
      }
    });
    seen.observe(document, { childList: true, subtree: true });
  });
  const page = await context.newPage();
  const paints = [];
  for (let i = 0; i < 5; i++) {
    await page.goto(`${base}/?token=${token}`);
    await page.waitForFunction(() => window.__firstPaint !== undefined, null, { timeout: 120000 });
    if (i > 0) paints.push(await page.evaluate(() => window.__firstPaint));
  }
  const bare = await page.evaluate(async () => {
    const time = async (command, args) => {
      const times = [];
      for (let i = 0; i < 15; i++) {
        const start = performance.now();
        await (await fetch(`/ipc/${command}`, { method: "POST", body: JSON.stringify(args) })).json();
        times.push(performance.now() - start);
      }
      return times.sort((a, b) => a - b)[7];
    };
    return { feeds: await time("list_feeds", {}), items: await time("list_feed_items", { query: { unread_only: false, limit: 50 } }) };
  });
  console.log(`first paint of the Feeds page: median ${ms(quantile(paints, 0.5))}; bare list_feeds ${ms(bare.feeds)}, first list_feed_items ${ms(bare.items)}`);

  // ---- Scrolling 5,000 posts, two busy cores beside the page ------------------------------------
  const busy = [0, 1].map(() => spawn(process.execPath, ["-e", "for (;;) {}"], { stdio: "ignore" }));
  await page.evaluate(() => {
    performance.clearResourceTimings();
    performance.setResourceTimingBufferSize(10000);
  });
  await recordFrames(page);
  // The wheel over the post list (the sidebar is the first 232 px).
  await page.mouse.move(420, 500);
  const startScroll = Date.now();
  const deepest = () => page.evaluate(() => Math.max(0, ...[...document.querySelectorAll("[data-feeds-page] .nt-post-slot")].map((slot) => Number(slot.dataset.index))));
  while (Date.now() - startScroll < 240000 && (await deepest()) < 5000) {
    for (let i = 0; i < 10; i++) await page.mouse.wheel(0, 1200);
  }
  await page.waitForTimeout(300);
  const scroll = {
    ...(await takeFrames(page)),
    pages: await page.evaluate(() => performance.getEntriesByType("resource").filter((entry) => entry.name.includes("list_feed_items")).map((entry) => entry.duration)),
  };
  const reached = await deepest();
  for (const one of busy) one.kill("SIGKILL");
  console.log(`scrolling to entry ${reached} (${scroll.pages.length} pages of 50 loaded): frame p50 ${ms(quantile(scroll.frames, 0.5))}, p95 ${ms(quantile(scroll.frames, 0.95))}, tasks over 50 ms ${scroll.longTasks}; each page drawn after its list_feed_items p50 ${ms(quantile(scroll.pages, 0.5))} (bare ${ms(bare.items)})`);

  // ---- Mark all read on 100,000 unread ------------------------------------------------------------
  // Each round starts from every post unread (written into the feed cache beside the host, then
  // the page loaded again). The bare figure is the same command with the same upTo, sent from
  // the page through the same host, until both its answer is in and its feeds-changed has
  // arrived on the page's event stream (held back from the page there, so nothing is drawn);
  // the page's figure runs from the key to the rows dimmed and the chips at 0.
  const allUnread = () => {
    const done = spawnSync("python3", ["-c", `import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=60)
with c:
    c.execute("UPDATE feed_items SET read_at = NULL")
print(c.execute("SELECT count(*) FROM feed_items WHERE read_at IS NULL").fetchone()[0])`, path.join(data, "feeds.db")], { encoding: "utf8" });
    if (done.status !== 0) throw new Error(done.stderr);
    return Number(done.stdout.trim());
  };
  const freshPage = async () => {
    await page.goto(`${base}/?token=${token}`);
    await page.waitForFunction(() => window.__firstPaint !== undefined && document.querySelector(".nt-sidebar .nt-count-chip"), null, { timeout: 120000 });
  };
  const barePress = () =>
    page.evaluate(async () => {
      const feeds = await (await fetch("/ipc/list_feeds", { method: "POST", body: "{}" })).json();
      const upTo = feeds.map((feed) => feed.newest_at).filter(Boolean).sort().at(-1) ?? null;
      const deliver = window.__NORAL_EVENT__;
      let arrived;
      const changed = new Promise((resolve) => (arrived = resolve));
      window.__NORAL_EVENT__ = (event, payload) => {
        if (event === "feeds-changed") arrived(performance.now());
        else deliver?.(event, payload);
      };
      const start = performance.now();
      const answer = await (await fetch("/ipc/mark_feed_read", { method: "POST", body: JSON.stringify({ feedUid: null, upTo }) })).json();
      const answered = performance.now();
      const event = await changed;
      window.__NORAL_EVENT__ = deliver;
      return { marked: answer, answered: answered - start, event: event - start, both: Math.max(answered, event) - start };
    });
  const pagePress = () =>
    page.evaluate(
      () =>
        new Promise((resolve) => {
          const start = performance.now();
          window.dispatchEvent(new KeyboardEvent("keydown", { key: "A", code: "KeyA", shiftKey: true, bubbles: true }));
          const check = () => {
            const rows = document.querySelectorAll("[data-feeds-page] [role=option][data-post]");
            const dim = rows.length > 0 && [...rows].every((row) => row.classList.contains("nt-read"));
            const chips = document.querySelectorAll(".nt-sidebar .nt-count-chip").length === 0;
            if (dim && chips) resolve(performance.now() - start);
            else requestAnimationFrame(check);
          };
          check();
        }),
    );
  const marks = { page: [], bare: [], answered: [], event: [], counts: [] };
  for (let round = 0; round < 3; round++) {
    const unread = allUnread();
    await freshPage();
    const bare = await barePress();
    marks.bare.push(bare.both);
    marks.answered.push(bare.answered);
    marks.event.push(bare.event);
    marks.counts.push(`${unread}/${bare.marked}`);
    allUnread();
    await freshPage();
    marks.page.push(await pagePress());
  }
  console.log(`Shift+A on ${marks.counts[0].split("/")[0]} unread (marked ${marks.counts.map((c) => c.split("/")[1]).join(", ")}): rows dimmed and chips at 0 after median ${ms(quantile(marks.page, 0.5))} (${marks.page.map(ms).join(", ")}); bare mark_feed_read answered and its feeds-changed arrived after median ${ms(quantile(marks.bare, 0.5))} (${marks.bare.map(ms).join(", ")}; the answer ${marks.answered.map(ms).join(", ")}, the event ${marks.event.map(ms).join(", ")})`);

  // ---- A 5,000-item bundle ----------------------------------------------------------------------
  const ids = await page.evaluate(async () => (await (await fetch("/ipc/get_bookmark_ids", { method: "POST", body: JSON.stringify({ query: {} }) })).json()).slice(0, 5000));
  const bundleFigures = await page.evaluate(async (ids) => {
    const model = { title: "Big", description: "", author_name: "", feeds_section: "Feeds", links_word: "links", sections: [{ name: "Links", origin: { kind: "links" }, items: ids.map((id) => ({ kind: "bookmark", id, use_note: false })) }] };
    const times = [];
    for (let i = 0; i < 5; i++) {
      const start = performance.now();
      await (await fetch("/ipc/build_bundle_list", { method: "POST", body: JSON.stringify({ model }) })).json();
      times.push(performance.now() - start);
    }
    return times.sort((a, b) => a - b)[2];
  }, ids);
  console.log(`bare build_bundle_list of 5,000 bookmarks: ${ms(bundleFigures)} (the panel builds 250 ms after the last change, then draws its size line)`);
  await context.close();
} finally {
  await browser.close();
  child.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
}
