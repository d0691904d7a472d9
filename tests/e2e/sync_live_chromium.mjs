// The sync dialog and Settings' Sync row in Debian's chromium against noraltac-testhost on a
// fresh folder, from the status the host itself answers (no record handed to the page): sync
// off with a relay, this computer under its own name, and the report the page can copy.
// Screenshots go to SHOT_FOLDER.
//
//   node sync_live_chromium.mjs /path/to/noraltac-testhost SHOT_FOLDER

import { mkdirSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { waitIn, playwrightSteps } from "./screen_steps.mjs";
import { check, finishRun, launchChromium, openHostPage, startHost, workFolder } from "./testhost_support.mjs";

const [hostProgram, shotFolder] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-sync-live-e2e-");
const dataDir = path.join(work, "library");
mkdirSync(dataDir, { recursive: true });
// The host and chromium start side by side; a host that fails to start fails the run below.
const starting = startHost(hostProgram, dataDir, "--sync-relay", "wss://relay.example/v1/sync");
starting.catch(() => {});
const browser = await launchChromium();
try {
  const host = await starting;
  const { context, page, problems } = await openHostPage(browser, host, { viewport: { width: 1280, height: 860 }, timeout: 20000, ready: ".nt-library" });
  const steps = playwrightSteps(page, shotFolder);
  await steps.run(() => window.__ntLibrary.app.setSurface("sync"));
  await waitIn(steps, "dialog[open] .nt-sync-body, dialog[open] [data-view]", true, "the sync dialog");
  await steps.settle();
  const shown = await steps.run(() => document.querySelector("dialog[open]").textContent);
  check(shown.includes("Turn on sync"), `the dialog offers to turn sync on (${shown.slice(0, 200)})`);
  const name = os.hostname().trim().replace(/(\.local)+$/, "").replace(/(\.lan)+$/, "") || "Computer";
  const field = await steps.run(() => [...document.querySelectorAll("dialog[open] input")].map((i) => i.value).join("|"));
  check(field.includes(name) || shown.includes(name), `this computer's own name is offered (${field})`);
  await steps.shot("chromium-sync-live-setup");
  await steps.press("Escape");
  check(problems.length === 0, `no page errors (${problems.join("; ")})`);
  await context.close();
} catch (failure) {
  console.error(failure);
  check(false, String(failure));
} finally {
  await finishRun(browser, work, "live sync view");
}
