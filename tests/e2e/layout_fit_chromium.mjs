// Every screen of the library at 800, 1100 and 1600 px in Debian's chromium against
// noraltac-testhost, checked for spilling, clipped and overlapping parts and saved as
// screenshots (the walk and the checks are layout_checks.mjs, shared with the real window's
// window_fit_webdriver.mjs): the three looks, the Trash, the editor (column or drawer) with a
// long tag, the add-link dialog, triage, and the selection bar with a notice at every width
// from 800 px, with and without the editor column; Settings, Duplicates, Link check, Feeds and
// six dialogs.
//
//   node layout_fit_chromium.mjs /path/to/noraltac-testhost SHOT_FOLDER light|dark screens|selection|pages

import { fillLayoutLibrary, walkLayoutScreens } from "./layout_checks.mjs";
import { playwrightSteps } from "./screen_steps.mjs";
import { check, ipc, runOnFreshLibrary, workFolder } from "./testhost_support.mjs";

const [hostProgram, shotFolder, theme = "light", part = "screens"] = process.argv.slice(2);
const work = workFolder("nt-layout-e2e-");

await runOnFreshLibrary(hostProgram, work, "layout", { viewport: { width: 1600, height: 900 }, timeout: 15000, ready: ".nt-library" }, async ({ host, page }) => {
  const first = await fillLayoutLibrary((command, args) => ipc(host, command, args));
  await page.evaluate((dark) => {
    localStorage.setItem("noraltac.theme", dark ? "dark" : "light");
  }, theme === "dark");
  await page.reload();
  await page.waitForSelector(".nt-card");
  const addWaiting = async () => {
    for (let i = 0; i < 2; i++) await ipc(host, "add_bookmark", { url: `https://waiting.example/${i}`, title: `Waiting ${i}`, collectionId: null, tags: [] });
  };
  const seen = await walkLayoutScreens(playwrightSteps(page, shotFolder), { engine: "chromium", theme, part, first, addWaiting });
  for (const [problem, width] of seen) check(false, `${problem} (first at ${width} px)`);
  check(seen.size === 0, `every screen at every width holds its parts (${theme}, ${part})`);
});
