// The settings page in Debian's chromium through noraltac-testhost: from opening the page with
// every group open to all its rows drawn (median of several openings), beside the bare round
// trips of the reads it makes; then with 10,000 cleaned tag names and 200 backup places, the
// first draw of the opened cleaned-tag list and of the backup-place list, beside the bare
// get_cleaned_tags and get_backup_folders round trips of the same run.
//
//   node bench/settings_page.mjs TESTHOST [TAGS] [PLACES]

import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.join(here, "../tests/tools/node/package.json"));
const { chromium } = require("playwright-core");
const Database = require("better-sqlite3");

const [hostProgram, tagsText = "10000", placesText = "200"] = process.argv.slice(2);
const tags = Number(tagsText);
const placeCount = Number(placesText);
const work = mkdtempSync(path.join(os.tmpdir(), "nt-bench-settings-"));
const ms = (value) => `${value.toFixed(1)} ms`;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function startHost(dataDir) {
  const child = spawn(hostProgram, ["--data-dir", dataDir, "--port", "0"], { stdio: ["ignore", "pipe", "inherit"], env: { ...process.env, XDG_CONFIG_HOME: path.join(work, "config") } });
  const line = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once("line", resolve));
  const [, base, token] = /^listening (\S+) token=(\w+)$/.exec(line);
  return { child, base, token };
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const hosts = [];

async function openPage(host) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, extraHTTPHeaders: { Authorization: `Bearer ${host.token}` } });
  const page = await context.newPage();
  await page.addInitScript(() => localStorage.setItem("noraltac.settingsGroups", "connections,reading,feeds,backups,storage,support"));
  await page.goto(`${host.base}/?token=${host.token}`);
  await page.waitForSelector(".nt-sidebar", { timeout: 120000 });
  return { context, page };
}

// The median of bare round trips of these commands, one after the other, as the page asks them.
const bareTrips = (page, names, rounds = 15) =>
  page.evaluate(
    async ({ names, rounds }) => {
      const times = [];
      for (let i = 0; i < rounds; i++) {
        const start = performance.now();
        await Promise.all(names.map((name) => fetch(`/ipc/${name}`, { method: "POST", body: "{}" }).then((answer) => answer.json())));
        times.push(performance.now() - start);
      }
      return times.sort((a, b) => a - b)[Math.floor(rounds / 2)];
    },
    { names, rounds },
  );

// From the click on Settings to the frame after `ready` holds.
const openedIn = (page, ready) =>
  page.evaluate(async (ready) => {
    const readyNow = new Function(`return (${ready})()`);
    const start = performance.now();
    window.__ntLibrary.app.openSettings();
    await new Promise((resolve) => {
      const look = () => (readyNow() ? resolve() : requestAnimationFrame(look));
      look();
    });
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const took = performance.now() - start;
    window.__ntLibrary.app.navigate({});
    return took;
  }, ready);

