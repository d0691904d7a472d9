// Drives the real window through WebKitWebDriver: the page comes up on the app scheme and
// reports the library ready, the command bridge answers, the view refuses to leave the app,
// and later launches (a deep link through xdg-open, a list file path) reach this running
// instance as open requests.
//
//   node window_webdriver.mjs /path/to/noraltac WORK_FOLDER
// Runs inside a virtual screen and a session bus of its own (see window_webdriver.sh).

import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(
  path.join(path.dirname(new URL(import.meta.url).pathname), "../tools/node/package.json"),
);
const { Builder, By, until } = require("selenium-webdriver");

const [programArg, work] = process.argv.slice(2);
const program = path.resolve(programArg);
const env = {
  ...process.env,
  HOME: path.join(work, "home"),
  XDG_CACHE_HOME: path.join(work, "cache"),
  XDG_CONFIG_HOME: path.join(work, "config"),
  XDG_DATA_HOME: path.join(work, "share"),
  NORALTAC_DATA_DIR: path.join(work, "data"),
};
for (const folder of [env.HOME, env.XDG_DATA_HOME, env.XDG_CONFIG_HOME]) mkdirSync(folder, { recursive: true });

let failures = 0;
function check(condition, what) {
  if (condition) {
    console.log(`ok: ${what}`);
  } else {
    console.error(`FAIL: ${what}`);
    failures += 1;
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

async function waitForPort(port, deadline) {
  while (Date.now() < deadline) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1", () => {
        socket.end();
        resolve(true);
      });
      socket.on("error", () => resolve(false));
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`WebKitWebDriver did not listen on ${port}`);
}

// One command through the page's own bridge, as the front end calls it.
function callBridge(driver, command, args = {}) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.webkit.messageHandlers.noraltac
       .postMessage({ command: arguments[0], args: arguments[1] })
       .then((reply) => done(JSON.parse(reply)), (e) => done({ thrown: String(e) }));`,
    command,
    args,
  );
}

// Runs a later launch and waits for it to end; answers its exit status.
function launch(command, args) {
  const result = spawnSync(command, args, { env, timeout: 20000, encoding: "utf8" });
  if (result.status !== 0) console.error(`${command} ${args.join(" ")}: ${result.stderr}`);
  return result.status;
}

async function takeRequest(driver) {
  // The hand-over is asynchronous: poll the slot for a few seconds.
  for (let i = 0; i < 50; i += 1) {
    const reply = await callBridge(driver, "take_pending_opens");
    if (reply.ok !== null && reply.ok !== undefined) return reply.ok;
    await new Promise((r) => setTimeout(r, 200));
  }
  return null;
}

const port = await freePort();
const webdriver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "inherit", "inherit"] });
let driver;
try {
  await waitForPort(port, Date.now() + 20000);
  driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({
      browserName: "noraltac",
      "webkitgtk:browserOptions": { binary: program, args: ["--automation"] },
    })
    .build();

  const url = await driver.getCurrentUrl();
  check(url.startsWith("noraltac-app://app/"), `the view shows the app page (${url})`);
  const status = await driver.wait(until.elementLocated(By.css("[role=status]")), 20000);
  await driver.wait(until.elementTextIs(status, "Library ready"), 20000);
  check(true, "the page reports the library ready");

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

  // Nothing waits before any launch.
  const none = await callBridge(driver, "take_pending_opens");
  check(none.ok === null, `no request waits at first ${JSON.stringify(none)}`);

  // A deep link opened through the desktop reaches this instance.
  const link = "noraltac://import?url=" + encodeURIComponent("https://example.com/a b");
  check(launch("xdg-open", [link]) === 0, "xdg-open of a deep link ends with 0");
  const fromLink = await takeRequest(driver);
  check(fromLink !== null && fromLink.kind === "ntac-url" && fromLink.url === "https://example.com/a%20b",
    `the deep link arrives ${JSON.stringify(fromLink)}`);

  // A list file path given to a second launch, relative to that launch's folder.
  const lists = path.join(work, "lists");
  mkdirSync(lists, { recursive: true });
  writeFileSync(path.join(lists, "Reading.ntac"), "{}");
  const second = spawnSync(program, ["Reading.ntac"], { env, cwd: lists, timeout: 20000, encoding: "utf8" });
  check(second.status === 0, `a second launch with a list file ends with 0 (${second.stderr})`);
  const fromFile = await takeRequest(driver);
  check(fromFile !== null && fromFile.kind === "ntac-path" && fromFile.path === path.join(lists, "Reading.ntac"),
    `the list file arrives ${JSON.stringify(fromFile)}`);
} catch (error) {
  console.error(`FAIL: ${error.stack ?? error}`);
  failures += 1;
} finally {
  if (driver) await driver.quit().catch(() => {});
  webdriver.kill();
}
console.log(failures === 0 ? "webdriver test passed" : `${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
