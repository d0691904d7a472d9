// Navigation to the ready render: Debian's chromium loads the page from noraltac-testhost and
// the time runs from the navigation's start to the first frame after the views behind the
// library gate are in the document, and to the first frame that shows bookmarks (or the
// empty state). Beside it, the page's own get_library_status round trip (the call the gate
// waits on) and the same call from a bare keep-alive client, so the figure can be split into
// the host's share and the page's.
//
//   node bench/navigation.mjs NORALTAC_TESTHOST [DATA_DIR]
//
// Without DATA_DIR the library is a fresh one, holding only its starter links. Each cold run
// uses a new browser context (empty cache); each warm run navigates again in the same
// context. The browser profile is a fresh temporary one (playwright makes it). The cold runs
// are made again with German chosen (its table fetched before the first frame), and in the
// warm page the language is switched back and forth: the time from the choice to the frame
// after the sidebar shows the new words, beside switching from English to English.

import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.join(here, "../tests/tools/node/package.json"));
const { chromium } = require("playwright-core");

const [hostProgram, givenData] = process.argv.slice(2);
if (!hostProgram) throw new Error("usage: node bench/navigation.mjs NORALTAC_TESTHOST [DATA_DIR]");
const work = mkdtempSync(path.join(os.tmpdir(), "nt-nav-"));
const dataDir = givenData ?? path.join(work, "data");
const RUNS = 15;
const ROUND_TRIPS = 200;

function startHost() {
  const child = spawn(hostProgram, ["--data-dir", dataDir, "--port", "0"], { stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  return new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once("line", (line) => {
      const match = /^listening (http:\/\/127\.0\.0\.1:(\d+)) token=([0-9a-f]+)$/.exec(line);
      if (!match) reject(new Error(`unexpected first line ${line}: ${stderr}`));
      else resolve({ child, base: match[1], port: Number(match[2]), token: match[3] });
    });
    child.once("exit", (code) => reject(new Error(`host ended with ${code}: ${stderr}`)));
  });
}

// Installed before any page script: notes the frame after the ready views appear, and the
// frame after the library shows its first bookmarks (or its empty state).
function watchReady() {
  const marks = { ready: "[data-ready]", shown: "[data-id], [data-empty]" };
  const seen = {};
  const mark = () => {
    for (const [name, selector] of Object.entries(marks)) {
      if (seen[name] || !document.querySelector(selector)) continue;
      seen[name] = true;
      window[`__${name}At`] = performance.now();
      requestAnimationFrame(() => {
        window[`__${name}Frame`] = performance.now();
      });
    }
    return Object.keys(seen).length === Object.keys(marks).length;
  };
  new MutationObserver((_, observer) => {
    if (mark()) observer.disconnect();
  }).observe(document, { childList: true, subtree: true });
}

// Before any page script: the stored choice of language.
function chooseGerman() {
  localStorage.setItem("noraltac.language", "de");
}

// From the choice to the frame after the sidebar's first entry reads `wanted`.
async function switchLanguage(page, code, wanted) {
  return page.evaluate(
    ({ code, wanted }) =>
      new Promise((resolve) => {
        const start = performance.now();
        const shown = () => document.querySelector(".nt-sidebar")?.textContent?.includes(wanted);
        const done = () => requestAnimationFrame(() => resolve(performance.now() - start));
        void window.__ntLibrary.setLanguage(code);
        if (shown()) return done();
        const observer = new MutationObserver(() => {
          if (!shown()) return;
          observer.disconnect();
          done();
        });
        observer.observe(document.body, { childList: true, subtree: true, characterData: true });
      }),
    { code, wanted },
  );
}

async function navigate(page, host) {
  await page.goto(`${host.base}/?token=${host.token}`);
  await page.waitForFunction(() => window.__readyFrame !== undefined, null, { timeout: 30000 });
  // Builds without the library views never show bookmarks; their runs report none.
  await page.waitForFunction(() => window.__shownFrame !== undefined, null, { timeout: 10000 }).catch(() => undefined);
  return page.evaluate(() => {
    const [entry] = performance.getEntriesByType("navigation");
    return { ready: window.__readyFrame, shown: window.__shownFrame, dom: window.__readyAt, loaded: entry.domContentLoadedEventEnd, response: entry.responseEnd };
  });
}

async function pageRoundTrips(page, token, count) {
  return page.evaluate(
    async ({ token, count }) => {
      const times = [];
      for (let i = 0; i < count; i += 1) {
        const start = performance.now();
        const response = await fetch("/ipc/get_library_status", {
          method: "POST",
          headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
          body: "{}",
        });
        const status = await response.json();
        times.push(performance.now() - start);
        if (status.state !== "ready") throw new Error(`library ${status.state}`);
      }
      return times;
    },
    { token, count },
  );
}

