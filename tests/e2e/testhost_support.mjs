// What the chromium tests against noraltac-testhost share: playwright-core from the test tools'
// own node_modules, chromium started with the flags every run uses, the pass/fail tally, the
// front end's English texts, the host started on a free port with its token read from its
// first line, the host's command channel as a second client, the run of one page on a fresh
// library, and the clean-up of every process a test started.

import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const here = path.dirname(new URL(import.meta.url).pathname);
export const require = createRequire(path.join(here, "../tools/node/package.json"));

export const chromiumFlags = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"];

export function launchChromium() {
  const { chromium } = require("playwright-core");
  return chromium.launch({ executablePath: "/usr/bin/chromium", args: chromiumFlags });
}

let failures = 0;
export function check(condition, what) {
  if (condition) console.log(`ok: ${what}`);
  else {
    console.error(`FAIL: ${what}`);
    failures += 1;
  }
}
export function fail() {
  failures += 1;
}
export function failureCount() {
  return failures;
}

// The texts the front end shows in English, to look for them as they stand.
export const english = JSON.parse(readFileSync(path.join(here, "../../frontend/src/i18n/en.json"), "utf8"));

// Polls `test` until it answers something true, which it then answers; throws once `ms` pass.
export async function waitFor(what, test, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function workFolder(prefix) {
  return mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Every process a test starts, so that a failing run leaves none behind.
export const children = [];
export function stopChildren(signal = "SIGKILL") {
  for (const child of children) child.kill(signal);
}

// extra: further host arguments, such as --hold-library.
export function startHost(hostProgram, dataDir, ...extra) {
  return startHostIn(process.env, hostProgram, dataDir, ...extra);
}

// The same in the environment `env`.
export function startHostIn(env, hostProgram, dataDir, ...extra) {
  const child = spawn(hostProgram, ["--data-dir", dataDir, "--port", "0", ...extra], { env, stdio: ["ignore", "pipe", "pipe"] });
  children.push(child);
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  return new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once("line", (line) => {
      const match = /^listening (http:\/\/127\.0\.0\.1:\d+) token=([0-9a-f]+)$/.exec(line);
      if (!match) reject(new Error(`unexpected first line ${line}: ${stderr}`));
      else resolve({ child, base: match[1], token: match[2], stop: () => child.kill("SIGKILL"), stderr: () => stderr });
    });
    child.once("exit", (code) => reject(new Error(`host ended with ${code}: ${stderr}`)));
  });
}

// The feed clock a host or window takes with "--feed-clock FILE": the real time plus an
// offset in seconds, written to FILE every 100 ms (replaced whole, so a reader never sees half
// a number). set(offset) moves it at once; stop() ends the writing.
export function feedClock(file) {
  let offset = 0;
  const write = () => {
    writeFileSync(`${file}.new`, `${(Date.now() / 1000 + offset).toFixed(3)}\n`);
    renameSync(`${file}.new`, file);
  };
  write();
  const ticking = setInterval(write, 100);
  return {
    file,
    set(seconds) {
      offset = seconds;
      write();
    },
    stop: () => clearInterval(ticking),
  };
}

// A second client of the host: the same commands the page calls, with the host's token.
export async function ipc(host, command, args = {}) {
  const response = await fetch(`${host.base}/ipc/${command}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${host.token}`, "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  const body = await response.json();
  if (response.status !== 200) throw new Error(`${command}: ${JSON.stringify(body)}`);
  return body;
}

// The processes of this program started with this socket name: the applications a relay
// started for one test run.
export function processesWithPipe(program, pipeName) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) !== program) continue;
      const environ = readFileSync(`/proc/${entry}/environ`, "latin1").split("\0");
      if (environ.includes(`NORALTAC_PIPE=${pipeName}`)) found.push(Number(entry));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

// A started noraltac stays off the accessibility bus. Each test's session bus starts that bus
// and its registry on first use, and GTK's bridge and the web process then wait on them in
// blocking calls (GTK's for up to 25 s) while a loaded machine starts them: the window's
// start-up outlasts the relays' wait for it, and WebKit takes a web process that long silent
// for hung and ends the page under a driver's feet. No test reads the accessibility tree.
export function withoutAccessibilityBus(env) {
  return { ...env, NO_AT_BRIDGE: "1", WEBKIT_A11Y_BUS_ADDRESS: "" };
}

