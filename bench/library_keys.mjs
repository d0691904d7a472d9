// Keys in the library in Debian's chromium through noraltac-testhost on a generated library:
// keystroke to drawn search results (p50, p95, against the 150 ms typing pause + the bare round
// trip + 50 ms; from the key's input event to the end of the frame that draws the results),
// opening Inbox triage on every Inbox bookmark, and a triage decision by key to the next card
// drawn; each beside the bare get_bookmarks round trip of the same run.
//
//   node bench/library_keys.mjs TESTHOST MAKE_TEST_LIBRARY [ROWS]

import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.join(here, "../tests/tools/node/package.json"));
const { chromium } = require("playwright-core");

const [hostProgram, makeLibrary, rowsText = "100000"] = process.argv.slice(2);
const work = mkdtempSync(path.join(os.tmpdir(), "nt-bench-keys-"));
const made = spawnSync(makeLibrary, [path.join(work, "data"), rowsText], { encoding: "utf8" });
if (made.status !== 0) throw new Error(made.stderr);

const child = spawn(hostProgram, ["--data-dir", path.join(work, "data"), "--port", "0"], { stdio: ["ignore", "pipe", "inherit"] });
const line = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once("line", resolve));
const [, base, token] = /^listening (\S+) token=(\w+)$/.exec(line);

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const ms = (value) => `${value.toFixed(1)} ms`;

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
  const page = await context.newPage();
  // The view's own get_bookmarks requests, kept so that the bare searches below send exactly
  // what it sent (the date starts of the grouped sorts included).
  await page.addInitScript(() => {
    const send = window.fetch;
    window.__viewSearches = new Map();
    window.fetch = function (url, init) {
      if (String(url) === "/ipc/get_bookmarks" && typeof init?.body === "string") {
        try {
          const search = JSON.parse(init.body).query?.search;
          if (search) window.__viewSearches.set(search, init.body);
        } catch {}
      }
      return send.apply(this, arguments);
    };
  });
  await page.goto(`${base}/?token=${token}`);
  await page.waitForSelector("[data-loaded]", { timeout: 120000 });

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

  // Words from the library's own titles, so that every search finds something.
  const words = await page.evaluate(() => {
    const titles = window.__ntLibrary.data.getSnapshot().bookmarks.map((b) => b.title);
    const seen = new Set();
    for (const title of titles) for (const word of title.split(/\s+/)) if (word.length >= 3 && /^\p{L}+$/u.test(word)) seen.add(word.toLowerCase());
    return [...seen].slice(0, 24);
  });
  const search = page.locator(".nt-search input");
  const times = [];
  const nextFrames = [];
  const answers = [];
  // Each word twice, so that the p95 of a run is not simply its slowest keystroke.
  for (const word of [...words, ...words]) {
    await search.fill("");
    await page.waitForTimeout(400);
    await search.pressSequentially(word.slice(0, -1));
    // The last keystroke's input starts the clock.
    await page.evaluate(() => {
      window.__keyAt = undefined;
      document.querySelector(".nt-search input").addEventListener("beforeinput", () => (window.__keyAt = performance.now()), { once: true });
    });
    await search.pressSequentially(word.slice(-1));
    const took = await page.evaluate(async (word) => {
      const { data } = window.__ntLibrary;
      // The results count once a load for the whole word ran and ended. The store tells at
      // once; a timer that looks would often run only after the frame that draws them.
      const answered = await new Promise((resolve) => {
        let loading = false;
        const timer = setTimeout(() => finish(NaN), 10000);
        const check = () => {
          const snap = data.getSnapshot();
          if (snap.query.filters.search !== word) return;
          if (snap.loading) loading = true;
          else if (loading && snap.loaded) finish(performance.now());
        };
        const stop = data.subscribe(check);
        function finish(at) {
          stop();
          clearTimeout(timer);
          resolve(at);
        }
        check();
      });
      if (!Number.isFinite(answered)) return null;
      // The page draws a new snapshot in a microtask queued before this one: the DOM holds the
      // results now (checked by the first result's element, else waited for).
      const first = data.getSnapshot().bookmarks[0];
      if (first && !document.querySelector(`[data-id="${first.id}"]`)) {
        await new Promise((resolve) => {
          const seen = new MutationObserver(() => {
            if (document.querySelector(`[data-id="${first.id}"]`)) {
              seen.disconnect();
              resolve();
            }
          });
          seen.observe(document.body, { childList: true, subtree: true });
        });
      }
      // The next frame draws them: its callbacks run before its style, layout and paint, and a
      // message posted from there is handled once that frame is drawn. The frame after it
      // begins no earlier than that frame was shown.
      const [drawn, next] = await new Promise((resolve) =>
        requestAnimationFrame(() => {
          let drawnAt = 0;
          const channel = new MessageChannel();
          channel.port1.onmessage = () => (drawnAt = performance.now());
          channel.port2.postMessage(null);
          requestAnimationFrame(() => resolve([drawnAt || performance.now(), performance.now()]));
        }),
      );
      const key = window.__keyAt;
      return { answer: answered - key, drawn: drawn - key, next: next - key };
    }, word);
    if (took) {
      answers.push(took.answer);
      times.push(took.drawn);
      nextFrames.push(took.next);
    }
  }
  // The same searches bare: the first page the view asked for, the same request sent again
  // without the page around it.
  const bareSearch = await page.evaluate(async (words) => {
    const times = [];
    for (const search of words) {
      const query = { search, only_collection: false, only_favorites: false, only_inbox: false, only_trash: false, only_reading: false, only_offline: false, only_feed: false, sort: "newest" };
      const body = window.__viewSearches.get(search) ?? JSON.stringify({ query });
      const start = performance.now();
      const answer = await fetch("/ipc/get_bookmarks", { method: "POST", body });
      await answer.json();
      times.push(performance.now() - start);
    }
    return times.sort((a, b) => a - b)[Math.floor(times.length * 0.95)] ?? 0;
  }, words);
  console.log(`bare get_bookmarks round trip of the same searches: p95 ${ms(bareSearch)}`);
  const p95 = quantile(times, 0.95);
  console.log(
    `keystroke to drawn results (${times.length} words): p50 ${ms(quantile(times, 0.5))}, p95 ${ms(p95)}; limit 150 ms pause + bare search ${ms(bareSearch)} + 50 ms = ${ms(200 + bareSearch)} (${p95 <= 200 + bareSearch ? "within" : "over"}); bare round trip ${ms(bare)}`,
  );
  const redraws = times.map((drawn, i) => drawn - answers[i]);
  console.log(
    `  of which: results in the page p50 ${ms(quantile(answers, 0.5))}, p95 ${ms(quantile(answers, 0.95))}; drawn after they came p50 ${ms(quantile(redraws, 0.5))}, p95 ${ms(quantile(redraws, 0.95))}; the frame after the drawn one begins p50 ${ms(quantile(nextFrames, 0.5))}, p95 ${ms(quantile(nextFrames, 0.95))}`,
  );
  if (process.env.NT_BENCH_EACH) words.concat(words).forEach((word, i) => console.log(`  ${word}: results ${ms(answers[i])}, drawn ${ms(times[i])}`));
  await search.fill("");

  // Triage on every Inbox bookmark: open to first card, then decisions by key.
  const inbox = await page.evaluate(async () => {
    const answer = await fetch("/ipc/get_bookmarks", { method: "POST", body: JSON.stringify({ query: { only_inbox: true, limit: 1 } }) });
    return (await answer.json()).total ?? null;
  });
  const opened = await page.evaluate(async (count) => {
    const start = performance.now();
    window.__ntLibrary.app.openTriage(count || 1);
    while (!document.querySelector(".nt-triage-card, .nt-triage-end")) await new Promise((r) => setTimeout(r, 2));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return performance.now() - start;
  }, inbox);
  const heap = await page.evaluate(() => (performance.memory ? performance.memory.usedJSHeapSize / 1048576 : null));
  console.log(`open triage on ${inbox} Inbox bookmarks to the first card: ${ms(opened)}${heap ? `, JS heap ${heap.toFixed(1)} MiB` : ""}; bare round trip ${ms(bare)}`);
  const decisions = [];
  for (let i = 0; i < 20; i++) {
    const before = await page.locator(".nt-triage-count").textContent();
    const start = Date.now();
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction((before) => document.querySelector(".nt-triage-count")?.textContent !== before, before);
    decisions.push(Date.now() - start);
  }
  console.log(`triage Keep by key to the next card (20 decisions): p50 ${ms(quantile(decisions, 0.5))}, p95 ${ms(quantile(decisions, 0.95))}; bare round trip ${ms(bare)}`);
  await context.close();
} finally {
  await browser.close();
  child.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
}