async function bareRoundTrips(host, count) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const once = () =>
    new Promise((resolve, reject) => {
      const start = performance.now();
      const request = http.request(
        { host: "127.0.0.1", port: host.port, method: "POST", path: "/ipc/get_library_status", agent, headers: { Authorization: `Bearer ${host.token}`, "Content-Type": "application/json", "Content-Length": 2 } },
        (response) => {
          response.resume();
          response.on("end", () => resolve(performance.now() - start));
        },
      );
      request.on("error", reject);
      request.end("{}");
    });
  const times = [];
  for (let i = 0; i < count; i += 1) times.push(await once());
  agent.destroy();
  return times;
}

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const summary = (values) => `median ${quantile(values, 0.5).toFixed(1)} ms, p90 ${quantile(values, 0.9).toFixed(1)} ms, best ${Math.min(...values).toFixed(1)} ms`;

const host = await startHost();
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const contextOptions = { viewport: { width: 1200, height: 800 }, extraHTTPHeaders: { Authorization: `Bearer ${host.token}` } };
  // The library opens on the host's own thread after it starts listening; the figures are of
  // a page that finds it open, as in a window opened again.
  {
    const context = await browser.newContext(contextOptions);
    const page = await context.newPage();
    await page.addInitScript(watchReady);
    await navigate(page, host);
    await context.close();
  }

  // English and German cold runs take turns, so that a machine growing busier or quieter
  // weighs on both alike.
  const cold = [];
  const coldGerman = [];
  for (let i = 0; i < RUNS; i += 1) {
    for (const german of [false, true]) {
      const context = await browser.newContext(contextOptions);
      const page = await context.newPage();
      if (german) await page.addInitScript(chooseGerman);
      await page.addInitScript(watchReady);
      (german ? coldGerman : cold).push(await navigate(page, host));
      await context.close();
    }
  }

  const context = await browser.newContext(contextOptions);
  const page = await context.newPage();
  await page.addInitScript(watchReady);
  await navigate(page, host);
  // The first switch to German fetches its table; the later ones find it in the page.
  const firstSwitch = await switchLanguage(page, "de", "Papierkorb");
  const toGerman = [];
  const toEnglish = [];
  const englishToEnglish = [];
  for (let i = 0; i < RUNS; i += 1) {
    toEnglish.push(await switchLanguage(page, "en", "Trash"));
    englishToEnglish.push(await switchLanguage(page, "en", "Trash"));
    toGerman.push(await switchLanguage(page, "de", "Papierkorb"));
  }
  await switchLanguage(page, "en", "Trash");
  const warm = [];
  for (let i = 0; i < RUNS; i += 1) warm.push(await navigate(page, host));
  const inPage = await pageRoundTrips(page, host.token, ROUND_TRIPS);
  await context.close();
  const bare = await bareRoundTrips(host, ROUND_TRIPS);

  console.log(`library: ${givenData ? dataDir : "a fresh one (its starter links only)"}; ${RUNS} runs each, chromium ${browser.version()}`);
  console.log(`navigation to ready render, cold: ${summary(cold.map((run) => run.ready))}`);
  console.log(`  of which response end ${quantile(cold.map((run) => run.response), 0.5).toFixed(1)} ms, DOMContentLoaded ${quantile(cold.map((run) => run.loaded), 0.5).toFixed(1)} ms, ready views in the document ${quantile(cold.map((run) => run.dom), 0.5).toFixed(1)} ms (medians)`);
  const shown = (runs) => (runs.every((run) => run.shown !== undefined) ? summary(runs.map((run) => run.shown)) : "not shown by this build");
  console.log(`navigation to the first bookmarks or the empty state, cold: ${shown(cold)}`);
  const shownMedian = (runs) => quantile(runs.filter((run) => run.shown !== undefined).map((run) => run.shown), 0.5);
  const ratio = cold.some((run) => run.shown !== undefined) && coldGerman.some((run) => run.shown !== undefined) ? ` (${(shownMedian(coldGerman) / shownMedian(cold)).toFixed(2)} x English)` : "";
  console.log(`navigation to the first bookmarks, cold, German chosen: ${shown(coldGerman)}${ratio}`);
  console.log(`language switch to the new words drawn: first to German (table fetched) ${firstSwitch.toFixed(1)} ms; to German ${summary(toGerman)}; to English ${summary(toEnglish)}; English to English ${summary(englishToEnglish)}`);
  console.log(`navigation to ready render, warm: ${summary(warm.map((run) => run.ready))}`);
  console.log(`navigation to the first bookmarks or the empty state, warm: ${shown(warm)}`);
  console.log(`get_library_status round trip from the page:     ${summary(inPage)} (${ROUND_TRIPS} calls)`);
  console.log(`get_library_status round trip, bare keep-alive:  ${summary(bare)} (${ROUND_TRIPS} calls)`);
} finally {
  await browser.close();
  host.child.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
}
