// The sync dialog's views, sub-dialogs and banners in Debian's chromium against
// noraltac-testhost, from status records handed to the page as the native side sends them.
// Screenshots go to SHOT_FOLDER.
//
//   node sync_views_chromium.mjs /path/to/noraltac-testhost SHOT_FOLDER

import { mkdirSync } from "node:fs";
import { playwrightSteps } from "./screen_steps.mjs";
import { syncWalk } from "./sync_walk.mjs";
import { check, runOnFreshLibrary, workFolder } from "./testhost_support.mjs";

const [hostProgram, shotFolder] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-sync-views-e2e-");

await runOnFreshLibrary(hostProgram, work, "sync view", { viewport: { width: 1280, height: 860 }, timeout: 20000, ready: ".nt-library" }, async ({ page }) => {
  await syncWalk(playwrightSteps(page, shotFolder), "chromium", check);
});
