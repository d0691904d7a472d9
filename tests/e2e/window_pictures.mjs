// Pictures in the real window through WebKitWebDriver: a stored picture and the refused
// placeholder come through the ntimg scheme, and a stored SVG icon with an onload handler,
// a javascript: link and a foreignObject runs nothing, shown as a picture or opened as a
// document.
//
//   node window_pictures.mjs /path/to/noraltac WORK_FOLDER
// Runs inside a virtual screen and a session bus of its own (see window_pictures.sh).

import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { createHash } from "node:crypto";
import path from "node:path";
import { By, callBridge, check, exitWithTally, failedWith, openWindow, saveShot, startWebDriver, until, windowEnvironment } from "./webdriver_support.mjs";

const [programArg, work] = process.argv.slice(2);
const program = path.resolve(programArg);
const data = path.join(work, "data");
const env = windowEnvironment(work);

const key = (url) => createHash("sha256").update(url).digest("hex");
function putPicture(url, name, bytes) {
  const folder = path.join(data, "thumbs", key(url).slice(0, 2));
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, key(url) + name), bytes);
}

// No command sets a picture address; the column is written beside the running app, with
// stand-ins for the functions its triggers call.
function setColumn(id, column, value) {
  const script = `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=30)
for name, n, f in [("nt_sync_capture", 0, lambda: 0), ("nt_sync_origin", 0, lambda: ""),
                   ("nt_hlc", 1, lambda v: v), ("nt_hlc_last", 0, lambda: 0),
                   ("nt_sync_counter", 1, lambda v: v), ("nt_sync_counter_last", 0, lambda: 0)]:
    db.create_function(name, n, f)
db.execute("UPDATE bookmarks SET %s = ? WHERE id = ?" % sys.argv[2], (sys.argv[3], int(sys.argv[4])))
db.commit()`;
  const run = spawnSync("/usr/bin/python3", ["-c", script, path.join(data, "noraltac.db"), column, value, String(id)], { encoding: "utf8" });
  if (run.status !== 0) throw new Error(run.stderr);
}

const picture = spawnSync("/usr/bin/convert", ["-size", "20x10", "xc:red", "png:-"]).stdout;
const svg = `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="16" height="16" onload="top.postMessage('svg onload ran', '*')">
<a xlink:href="javascript:top.postMessage('svg link ran', '*')"><rect width="16" height="16" fill="blue"/></a>
<foreignObject width="16" height="16"><div xmlns="http://www.w3.org/1999/xhtml"><img src="x" onerror="top.postMessage('foreign object ran', '*')"/></div></foreignObject>
</svg>`;

const webdriver = await startWebDriver(env);
let driver;
try {
  driver = await openWindow(webdriver, program);
  await driver.wait(until.elementLocated(By.css("[data-ready]")), 60000);

  const ids = [];
  for (const url of ["https://example.com/one", "https://example.com/two", "https://example.com/three"]) {
    const added = await callBridge(driver, "add_bookmark", { url, tags: [] });
    ids.push(added.ok.id ?? added.ok.bookmark?.id);
  }
  check(ids.every((id) => Number.isInteger(id)), `bookmarks added ${JSON.stringify(ids)}`);
  setColumn(ids[0], "image_url", "https://example.com/one.png");
  putPicture("https://example.com/one.png", ".png", picture);
  setColumn(ids[1], "image_url", "ftp://example.com/two.png");
  setColumn(ids[2], "favicon_url", "https://example.com/three.svg");
  putPicture("https://example.com/three.svg", ".icon.svg", svg);

  const seen = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const [a, b, c] = arguments;
     const messages = [];
     window.addEventListener("message", (e) => messages.push(String(e.data)));
     const load = (src) => new Promise((resolve) => {
       const img = new Image();
       img.onload = () => resolve(img.naturalWidth);
       img.onerror = () => resolve(-1);
       img.src = src;
       document.body.appendChild(img);
     });
     Promise.all([load("ntimg://localhost/b/" + a + "/image?v=1"), load("ntimg://localhost/b/" + b + "/image"),
                  load("ntimg://localhost/b/" + c + "/icon")]).then((widths) => {
       for (const img of document.querySelectorAll("img")) img.dispatchEvent(new MouseEvent("click", { bubbles: true }));
       setTimeout(() => done({ widths, messages }), 1500);
     });`,
    ids[0], ids[1], ids[2]);
  check(seen.widths[0] === 20, `a stored picture shows (${seen.widths[0]})`);
  check(seen.widths[1] === 1, `a refused source shows the one-pixel placeholder (${seen.widths[1]})`);
  check(seen.widths[2] === 16, `the SVG icon shows as a picture (${seen.widths[2]})`);
  check(seen.messages.length === 0, `nothing in the SVG ran as a picture ${JSON.stringify(seen.messages)}`);
  const shots = process.env.NT_SCREENSHOTS;
  if (shots) {
    mkdirSync(shots, { recursive: true });
    await saveShot(driver, path.join(shots, "webkit-pictures.png"));
  }

  // As a document: the view does not leave the app for it, a frame may not show it, and
  // nothing in it runs.
  await driver.executeScript(`
    window.__ran = [];
    window.addEventListener("message", (e) => window.__ran.push(String(e.data)));
    const frame = document.createElement("iframe");
    frame.src = "ntimg://localhost/b/" + arguments[0] + "/icon";
    document.body.appendChild(frame);
    location.href = "ntimg://localhost/b/" + arguments[0] + "/icon";`, ids[2]);
  await new Promise((r) => setTimeout(r, 1500));
  const where = await driver.getCurrentUrl();
  check(where.startsWith("noraltac-app://app/"), `the view stays on the app page (${where})`);
  const ran = await driver.executeScript("return window.__ran;");
  check(Array.isArray(ran) && ran.length === 0, `nothing in the SVG ran as a document ${JSON.stringify(ran)}`);

  await callBridge(driver, "quit_app").catch(() => undefined);
  await driver.quit().catch(() => undefined);
  driver = undefined;
} catch (error) {
  failedWith(error);
} finally {
  if (driver) await driver.quit().catch(() => undefined);
  webdriver.process.kill();
}
exitWithTally();
