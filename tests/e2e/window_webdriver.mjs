// Drives the real window through WebKitWebDriver: the page comes up on the app scheme and
// reports the library ready, the command bridge answers, the view refuses to leave the app,
// and later launches (a deep link through xdg-open, a list file path) reach this running
// instance as open requests, which the page opens in the list import.
//
//   node window_webdriver.mjs /path/to/noraltac WORK_FOLDER
// Runs inside a virtual screen and a session bus of its own (see window_webdriver.sh).

import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { By, Key, callBridge, check, exitWithTally, failedWith, openWindow, reopenWindow, saveShot, startWebDriver, until, waitForWindowEnd, windowEnvironment } from "./webdriver_support.mjs";

const [programArg, work] = process.argv.slice(2);
const program = path.resolve(programArg);
const env = windowEnvironment(work);

function xdotool(...args) {
  const run = spawnSync("xdotool", args, { env, encoding: "utf8", timeout: 10000 });
  return run.stdout.trim();
}

function windowGeometry() {
  const id = xdotool("search", "--onlyvisible", "--name", "^Noral Tac$").split("\n")[0];
  const text = xdotool("getwindowgeometry", "--shell", id);
  const values = Object.fromEntries(text.split("\n").map((line) => line.split("=")));
  return { id, x: Number(values.X), y: Number(values.Y), width: Number(values.WIDTH), height: Number(values.HEIGHT) };
}

// Polls `probe` until it answers something `done` accepts or `ms` pass; answers the last value.
async function waitUntil(probe, done, ms = 30000) {
  const deadline = Date.now() + ms;
  let value = await probe();
  while (!done(value) && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 100));
    value = await probe();
  }
  return value;
}

// Runs a later launch and waits for it to end; answers its exit status.
function launch(command, args) {
  const result = spawnSync(command, args, { env, timeout: 20000, encoding: "utf8" });
  if (result.status !== 0) console.error(`${command} ${args.join(" ")}: ${result.stderr}`);
  return result.status;
}

// The page takes a handed-over request itself and opens the list import on it: answers the
// open dialog's text (or null), then closes the dialog so that the next request is taken.
async function shownRequest(driver) {
  for (let i = 0; i < 300; i += 1) {
    const text = await driver.executeScript(`
      const dialog = document.querySelector("dialog[open]");
      if (!dialog) return null;
      const text = dialog.textContent;
      const close = [...dialog.querySelectorAll("button")].find((b) => /^(Cancel|Close)$/.test(b.textContent.trim()));
      close?.click();
      return text;`);
    if (text !== null) return text;
    await new Promise((r) => setTimeout(r, 200));
  }
  return null;
}

