// Debian's chromium exports its bookmarks through its own bookmark manager: it starts on the
// profile given (whose Default/Bookmarks the caller wrote), opens chrome://bookmarks, prints
// the tree the browser holds (chrome.bookmarks.getTree) as one JSON line, then picks "Export
// bookmarks" from the page's menu and answers the save dialog by typing OUT_FILE, as a person
// would. Ends once the file is complete.
//
//   node chromium_export.mjs PROFILE OUT_FILE
//
// Runs on a virtual screen (tests/e2e/virtual_screen.sh): the save dialog is the real GTK one,
// answered with xdotool. The caller keeps it inside a network namespace of its own.

import { spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { chromiumFlags, require, waitFor } from "../e2e/testhost_support.mjs";

const [profile, outFile] = process.argv.slice(2);
const dialogTitle = "^Save File$";

function xdotool(...args) {
  return spawnSync("xdotool", args, { encoding: "utf8", timeout: 20000 }).stdout.trim();
}

const { chromium } = require("playwright-core");
// With a window of its own: a browser without one answers every file dialog with a cancel.
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: false,
  viewport: null,
  args: [...chromiumFlags.filter((flag) => flag !== "--headless"), "--ozone-platform=x11", "--lang=en-US"],
  env: { ...process.env, LANGUAGE: "en" },
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto("chrome://bookmarks");
  const tree = await page.evaluate(() => chrome.bookmarks.getTree());
  console.log(JSON.stringify(tree));

  await page.getByRole("button", { name: "Organize", exact: true }).click();
  await page.getByRole("menuitem", { name: "Export bookmarks" }).click();
  const dialog = await waitFor("the save dialog", () => xdotool("search", "--onlyvisible", "--name", dialogTitle).split("\n")[0], 60000);
  xdotool("windowfocus", "--sync", dialog);
  // The name field has the focus with the proposed name chosen: a full path replaces it.
  xdotool("key", "ctrl+a");
  xdotool("type", "--delay", "5", outFile);
  // Return only closes the name's completion; the button's access key saves.
  const shown = () => xdotool("search", "--onlyvisible", "--name", dialogTitle) !== "";
  for (let tries = 0; shown(); tries++) {
    if (process.env.NT_SHOTS) spawnSync("import", ["-window", "root", `${process.env.NT_SHOTS}/dialog-${tries}.png`]);
    if (tries === 10) throw new Error("the save dialog stays open");
    xdotool("key", "alt+s");
    await waitFor("the dialog to close", () => !shown(), 3000).catch(() => {});
  }
  // The browser writes the file after the dialog closes; it is whole once its list ends.
  await waitFor("the export", () => existsSync(outFile) && readFileSync(outFile, "utf8").trimEnd().endsWith("</DL><p>"), 30000);
} finally {
  await context.close();
}
