// What the WebDriver tests of the real window share: WebKitWebDriver on a free port, the wait
// for it to listen, a session on the window, screenshots, and a call through the page's own
// channel to the bridge.

import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import path from "node:path";
import { withoutAccessibilityBus } from "./testhost_support.mjs";

const require = createRequire(path.join(path.dirname(new URL(import.meta.url).pathname), "../tools/node/package.json"));

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

export async function waitForPort(port, deadline) {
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

// One command through the page's own channel to the bridge's world, as the front end calls
// it: a "noraltac-call" event on the document, answered by a "noraltac-reply" event.
export function callBridge(driver, command, args = {}) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const id = 1e9 + Math.floor(Math.random() * 1e6);
     const heard = (event) => {
       const message = JSON.parse(event.detail);
       if (message.id !== id) return;
       document.removeEventListener("noraltac-reply", heard);
       const reply = message.reply;
       done(typeof reply === "string" ? JSON.parse(reply) : reply);
     };
     document.addEventListener("noraltac-reply", heard);
     document.dispatchEvent(new CustomEvent("noraltac-call", { detail: JSON.stringify({ id, command: arguments[0], args: arguments[1] }) }));`,
    command,
    args,
  );
}

// WebKitWebDriver on a free port, started before the test's try block so that its finally
// can always end it.
export async function startWebDriver(env) {
  const port = await freePort();
  const process = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: withoutAccessibilityBus(env),
    stdio: ["ignore", "inherit", "inherit"],
  });
  return { port, process };
}

// A session on the real window: the program started by WebKitWebDriver in automation mode.
export async function openWindow(webdriver, program) {
  await waitForPort(webdriver.port, Date.now() + 60000);
  return reopenWindow(webdriver, program);
}

export function reopenWindow(webdriver, program) {
  const { Builder } = require("selenium-webdriver");
  return new Builder()
    .usingServer(`http://127.0.0.1:${webdriver.port}`)
    .withCapabilities({
      browserName: "noraltac",
      "webkitgtk:browserOptions": { binary: program, args: ["--automation"] },
    })
    .build();
}

export async function saveShot(driver, file) {
  writeFileSync(file, await driver.takeScreenshot(), "base64");
}