const webdriver = await startWebDriver(env);
let driver;
try {
  driver = await openWindow(webdriver, program);

  const url = await driver.getCurrentUrl();
  check(url.startsWith("noraltac-app://app/"), `the view shows the app page (${url})`);
  await driver.wait(until.elementLocated(By.css("[data-ready]")), 60000);
  check(true, "the page shows the views once the library is ready");
  const shots = process.env.NT_SCREENSHOTS;
  if (shots) {
    mkdirSync(shots, { recursive: true });
    await saveShot(driver, path.join(shots, "webkit-ready.png"));
  }

  // The handler is out of the page's reach: only the bridge's own world has it.
  const exposed = await driver.executeScript("return typeof window.webkit?.messageHandlers?.noraltac;");
  check(exposed === "undefined", `the page's world has no command handler (${exposed})`);

  // Frames made by page script get no answer, whichever way they try. The probe runs inside
  // each frame through WebDriver, so the page's content policy does not stop it.
  await driver.executeScript(`
    window.__framesLoaded = 0;
    for (const [name, sandbox, srcdoc] of [["same-origin", null, null], ["srcdoc", null, "<p>s</p>"], ["sandboxed", "allow-scripts", "<p>x</p>"]]) {
      const frame = document.createElement("iframe");
      frame.addEventListener("load", () => (window.__framesLoaded += 1));
      frame.name = name;
      if (sandbox) frame.setAttribute("sandbox", sandbox);
      if (srcdoc) frame.srcdoc = srcdoc;
      document.body.appendChild(frame);
    }`);
  await driver.wait(async () => (await driver.executeScript("return window.__framesLoaded;")) === 3, 60000);
  // Each frame calls both ways at once, then all three are given 1.5 s together before
  // their answers are read.
  for (let index = 0; index < 3; index += 1) {
    await driver.switchTo().frame(index);
    await driver.executeScript(`
      const answers = (window.__bridgeAnswers = []);
      const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.noraltac;
      window.__bridgeHandler = Boolean(handler);
      if (handler) handler.postMessage({ command: "get_library_status", args: {} }).then(() => answers.push("handler"), () => answers.push("handler refused"));
      document.addEventListener("noraltac-reply", () => answers.push("reply"));
      document.dispatchEvent(new CustomEvent("noraltac-call", { detail: JSON.stringify({ id: 7, command: "get_library_status", args: {} }) }));`);
    await driver.switchTo().defaultContent();
  }
  await new Promise((r) => setTimeout(r, 1500));
  const frames = [];
  for (let index = 0; index < 3; index += 1) {
    await driver.switchTo().frame(index);
    frames.push(await driver.executeScript("return { frame: window.name, answers: window.__bridgeAnswers, handler: window.__bridgeHandler };"));
    await driver.switchTo().defaultContent();
  }
  check(frames.length === 3 && frames.every((f) => f.answers.length === 0 && !f.handler), `frames made by page script get no bridge answer (${JSON.stringify(frames)})`);
  // The top frame still does.
  const still = await callBridge(driver, "get_library_status");
  check(still.ok && still.ok.state === "ready", `the top frame's calls are answered ${JSON.stringify(still)}`);

  // Inert panels (a dialog's inactive steps and tabs): in the window's own engine and settings
  // what they hold takes no focus, is skipped by Tab and ignores a real pointer press. The
  // buttons beside the panel show that the keys and the press do land.
  await driver.executeScript(`
    const box = document.createElement("div");
    box.id = "inert-probe";
    box.innerHTML = '<button id="inert-before">Before</button><div role="tabpanel" inert><button id="inert-inside">Inside</button></div><button id="inert-after">After</button>';
    box.style.cssText = "position:fixed;left:40px;top:140px;display:flex;gap:16px;padding:12px;z-index:100;background:#fff";
    document.body.appendChild(box);
    window.__pressed = [];
    for (const id of ["inert-before", "inert-inside", "inert-after"]) document.getElementById(id).addEventListener("click", () => window.__pressed.push(id));
    document.getElementById("inert-before").focus();`);
  await driver.actions().sendKeys(Key.TAB).perform();
  const tabbed = await driver.executeScript("return document.activeElement && document.activeElement.id;");
  const focused = await driver.executeScript("document.getElementById('inert-inside').focus(); return document.activeElement && document.activeElement.id;");
  const where = await driver.executeScript(`
    const rect = (id) => { const r = document.getElementById(id).getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; };
    return { inside: rect("inert-inside"), after: rect("inert-after") };`);
  const frame = windowGeometry();
  for (const [x, y] of [where.inside, where.after]) {
    xdotool("mousemove", String(frame.x + x), String(frame.y + y));
    xdotool("click", "1");
    await new Promise((r) => setTimeout(r, 300));
  }
  // The presses reach the page in order, so once the second has landed the first has had its
  // turn; a loaded machine can take longer than the pauses above to deliver them.
  let pressed = [];
  for (let i = 0; i < 300; i += 1) {
    pressed = await driver.executeScript("return window.__pressed;");
    if (pressed.includes("inert-after")) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  check(
    tabbed === "inert-after" && focused === "inert-after" && JSON.stringify(pressed) === JSON.stringify(["inert-after"]),
    `an inert panel takes no focus, Tab skips it and a press on it does nothing (Tab: ${tabbed}, focus(): ${focused}, pressed: ${JSON.stringify(pressed)})`,
  );
  if (shots) await saveShot(driver, path.join(shots, "webkit-inert-probe.png"));
  await driver.executeScript("document.getElementById('inert-probe').remove();");

  // The shell's own commands that the bar uses.
  const version = await callBridge(driver, "plugin:app|version");
  check(typeof version.ok === "string", `the shell answers its version ${JSON.stringify(version)}`);
  const refused = await callBridge(driver, "plugin:window|set_size", { width: 10 });
  check(typeof refused.err === "string" && refused.err.includes("not allowed"), `a shell command outside the grants is refused ${JSON.stringify(refused)}`);

  // A real drag on the bar moves the window; a double click maximises it.
  const before = windowGeometry();
  xdotool("mousemove", String(before.x + 400), String(before.y + 16));
  xdotool("mousedown", "1");
  await new Promise((r) => setTimeout(r, 300));
  for (let step = 1; step <= 10; step += 1) {
    xdotool("mousemove", String(before.x + 400 + step * 10), String(before.y + 16 + step * 5));
    await new Promise((r) => setTimeout(r, 50));
  }
  xdotool("mouseup", "1");
  const moved = await waitUntil(windowGeometry, (g) => g.x !== before.x || g.y !== before.y, 30000);
  check(moved.x !== before.x || moved.y !== before.y, `dragging the bar moves the window (${JSON.stringify(before)} -> ${JSON.stringify(moved)})`);
  xdotool("mousemove", String(moved.x + 400), String(moved.y + 16));
  xdotool("click", "--repeat", "2", "--delay", "80", "1");
  let label = "";
  for (let i = 0; i < 150 && label !== "Restore"; i += 1) {
    await new Promise((r) => setTimeout(r, 200));
    label = await driver.executeScript(`return document.querySelector('[data-button="maximize"]')?.getAttribute("aria-label");`);
  }
  check(label === "Restore", `a double click on the bar maximises the window (${label}; ${JSON.stringify(windowGeometry())})`);
  if (shots) await saveShot(driver, path.join(shots, "webkit-maximised.png"));
  xdotool("click", "--repeat", "2", "--delay", "80", "1");

  const platform = await driver.executeScript("return window.__NORAL__ ?? null;");
  check(platform !== null && platform.platform === "desktop", `platform record ${JSON.stringify(platform)}`);

  const library = await callBridge(driver, "get_library_status");
  check(library.ok && library.ok.state === "ready", `get_library_status ${JSON.stringify(library)}`);
  const unknown = await callBridge(driver, "Get_library_status");
  check(typeof unknown.err === "string" && unknown.err.includes("Get_library_status"),
    `an unknown command is refused ${JSON.stringify(unknown)}`);

  // A script may not take the view away from the app.
  await driver.executeScript("location.href = 'https://example.com/';");
  await new Promise((r) => setTimeout(r, 1000));
  const after = await driver.getCurrentUrl();
  check(after.startsWith("noraltac-app://app/"), `navigation away is refused (${after})`);

  // The double clicks on the bar can land on a card once the window is restored, which opens
  // it in quick look; the sheet goes before the launches, whose dialogs are looked for.
  if (await driver.executeScript("return document.querySelector('dialog.nt-quick[open]') !== null;")) {
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await driver.wait(async () => !(await driver.executeScript("return document.querySelector('dialog.nt-quick[open]') !== null;")), 30000).catch(() => {});
  }

  // Nothing waits before any launch.
  const none = await callBridge(driver, "take_pending_opens");
  check(none.ok === null, `no request waits at first ${JSON.stringify(none)}`);

  // A deep link opened through the desktop reaches this instance.
  const link = "noraltac://import?url=" + encodeURIComponent("https://example.com/a b");
  check(launch("xdg-open", [link]) === 0, "xdg-open of a deep link ends with 0");
  const fromLink = await shownRequest(driver);
  check(fromLink !== null && fromLink.includes("Download a list from example.com?") && fromLink.includes("https://example.com/a%20b"),
    `the deep link opens the list import on its address ${JSON.stringify(fromLink)}`);

  // A list file path given to a second launch, relative to that launch's folder.
  const lists = path.join(work, "lists");
  mkdirSync(lists, { recursive: true });
  writeFileSync(path.join(lists, "Reading.ntac"), "{}");
  const second = spawnSync(program, ["Reading.ntac"], { env, cwd: lists, timeout: 20000, encoding: "utf8" });
  check(second.status === 0, `a second launch with a list file ends with 0 (${second.stderr})`);
  const fromFile = await shownRequest(driver);
  check(fromFile !== null && fromFile.includes("Reading.ntac"), `the list file opens the list import on it ${JSON.stringify(fromFile)}`);
  const taken = await callBridge(driver, "take_pending_opens");
  check(taken.ok === null, `the page took the requests, none is left waiting ${JSON.stringify(taken)}`);

  // A choice stored by the page survives a restart; a broken library then shows its failure
  // screen, whose report goes to the clipboard.
  await driver.executeScript("localStorage.setItem('noraltac.theme', 'dark');");
  // Quit as the page's Quit does; the session ends with the program.
  await callBridge(driver, "quit_app").catch(() => undefined);
  await driver.quit().catch(() => undefined);
  driver = undefined;
  // The first instance must be gone, or the new launch would only hand over to it.
  check(await waitForWindowEnd(program, env), "the program ends after Quit");
  for (const name of ["noraltac.db-wal", "noraltac.db-shm"]) rmSync(path.join(env.NORALTAC_DATA_DIR, name), { force: true });
  writeFileSync(path.join(env.NORALTAC_DATA_DIR, "noraltac.db"), Buffer.alloc(8192, "not a library "));
  driver = await reopenWindow(webdriver, program);
  const screen = await driver.wait(until.elementLocated(By.css("[role=alert][data-code]")), 60000);
  check((await screen.getAttribute("data-code")) === "DB_NOT_DATABASE", "a broken library shows its failure screen in the window");
  const theme = await driver.executeScript("return document.documentElement.dataset.theme;");
  check(theme === "dark", `the stored theme survives a restart (${theme})`);
  if (shots) await saveShot(driver, path.join(shots, "webkit-gate-dark.png"));
  await driver.findElement(By.xpath("//button[text()='Copy report']")).click();
  const line = await driver.wait(until.elementLocated(By.css(".nt-status-line")), 30000);
  await driver.wait(async () => (await line.getText()) !== "", 30000).catch(() => undefined);
  const said = await line.getText();
  // Read back by pasting into a field, as a person would.
  await driver.executeScript("const t = document.createElement('textarea'); t.id = 'paste'; document.body.appendChild(t);");
  const field = await driver.findElement(By.id("paste"));
  await field.click();
  await driver.actions().keyDown(Key.CONTROL).sendKeys("v").keyUp(Key.CONTROL).perform();
  const copied = await waitUntil(() => driver.executeScript("return document.getElementById('paste').value;"), (v) => v !== "", 30000);
  check(said === "Report copied" && copied.includes("Code: DB_NOT_DATABASE"), `Copy report fills the clipboard (${said}; ${copied.slice(0, 60)})`);
} catch (error) {
  failedWith(error);
} finally {
  if (driver) await driver.quit().catch(() => {});
  webdriver.process.kill();
}
exitWithTally("webdriver test passed");