// A signed-in page of the test host's front end, once `ready` (a selector) is drawn. Page
// errors are collected in `problems`; `timeout` bounds every later wait of the page. The
// first load has a bound of its own: serving and starting the whole front end from an
// instrumented host on a loaded machine can take far longer than any wait in the page. When
// it is not drawn in that time, the error says which requests of the load were answered, when,
// and which were still open, and what the page showed.
const firstLoadMs = 60000;
export async function openHostPage(browser, host, { viewport = { width: 1280, height: 820 }, timeout, ready = ".nt-sidebar" } = {}) {
  const context = await browser.newContext({ viewport, extraHTTPHeaders: { Authorization: `Bearer ${host.token}` } });
  const page = await context.newPage();
  if (timeout !== undefined) page.setDefaultTimeout(timeout);
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  const load = firstLoadLog(page, host);
  try {
    await page.goto(`${host.base}/?token=${host.token}`, { timeout: firstLoadMs });
    await page.waitForSelector(ready, { timeout: firstLoadMs });
  } catch (failure) {
    const shown = await page.evaluate(() => document.body?.innerText.slice(0, 300) ?? "").catch((error) => `(unreadable: ${error.message})`);
    throw new Error(`${failure.message}\nthe first load's requests:\n${load.report()}\nthe page showed: ${JSON.stringify(shown)}\nthe host's errors: ${host.stderr?.().slice(-2000) ?? ""}`);
  } finally {
    load.stop();
  }
  return { context, page, problems };
}

// The requests of a page load with the times they were sent and answered, in ms from the start.
function firstLoadLog(page, host) {
  const start = Date.now();
  const entries = new Map();
  const name = (request) => `${request.method()} ${request.url().replace(host.base, "").replace(/token=[0-9a-f]+/, "token=…")}`;
  const sent = (request) => entries.set(request, { name: name(request), sent: Date.now() - start, ended: null });
  const ended = (outcome) => (request) => {
    const entry = entries.get(request);
    if (entry) Object.assign(entry, { ended: Date.now() - start, outcome: outcome(request) });
  };
  const finished = ended(() => "answered");
  const failed = ended((request) => `failed: ${request.failure()?.errorText}`);
  page.on("request", sent);
  page.on("requestfinished", finished);
  page.on("requestfailed", failed);
  return {
    report: () => [...entries.values()].map((e) => `  ${e.sent} ms ${e.name}: ${e.ended === null ? "open" : `${e.outcome} at ${e.ended} ms`}`).join("\n"),
    stop: () => {
      page.off("request", sent);
      page.off("requestfinished", finished);
      page.off("requestfailed", failed);
    },
  };
}

// A whole browser script on one fresh library: chromium, the host on WORK/library and a
// signed-in page (`pageOptions` as openHostPage takes them, and `hostArgs`, more arguments
// for the host). `body` gets the browser, the host
// and the page, and makes its checks; then the page must have raised no errors. A failure
// thrown anywhere counts as a failed check, and the run ends with finishRun either way.
// Chromium and the host start side by side: each takes seconds on a loaded machine.
export async function runOnFreshLibrary(hostProgram, work, what, pageOptions, body) {
  const dataDir = path.join(work, "library");
  mkdirSync(dataDir, { recursive: true });
  const { hostArgs = [], ...openOptions } = pageOptions ?? {};
  const launching = launchChromium();
  const starting = startHost(hostProgram, dataDir, ...hostArgs);
  starting.catch(() => undefined);
  let browser = null;
  try {
    browser = await launching;
    const host = await starting;
    const { context, page, problems } = await openHostPage(browser, host, openOptions);
    await body({ browser, host, page });
    check(problems.length === 0, `no page errors (${problems.join("; ")})`);
    await context.close();
  } catch (failure) {
    console.error(failure);
    fail();
  } finally {
    await finishRun(browser, work, what);
  }
}

// The end of a browser script: the browser, the started processes and the work folder go,
// then the exit status says whether every check passed.
export async function finishRun(browser, work, what) {
  await browser?.close();
  stopChildren("SIGTERM");
  rmSync(work, { recursive: true, force: true });
  if (failureCount() > 0) {
    console.error(`${failureCount()} check(s) failed`);
    process.exit(1);
  }
  console.log(`all ${what} checks passed`);
}
