// What the WebDriver tests of the real window share: a free port for WebKitWebDriver, the
// wait for it to listen, and a call through the page's own channel to the bridge.

import net from "node:net";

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
