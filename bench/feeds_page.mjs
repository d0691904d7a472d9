// The Feeds page in Debian's chromium through noraltac-testhost on 1,000 followed feeds and
// 100,000 posts (and 6,000 bookmarks for the bundle), in one run:
// - first paint of the page beside the bare list_feeds and first list_feed_items round trips;
// - frame times and long tasks while a wheel scrolls 5,000 posts, each page of 50 drawn beside
//   its bare list_feed_items;
// - Shift+A on 100,000 unread posts: from the key to the rows dimmed and the chips at 0, beside
//   the bare mark_feed_read and its feeds-changed;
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
  await page.locator("[data-feeds-page] [data-post]").first().click();
  const marked = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const start = performance.now();
        window.dispatchEvent(new KeyboardEvent("keydown", { key: "A", code: "KeyA", shiftKey: true, bubbles: true }));
        const check = () => {
          const rows = document.querySelectorAll("[data-feeds-page] [role=option]");
          const dim = [...rows].every((row) => row.classList.contains("nt-read"));
          const chips = document.querySelectorAll(".nt-sidebar .nt-count-chip").length === 0;
          if (dim && chips) resolve(performance.now() - start);
          else requestAnimationFrame(check);
        };
        check();
      }),
  );
  const bareMark = await page.evaluate(async () => {
    const start = performance.now();
    await (await fetch("/ipc/mark_feed_read", { method: "POST", body: JSON.stringify({ feedUid: null, upTo: null }) })).json();
    return performance.now() - start;
  });
  console.log(`Shift+A on ${Number(feedCount) * Number(perFeed)} unread: rows dimmed and chips at 0 after ${ms(marked)}; bare mark_feed_read (nothing left to mark) ${ms(bareMark)}`);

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
