// The clean-up pages and the sync overview in Debian's chromium through noraltac-testhost, on a
// generated library (ROWS bookmarks, GROUPS pages saved twice, RESULTS stored link-check
// results):
// - Duplicates: from opening the page to every group drawn, beside the bare get_duplicates
//   round trip; "Merge all" from the confirmation to the empty page, beside the bare
//   merge_duplicates of the same groups on a copy of the library.
// - Link check: from opening the page to every group drawn with all its rows shown, beside the
//   bare get_link_check; then four link-check events a second for 10 s: the frame time p95 and
//   how many times the page fetched the record (at most one per 2 s).
// - The sync overview with 50 computers: first draw, beside the bare get_sync_status.
//
//   node bench/maintenance_pages.mjs TESTHOST MAKE_TEST_LIBRARY [ROWS] [GROUPS] [RESULTS]

import { execFileSync, spawn } from "node:child_process";
import { cpSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.join(here, "../tests/tools/node/package.json"));
const { chromium } = require("playwright-core");
const Database = require("better-sqlite3");

const [hostProgram, maker, rowsText = "100000", groupsText = "2000", resultsText = "10000"] = process.argv.slice(2);
const [rows, groups, results] = [rowsText, groupsText, resultsText].map(Number);
const work = mkdtempSync(path.join(os.tmpdir(), "nt-bench-maintenance-"));
const ms = (value) => `${value.toFixed(1)} ms`;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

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

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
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
    return median(times);
  };
  const drawn = (fn, arg) => page.evaluate(fn, arg);

  // ---- Duplicates ---------------------------------------------------------------------------------
  const bareDuplicates = await bare("get_duplicates");
  const firstDuplicates = await drawn(async (count) => {
    const start = performance.now();
    window.__ntLibrary.app.openDuplicates();
    while (document.querySelectorAll(".nt-dup-group").length < count) await new Promise((r) => requestAnimationFrame(r));
    await new Promise((r) => requestAnimationFrame(r));
    return performance.now() - start;
  }, groups);
  console.log(`duplicates: ${groups} groups in ${rows} bookmarks drawn in ${ms(firstDuplicates)} (bare get_duplicates ${ms(bareDuplicates)})`);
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
  const firstLinks = await drawn(async (count) => {
    const start = performance.now();
    window.__ntLibrary.app.openLinks();
    for (;;) {
      const more = [...document.querySelectorAll("[data-page=links] button")].filter((b) => /^Show \d+ more$/.test(b.textContent));
      more.forEach((b) => b.click());
      if (more.length === 0 && document.querySelectorAll(".nt-links-row").length >= count) break;
      await new Promise((r) => requestAnimationFrame(r));
    }
    await new Promise((r) => requestAnimationFrame(r));
    return performance.now() - start;
  }, results);
  console.log(`link check: ${results} results drawn with every group open in ${ms(firstLinks)} (bare get_link_check ${ms(bareLinks)})`);
  let fetches = 0;
  page.on("request", (r) => r.url().endsWith("/ipc/get_link_check") && (fetches += 1));
  const started = Date.now();
  const frames = await drawn(async () => {
    const deltas = [];
    let last = performance.now();
    let on = true;
    const tick = (now) => {
      deltas.push(now - last);
      last = now;
      if (on) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    for (let i = 0; i < 40; i++) {
      window.__NORAL_EVENT__("link-check", { state: "running", done: i, total: 100, eta_seconds: 90, written: true });
      await new Promise((r) => setTimeout(r, 250));
    }
    on = false;
    deltas.sort((a, b) => a - b);
    return deltas[Math.floor(deltas.length * 0.95)];
  });
  const elapsed = Date.now() - started;
  console.log(`link check: 40 events at 4 a second (${ms(elapsed)} as the page took them): frame p95 ${ms(frames)}, ${fetches} record fetches (at most ${Math.ceil(elapsed / 2000) + 1} at one per 2 s)`);

  // ---- Sync overview with 50 computers ----------------------------------------------------------------
  const bareSync = await bare("get_sync_status");
  const firstSync = await drawn(async () => {
    const devices = Array.from({ length: 50 }, (_, i) => ({ id: `device-${i}-0000000000000000000000000000`, name: `Computer ${i}`, online: i % 3 === 0, is_hub: i === 0, status: "active", platform: "linux", app: "2.29.0", last_seen: new Date().toISOString(), last_sync_at: new Date().toISOString() }));
    const status = { enabled: true, available: true, phase: { state: "online" }, error: null, device: { id: devices[0].id, name: devices[0].name, status: "active" }, devices, hub: devices[0].id, is_hub: true, pairing: null, hub_change: null, notices: [], last_sync_at: new Date().toISOString(), clock_offset_ms: 0, epoch: 1, bookmarks: 1000, seq: 999999 };
    window.__ntLibrary.app.setSurface(null);
    window.__NORAL_EVENT__("sync-status", status);
    const start = performance.now();
    window.__ntLibrary.app.setSurface("sync");
    while (document.querySelectorAll("dialog[open] .nt-sync-device").length < 50) await new Promise((r) => requestAnimationFrame(r));
    await new Promise((r) => requestAnimationFrame(r));
    return performance.now() - start;
  });
  console.log(`sync overview: 50 computers drawn in ${ms(firstSync)} (bare get_sync_status ${ms(bareSync)})`);
  await context.close();
} finally {
  await browser.close();
  for (const host of hosts) host.child.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
}