try {
  // ---- A plain library: every group open ----------------------------------------------------------
  const plainDir = path.join(work, "plain");
  mkdirSync(plainDir, { recursive: true });
  const plain = await startHost(plainDir);
  hosts.push(plain);
  let { context, page } = await openPage(plain);
  const reads = ["get_app_settings", "get_data_summary", "offline_stats", "get_backup_folders", "get_cleaned_tags", "get_preview_counts", "get_preview_refresh", "get_mcp_status", "get_autostart", "get_desktop", "get_account"];
  const bare = await bareTrips(page, reads);
  console.log(`bare round trips of the page's ${reads.length} reads, in parallel: ${ms(bare)}`);
  // Every row, the backup places and the assistants' rows drawn.
  const allDrawn = `() => document.querySelectorAll(".nt-settings-rows").length === 7 && document.querySelector(".nt-backup-places-list") && document.querySelector('[data-row="mcp"] [role=switch]:not([disabled])') && document.querySelector('[data-row="tray"] [role=switch]:not([disabled])') && document.querySelector('[data-row="account"]')`;
  const plainTimes = [];
  for (let i = 0; i < 9; i++) plainTimes.push(await openedIn(page, allDrawn));
  console.log(`settings with every group open, all rows drawn: median ${ms(median(plainTimes))} (min ${ms(Math.min(...plainTimes))}, max ${ms(Math.max(...plainTimes))})`);
  await context.close();

  // ---- 10,000 cleaned tag names and 200 backup places ---------------------------------------------
  const bigDir = path.join(work, "big");
  mkdirSync(bigDir, { recursive: true });
  const made = await startHost(bigDir);
  // Let it create the library, then stop it to write the rows and places beside it.
  for (;;) {
    const answer = await fetch(`${made.base}/ipc/get_library_status`, { method: "POST", headers: { Authorization: `Bearer ${made.token}` }, body: "{}" });
    if ((await answer.json()).state === "ready") break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  made.child.kill("SIGTERM");
  await new Promise((resolve) => made.child.once("exit", resolve));
  const db = new Database(path.join(bigDir, "noraltac.db"));
  const insert = db.prepare("INSERT INTO app_settings (key, value) VALUES (?, ?)");
  db.transaction(() => {
    for (let i = 0; i < tags; i++) {
      const at = new Date(Date.UTC(2026, 11, 1) + i * 60000).toISOString().replace(/\.\d+Z$/, "Z");
      const action = ["renamed", "merged", "removed"][i % 3];
      insert.run(`tag_cleanup/${at}/${String(i).padStart(6, "0")}/t${i}`, JSON.stringify({ at, action, name: `Tag\u200B ${i}  `, now_named: action === "removed" ? null : `tag ${i}`, bookmarks: [], more_bookmarks: i % 7 }));
    }
  })();
  db.close();
  const destinations = [];
  for (let i = 0; i < placeCount; i++) {
    const folder = path.join(work, "places", `folder ${i}`);
    mkdirSync(folder, { recursive: true });
    destinations.push({ id: `f-${i}`, folder });
  }
  writeFileSync(path.join(bigDir, "backup-folder.json"), JSON.stringify({ destinations, removed: [] }));
  const big = await startHost(bigDir);
  hosts.push(big);
  ({ context, page } = await openPage(big));
  const counted = await page.evaluate(async () => {
    const [cleaned, places] = await Promise.all(["get_cleaned_tags", "get_backup_folders"].map((name) => fetch(`/ipc/${name}`, { method: "POST", body: "{}" }).then((answer) => answer.json())));
    return [cleaned.length, places.length];
  });
  console.log(`the big library holds ${counted[0]} cleaned tag names and ${counted[1]} backup places`);
  const bareCleaned = await bareTrips(page, ["get_cleaned_tags"], 9);
  const barePlaces = await bareTrips(page, ["get_backup_folders"], 9);
  console.log(`bare get_cleaned_tags round trip: ${ms(bareCleaned)}; bare get_backup_folders round trip: ${ms(barePlaces)}`);
  const placesTimes = [];
  for (let i = 0; i < 5; i++) placesTimes.push(await openedIn(page, `() => document.querySelectorAll(".nt-backup-place").length === ${counted[1]}`));
  console.log(`first draw of ${counted[1]} backup places from opening the page: median ${ms(median(placesTimes))}`);
  const listTimes = [];
  for (let i = 0; i < 5; i++) {
    await page.evaluate(() => window.__ntLibrary.app.openSettings());
    await page.locator('[data-row="cleanedTags"] button').waitFor({ timeout: 120000 });
    listTimes.push(
      await page.evaluate(async (count) => {
        const start = performance.now();
        document.querySelector('[data-row="cleanedTags"] button').click();
        await new Promise((resolve) => {
          // The list draws the entries in sight of its box; the box knows them all.
          const look = () => (document.querySelector(".nt-cleaned-row") && document.querySelector(".nt-cleaned-list [role=listitem]")?.getAttribute("aria-setsize") === String(count) ? resolve() : requestAnimationFrame(look));
          look();
        });
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
        const took = performance.now() - start;
        document.querySelector('[data-row="cleanedTags"] button').click();
        window.__ntLibrary.app.navigate({});
        return took;
      }, counted[0]),
    );
  }
  console.log(`first draw of the list of ${counted[0]} cleaned tag names once shown: median ${ms(median(listTimes))}`);
  await context.close();
} finally {
  await browser.close();
  for (const host of hosts) host.child.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
}
