// The library view in Debian's chromium through noraltac-testhost on the 100,000-bookmark
// library: first paint after navigation, frame times and tasks over 16 ms while a scripted
// wheel scrolls 5,000 rows in each look with two busy cores beside it, and the JS heap after
// scrolling the whole list; beside the bare get_bookmarks round trip of the same run and the
// frame times of the same page left still under the same load.
//
//   node bench/library_view.mjs TESTHOST MAKE_TEST_LIBRARY [ROWS]

import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { launchChromium, ms, quantile, recordFrames, takeFrames } from "./page_frames.mjs";

const [hostProgram, makeLibrary, rowsText = "100000"] = process.argv.slice(2);
const work = mkdtempSync(path.join(os.tmpdir(), "nt-bench-view-"));
const made = spawnSync(makeLibrary, [path.join(work, "data"), rowsText], { encoding: "utf8" });
if (made.status !== 0) throw new Error(made.stderr);

const child = spawn(hostProgram, ["--data-dir", path.join(work, "data"), "--port", "0"], { stdio: ["ignore", "pipe", "inherit"] });
const line = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once("line", resolve));
const [, base, token] = /^listening (\S+) token=(\w+)$/.exec(line);

const browser = await launchChromium();

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
  const page = await context.newPage();
  // The first bookmark drawn, and the frame after it.
  await page.addInitScript(() => {
    const seen = new MutationObserver(() => {
      if (document.querySelector("[data-id]")) {
        seen.disconnect();
        requestAnimationFrame(() => (window.__firstPaint = performance.now()));
      }
    });
    seen.observe(document, { childList: true, subtree: true });
  });

  const paints = [];
  for (let i = 0; i < 6; i++) {
    await page.goto(`${base}/?token=${token}`);
    await page.waitForFunction(() => window.__firstPaint !== undefined, null, { timeout: 60000 });
    if (i > 0) paints.push(await page.evaluate(() => window.__firstPaint));
  }
  await page.waitForSelector("[data-loaded]");

  const bare = await page.evaluate(async () => {
    const query = { only_collection: false, only_favorites: false, only_inbox: false, only_trash: false, only_reading: false, only_offline: false, only_feed: false, sort: "newest" };
    const times = [];
    for (let i = 0; i < 25; i++) {
      const start = performance.now();
      const answer = await fetch("/ipc/get_bookmarks", { method: "POST", body: JSON.stringify({ query }) });
      await answer.json();
      times.push(performance.now() - start);
    }
    return times.sort((a, b) => a - b)[12];
  });
  console.log(`bare get_bookmarks round trip (first page of 100): ${ms(bare)}`);
  console.log(`first paint after navigation: median ${ms(quantile(paints, 0.5))} (of ${paints.length}), beside the bare round trip ${ms(bare)}`);

  // Two busy cores beside the page while it scrolls.
  const busy = [0, 1].map(() => spawn(process.execPath, ["-e", "for (;;) {}"], { stdio: "ignore" }));
  // About 120 frames.
  await recordFrames(page);
  await page.waitForTimeout(2000);
  const still = (await takeFrames(page)).frames;
  console.log(`frames of the page left still, two busy cores beside it: p50 ${ms(quantile(still, 0.5))}, p95 ${ms(quantile(still, 0.95))}`);

  // Scroll frame times while a wheel moves through 5,000 rows.
  for (const look of ["grid", "dense", "list"]) {
    await page.evaluate((look) => window.__ntLibrary.app.setView(look), look);
    await page.waitForTimeout(300);
    const geometry = await page.evaluate(() => {
      const scroller = document.querySelector(".nt-library-scroll");
      scroller.scrollTop = 0;
      const view = document.querySelector(".nt-library");
      const columns = Number(view.dataset.columns);
      const first = view.querySelector(".nt-card-row, .nt-row-slot");
      const second = [...view.querySelectorAll(".nt-card-row, .nt-row-slot")][1];
      const step = second && first ? Math.abs(second.getBoundingClientRect().top - first.getBoundingClientRect().top) : 62;
      return { columns, step };
    });
    const distance = (5000 / geometry.columns) * geometry.step;
    await recordFrames(page);
    await page.mouse.move(640, 500);
    for (let moved = 0; moved < distance; moved += 240) await page.mouse.wheel(0, 240);
    await page.waitForTimeout(200);
    const result = { ...(await takeFrames(page)), top: await page.evaluate(() => document.querySelector(".nt-library-scroll").scrollTop) };
    console.log(
      `scroll ${look} (5,000 rows, ${Math.round(result.top)} px, ${result.frames.length} frames): frame p50 ${ms(quantile(result.frames, 0.5))}, p95 ${ms(quantile(result.frames, 0.95))}, tasks over 50 ms ${result.longTasks} (longest ${ms(result.longest)}); still page p95 ${ms(quantile(still, 0.95))}, bare round trip ${ms(bare)}`,
    );
  }
  for (const child of busy) child.kill("SIGKILL");

  // JS heap after the whole list was scrolled through (and loaded) in the dense look; a few
  // minutes, left out with NT_BENCH_NO_HEAP=1.
  if (process.env.NT_BENCH_NO_HEAP !== "1") {
    await page.evaluate((look) => window.__ntLibrary.app.setView(look), "dense");
    const loaded = await page.evaluate(async () => {
      const { data } = window.__ntLibrary;
      const scroller = document.querySelector(".nt-library-scroll");
      const start = performance.now();
      while (data.getSnapshot().hasMore) {
        scroller.scrollTop = scroller.scrollHeight;
        await new Promise((r) => setTimeout(r, 5));
        if (data.getSnapshot().loadMoreFailed) break;
      }
      scroller.scrollTop = scroller.scrollHeight;
      await new Promise((r) => requestAnimationFrame(() => r()));
      return { count: data.getSnapshot().bookmarks.length, seconds: (performance.now() - start) / 1000 };
    });
    const cdp = await context.newCDPSession(page);
    await cdp.send("HeapProfiler.collectGarbage");
    const heap = await cdp.send("Runtime.getHeapUsage");
    const nodes = await page.evaluate(() => document.getElementsByTagName("*").length);
    console.log(`JS heap after scrolling all ${loaded.count} bookmarks (${loaded.seconds.toFixed(1)} s): ${(heap.usedSize / 1048576).toFixed(1)} MiB used, ${nodes} elements in the page; bare round trip ${ms(bare)}`);
  }
  await context.close();
} finally {
  await browser.close();
  child.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
}
