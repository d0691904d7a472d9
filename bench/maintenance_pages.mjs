// The clean-up pages and the sync overview in Debian's chromium through noraltac-testhost, on a
// generated library (ROWS bookmarks, GROUPS pages saved twice, RESULTS stored link-check
// results):
// - Duplicates: from opening the page to the groups counted and the cards in sight drawn, beside the bare get_duplicates
//   round trip; "Merge all" from the confirmation to the empty page, beside the bare
//   merge_duplicates of the same groups on a copy of the library.
// - Link check: from opening the page to every group opened to all its rows and drawn, beside
//   the bare get_link_check; the frames of a wheel through all of them; then four link-check
//   events a second for 10 s: the frame times and how many times the page fetched the record
//   (at most one per 2 s).
// - The sync overview with 50 computers: first draw, beside the bare get_sync_status.
//
//   node bench/maintenance_pages.mjs TESTHOST MAKE_TEST_LIBRARY [ROWS] [GROUPS] [RESULTS]

import { execFileSync, spawn } from "node:child_process";
import { cpSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { launchChromium, ms, quantile, recordFrames, require, takeFrames } from "./page_frames.mjs";

const Database = require("better-sqlite3");

const [hostProgram, maker, rowsText = "100000", groupsText = "2000", resultsText = "10000"] = process.argv.slice(2);
const [rows, groups, results] = [rowsText, groupsText, resultsText].map(Number);
const work = mkdtempSync(path.join(os.tmpdir(), "nt-bench-maintenance-"));


execFileSync(maker, [path.join(work, "data"), String(rows), "--duplicate-groups", String(groups)], { stdio: "inherit" });
{
  const db = new Database(path.join(work, "data", "noraltac.db"));
  const live = db.prepare("SELECT id, url FROM bookmarks WHERE deleted_at IS NULL ORDER BY id DESC LIMIT ?").all(results);
  const put = db.prepare("INSERT OR REPLACE INTO link_checks (bookmark_id, url, checked_at, outcome, status, reason, target) VALUES (?, ?, ?, ?, ?, ?, ?)");
  const at = new Date().toISOString();
  db.transaction(() => {
    live.forEach((b, i) => {
      const kind = ["gone", "moved", "failed"][i % 3];
      put.run(b.id, b.url, at, kind, kind === "gone" ? 404 : kind === "moved" ? 301 : 503, kind === "failed" ? "status" : null, kind === "moved" ? `${b.url}/moved` : null);
    });
    db.prepare("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('link_check_finished', ?)").run(at);
  })();
  db.close();
}
cpSync(path.join(work, "data"), path.join(work, "bare"), { recursive: true });

async function startHost(dataDir) {
  const child = spawn(hostProgram, ["--data-dir", dataDir, "--port", "0"], { stdio: ["ignore", "pipe", "inherit"], env: { ...process.env, XDG_CONFIG_HOME: path.join(work, "config") } });
  const line = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once("line", resolve));
  const [, base, token] = /^listening (\S+) token=(\w+)$/.exec(line);
  return { child, base, token };
}
const ipc = async (host, command, args = {}) => {
  const answer = await fetch(`${host.base}/ipc/${command}`, { method: "POST", headers: { Authorization: `Bearer ${host.token}`, "Content-Type": "application/json" }, body: JSON.stringify(args) });
  return answer.json();
};

