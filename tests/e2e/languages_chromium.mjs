// The window in other languages, in Debian's chromium against noraltac-testhost. For German,
// Japanese, Polish, Russian and Serbian (Latin), each whose table exists: the first frame is
// already in the chosen language (the page's language mark is set before anything is drawn),
// the sidebar shows the table's words, the tray's three labels follow the choice and come back
// in that language after a restart, and the library's looks, the Trash, the editor, the
// add-link dialog, triage, Settings, the clean-up pages, Feeds (on a few generated feeds) and
// the gate's failure screen at 1280 × 800 have no button, menu item or row label cut or
// spilling (layout_checks.mjs), saved as screenshots.
//
// PART names what one run takes, joined with "+": language codes, whose walk and tray labels
// are checked (the last one's also after a restart), and "gate", the failure screen in all
// five; all of them when left out.
//
//   node languages_chromium.mjs /path/to/noraltac-testhost /path/to/make_test_feeds SHOT_FOLDER [PART]

import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fillLayoutLibrary, layoutProblems, walkLanguages } from "./layout_checks.mjs";
import { playwrightSteps } from "./screen_steps.mjs";
import { check, fail, finishRun, ipc, launchChromium, openHostPage, startHost, waitFor, workFolder } from "./testhost_support.mjs";

const [hostProgram, makeFeeds, shotFolder, part = "de+ja+pl+ru+sr-Latn+gate"] = process.argv.slice(2);
const chosen = part.split("+");
const work = workFolder("nt-languages-e2e-");
const here = path.dirname(new URL(import.meta.url).pathname);
const tableFile = (code) => path.join(here, "../../frontend/src/i18n", `${code}.json`);
const languages = ["de", "ja", "pl", "ru", "sr-Latn"].filter((code) => {
  if (existsSync(tableFile(code))) return true;
  console.log(`skip: no ${code} table yet`);
  return false;
});
const tables = languages.map((code) => [code, JSON.parse(readFileSync(tableFile(code), "utf8"))]);
const walked = tables.filter(([code]) => chosen.includes(code));
const viewport = { width: 1280, height: 800 };

// Before the page's own scripts: notes the language mark at the moment the root first gets
// something to show.
const watchFirstFrame = () => {
  new MutationObserver((_, observer) => {
    const root = document.getElementById("root");
    if (root && root.childElementCount > 0) {
      window.__ntFirstFrameLang = document.documentElement.lang;
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
};

const trayLabels = (texts) => ({ open: texts.tray.open, quit: texts.tray.quit, tooltip: texts.tray.tooltip });

const browser = await launchChromium();
try {
  if (walked.length > 0) {
    const dataDir = path.join(work, "library");
    mkdirSync(dataDir, { recursive: true });
    const made = spawnSync(makeFeeds, [dataDir, "4", "12"], { encoding: "utf8" });
    if (made.status !== 0) throw new Error(`make_test_feeds failed: ${made.stderr}`);
    let host = await startHost(hostProgram, dataDir);
    // The page opens the library; then it is filled.
    const { context, page, problems } = await openHostPage(browser, host, { viewport, timeout: 15000, ready: ".nt-library" });
    const first = await fillLayoutLibrary((command, args) => ipc(host, command, args));
    await page.addInitScript(watchFirstFrame);

    let waiting = 0;
    const addWaiting = async () => {
      for (let i = 0; i < 2; i++, waiting++) await ipc(host, "add_bookmark", { url: `https://waiting.example/${waiting}`, title: `Waiting ${waiting}`, collectionId: null, tags: [] });
    };
    const reload = async () => {
      await page.reload();
      await page.waitForSelector(".nt-card");
    };
    const afterChoice = async (code, texts) => {
      check((await page.evaluate(() => window.__ntFirstFrameLang)) === code, `${code}: the first frame is drawn with the page marked ${code}`);
      const wanted = JSON.stringify(trayLabels(texts));
      const sent = await waitFor(`${code} tray labels`, async () => {
        const labels = JSON.stringify(await ipc(host, "get_tray_labels"));
        return labels === wanted ? labels : null;
      }).catch(() => null);
      check(sent === wanted, `${code}: the tray shows ${wanted}`);
    };
    const seen = await walkLanguages(playwrightSteps(page, shotFolder), { engine: "chromium", tables: walked, reload, first, width: viewport.width, height: viewport.height, addWaiting, afterChoice });
    for (const [problem] of seen) check(false, problem);
    check(seen.size === 0, `every screen in ${walked.map(([code]) => code).join(", ")} holds its parts at 1280 × 800`);

    // After a restart on the same address (the page keeps its stored choice), the page sends
    // the last language's labels again at its start.
    const [last, lastTexts] = walked.at(-1);
    const port = new URL(host.base).port;
    host.stop();
    await new Promise((resolve) => host.child.once("exit", resolve));
    host = await startHost(hostProgram, dataDir, "--port", port);
    await context.setExtraHTTPHeaders({ Authorization: `Bearer ${host.token}` });
    await page.goto(`${host.base}/?token=${host.token}`, { timeout: 60000 });
    await page.waitForSelector(".nt-card", { timeout: 60000 });
    const wanted = JSON.stringify(trayLabels(lastTexts));
    const sent = await waitFor(`${last} tray labels after a restart`, async () => {
      const labels = JSON.stringify(await ipc(host, "get_tray_labels"));
      return labels === wanted ? labels : null;
    }).catch(() => null);
    check(sent === wanted, `${last}: after a restart the tray shows ${wanted}`);
    check(problems.length === 0, `no page errors (${problems.join("; ")})`);
    await context.close();
  }

  if (chosen.includes("gate")) {
    // The gate's failure screen, on a library file that is not a database.
    const brokenDir = path.join(work, "broken");
    mkdirSync(brokenDir, { recursive: true });
    writeFileSync(path.join(brokenDir, "noraltac.db"), Buffer.alloc(8192, "this is not a database "));
    const broken = await startHost(hostProgram, brokenDir);
    const gate = await openHostPage(browser, broken, { viewport, timeout: 15000, ready: ".nt-failure" });
    for (const [code, texts] of tables) {
      await gate.page.evaluate((choice) => localStorage.setItem("noraltac.language", choice), code);
      await gate.page.reload();
      await gate.page.waitForSelector(".nt-failure");
      const steps = playwrightSteps(gate.page, shotFolder);
      await steps.settle();
      const shown = await gate.page.evaluate(() => document.querySelector(".nt-failure")?.textContent ?? "");
      check(shown.includes(texts.gate.DB_NOT_DATABASE.title), `${code}: the gate says “${texts.gate.DB_NOT_DATABASE.title}”`);
      const found = await steps.run(layoutProblems);
      for (const problem of found) check(false, `${code}: gate: ${problem}`);
      await steps.shot(`languages/chromium-${code}-gate-1280`);
    }
    check(gate.problems.length === 0, `no page errors on the gate (${gate.problems.join("; ")})`);
    await gate.context.close();
  }
} catch (failure) {
  console.error(failure);
  fail();
} finally {
  await finishRun(browser, work, "languages");
}