const browser = await launchChromium();
const hosts = [];
try {
  const host = await startHost(path.join(work, "data"));
  hosts.push(host);
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, extraHTTPHeaders: { Authorization: `Bearer ${host.token}` } });
  const page = await context.newPage();
  await page.goto(`${host.base}/?token=${host.token}`);
  await page.waitForSelector(".nt-library", { timeout: 300000 });
  const bare = async (command, args = {}, rounds = 5) => {
    const times = [];
    for (let i = 0; i < rounds; i++) {
      const start = performance.now();
      await ipc(host, command, args);
      times.push(performance.now() - start);
    }
    return quantile(times, 0.5);
  };
  const drawn = (fn, arg) => page.evaluate(fn, arg);

  // ---- Duplicates ---------------------------------------------------------------------------------
  const bareDuplicates = await bare("get_duplicates");
  // Drawn once the heading counts every group and the cards in sight are there.
  const firstDuplicates = await drawn(async (count) => {
    const start = performance.now();
    window.__ntLibrary.app.openDuplicates();
    const shown = () => document.querySelector("[data-page=duplicates] .nt-heading-count")?.textContent.replace(/\D/g, "") === String(count) && document.querySelectorAll(".nt-dup-group").length >= Math.min(count, 3);
    while (!shown()) await new Promise((r) => requestAnimationFrame(r));
    await new Promise((r) => requestAnimationFrame(r));
    return performance.now() - start;
  }, groups);
  const drawnGroups = await page.evaluate(() => document.querySelectorAll(".nt-dup-group").length);
  console.log(`duplicates: ${groups} groups in ${rows} bookmarks drawn in ${ms(firstDuplicates)}, ${drawnGroups} cards in the page (bare get_duplicates ${ms(bareDuplicates)})`);
  const mergeAll = await drawn(async () => {
    [...document.querySelectorAll(".nt-maint-note button")][0].click();
    while (!document.querySelector("dialog[open]")) await new Promise((r) => requestAnimationFrame(r));
    const start = performance.now();
    [...document.querySelectorAll("dialog[open] button")].find((b) => b.textContent === "Merge all").click();
    while (!document.querySelector(".nt-maint-empty")) await new Promise((r) => setTimeout(r, 5));
    return performance.now() - start;
  });
  const bareHost = await startHost(path.join(work, "bare"));
  hosts.push(bareHost);
  // The copy's library opens after the host answers its first line.
  let list = [];
  for (let i = 0; i < 600 && list.length === 0; i++) {
    const answer = await ipc(bareHost, "get_duplicates");
    if (Array.isArray(answer)) list = answer;
    else await new Promise((r) => setTimeout(r, 100));
  }
  const request = list.map((g) => ({ main: g.main, others: g.bookmarks.map((b) => b.id).filter((id) => id !== g.main) }));
  const mergeStart = performance.now();
  await ipc(bareHost, "merge_duplicates", { groups: request });
  const bareMerge = performance.now() - mergeStart;
  console.log(`duplicates: "Merge all" to the empty page in ${ms(mergeAll)} (bare merge_duplicates of ${request.length} groups ${ms(bareMerge)})`);

  // ---- Link check -----------------------------------------------------------------------------------
  const bareLinks = await bare("get_link_check");
  // Opened, and each group opened to all of its rows: drawn once no group offers more and
  // every group shows its first rows.
  const firstLinks = await drawn(async () => {
    const start = performance.now();
    window.__ntLibrary.app.openLinks();
    for (;;) {
      const more = [...document.querySelectorAll("[data-page=links] button")].filter((b) => /^Show \S+ more$/.test(b.textContent));
      more.forEach((b) => b.click());
      // Opened: each group's list stands taller than its three folded rows.
      const groups = [...document.querySelectorAll("[data-page=links] [data-group]")];
      const opened = groups.every((g) => g.querySelector(".nt-links-row") && g.querySelector(".nt-links-rows").getBoundingClientRect().height > 1000);
      if (more.length === 0 && groups.length === 3 && opened) break;
      await new Promise((r) => requestAnimationFrame(r));
    }
    await new Promise((r) => requestAnimationFrame(r));
    return performance.now() - start;
  });
  const drawnRows = await page.evaluate(() => document.querySelectorAll(".nt-links-row").length);
  console.log(`link check: ${results} results drawn with every group open in ${ms(firstLinks)}, ${drawnRows} rows in the page (bare get_link_check ${ms(bareLinks)})`);

  // A wheel through the first 3,000 rows, 600 px a notch, as a person scrolls fast.
  await page.mouse.move(700, 500);
  await recordFrames(page);
  const wheelStart = Date.now();
  // The deepest row of the first group in sight.
  const reached = () => page.evaluate(() => Math.max(0, ...[...document.querySelectorAll("[data-group=gone] .nt-links-slot")].filter((slot) => slot.getBoundingClientRect().top < innerHeight && slot.getBoundingClientRect().bottom > 0).map((slot) => Number(slot.dataset.index))));
  while (Date.now() - wheelStart < 120000 && (await reached()) < 3000) {
    for (let i = 0; i < 10; i++) await page.mouse.wheel(0, 600);
  }
  const wheel = await takeFrames(page);
  console.log(`link check: wheeled to row ${await reached()} in ${ms(Date.now() - wheelStart)}: frame p50 ${ms(quantile(wheel.frames, 0.5))}, p95 ${ms(quantile(wheel.frames, 0.95))}, tasks over 50 ms ${wheel.longTasks} (longest ${ms(wheel.longest)})`);
  await page.evaluate(() => (document.querySelector("[data-page=links] .nt-maint-scroll").scrollTop = 0));

  // A run at 4 events a second: what the page costs while it follows.
  let fetches = 0;
  page.on("request", (r) => r.url().endsWith("/ipc/get_link_check") && (fetches += 1));
  const started = Date.now();
  await recordFrames(page);
  await drawn(async () => {
    for (let i = 0; i < 40; i++) {
      window.__NORAL_EVENT__("link-check", { state: "running", done: i, total: 100, eta_seconds: 90, written: true });
      await new Promise((r) => setTimeout(r, 250));
    }
  });
  const run = await takeFrames(page);
  const elapsed = Date.now() - started;
  console.log(`link check: 40 events at 4 a second (${ms(elapsed)} as the page took them): frame p50 ${ms(quantile(run.frames, 0.5))}, p95 ${ms(quantile(run.frames, 0.95))}, tasks over 50 ms ${run.longTasks}; ${fetches} record fetches (at most ${Math.ceil(elapsed / 2000) + 1} at one per 2 s)`);

  // ---- Sync overview with 50 computers ----------------------------------------------------------------
  const bareSync = await bare("get_sync_status");
  const firstSync = await drawn(async () => {
    const devices = Array.from({ length: 50 }, (_, i) => ({ id: `device-${i}-0000000000000000000000000000`, name: `Computer ${i}`, online: i % 3 === 0, is_hub: i === 0, status: "active", platform: "linux", app: "2.29.0", last_seen: new Date().toISOString(), last_sync_at: new Date().toISOString() }));
    const status = { enabled: true, available: true, phase: { state: "online" }, error: null, device: { id: devices[0].id, name: devices[0].name, status: "active" }, devices, hub: devices[0].id, is_hub: true, pairing: null, hub_change: null, notices: [], last_sync_at: new Date().toISOString(), clock_offset_ms: 0, epoch: 1, bookmarks: 1000, seq: Number.MAX_SAFE_INTEGER };
    window.__ntLibrary.app.setSurface(null);
    window.__NORAL_EVENT__("sync-status", status);
    const start = performance.now();
    window.__ntLibrary.app.setSurface("sync");
    // (The status is the page's own only while no answer of the host has a newer seq.)
    while (document.querySelectorAll("dialog[open] .nt-sync-device").length < 50 && performance.now() - start < 60000) await new Promise((r) => requestAnimationFrame(r));
    await new Promise((r) => requestAnimationFrame(r));
    return { time: performance.now() - start, drawn: document.querySelectorAll("dialog[open] .nt-sync-device").length };
  });
  console.log(`sync overview: ${firstSync.drawn} of 50 computers drawn in ${ms(firstSync.time)} (bare get_sync_status ${ms(bareSync)})`);
  await context.close();
} finally {
  await browser.close();
  for (const host of hosts) host.child.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
}
