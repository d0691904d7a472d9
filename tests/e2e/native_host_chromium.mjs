// The browser extension's road end to end: Debian's chromium with an unpacked test extension
// (a fixed public key gives it a known id) talks to noraltac-host through the manifest that
// `noraltac --register-host` wrote, and the host to the test host on a socket of this run.
// Then, with nothing listening, a lookup is answered at once and a show starts the real
// noraltac beside the host.
//
//   node native_host_chromium.mjs NORALTAC NORALTAC_HOST NORALTAC_TESTHOST
// Run on a virtual screen (virtual_screen.sh) with dbus-run-session: the started application opens its window there.

import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { check, children, failureCount, ipc, processesWithPipe, require, startHost, stopChildren, waitFor, withoutAccessibilityBus, workFolder } from "./testhost_support.mjs";

const [noraltac, nativeHost, testhost] = process.argv.slice(2).map((p) => path.resolve(p));
const publicKey =
  "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA9AvTybxTa05rraByEAle3CyQjEdXClBb+amptxj/aEb8sD9kiPTpyB3AML+YxuzUPEM6Zu9C4Ig9k78KudDJDBxFdSxRqPMIVMYL7CPvw3L028okc80RsCdp3A0lKeieMU1s8bjnJFosLfbHEd8f5x4BOH8cjbR/Bw8yi903ckx7tlcEjCmAQhcHtGJexLbImjw1fwjO1VDHNjB0b4m9LXbcXFiunOrCaJDGj5tBAkUbijYV/+aT3g6JtLyCoNuLWrMhxwPuYpvmYcOfq9g6XrLS/2cQb/wLeZuirS0ziREcUWdw2cdcmM9junNq1cYBz3xvotRvnqSTMs7nPWe4xwIDAQAB";
const extensionId = "adecndnlnoljneehpjjpdjjohopgpgop";
const origin = `chrome-extension://${extensionId}/`;

const home = workFolder("nt-chromium-home-");
const config = path.join(home, ".config");
const dataDir = workFolder("nt-chromium-data-");
const pipeName = `nt-chromium-${process.pid}`;
const baseEnv = { ...process.env, HOME: home, XDG_CONFIG_HOME: config, NORALTAC_PIPE: pipeName };

// Registration, then the one edit: the product's extension ids need keys this test lacks.
const registered = spawnSync(noraltac, ["--register-host"], { env: baseEnv, encoding: "utf8" });
check(registered.status === 0, `--register-host exits 0 (${registered.stderr})`);
const manifestPath = path.join(config, "chromium", "NativeMessagingHosts", "app.noral.tac.json");
const written = readFileSync(manifestPath, "utf8");
const expected =
  '{\n  "allowed_origins": [\n    "chrome-extension://hfmbakpcojdeingalpfkhcmeobjdnlgi/",\n' +
  '    "chrome-extension://pgjlbnchaoemkdifbpjganhmlcoekfdb/"\n  ],\n  "description": "Noral Tac",\n' +
  `  "name": "app.noral.tac",\n  "path": ${JSON.stringify(nativeHost)},\n  "type": "stdio"\n}\n`;
check(written === expected, "the chromium manifest holds the expected bytes");
const manifest = JSON.parse(written);
manifest.allowed_origins.push(origin);
writeFileSync(manifestPath, JSON.stringify(manifest, null, 2) + "\n");

const extension = workFolder("nt-extension-");
writeFileSync(
  path.join(extension, "manifest.json"),
  JSON.stringify({ manifest_version: 3, name: "Noral Tac test", version: "1.0", key: publicKey, permissions: ["nativeMessaging"], background: { service_worker: "worker.js" } }),
);
writeFileSync(path.join(extension, "worker.js"), "self.addEventListener('install', () => {});\n");

// The test host's events, gathered from its stream.
function collectEvents(host) {
  const seen = [];
  const controller = new AbortController();
  (async () => {
    try {
      const response = await fetch(`${host.base}/events?token=${host.token}`, { signal: controller.signal });
      const decoder = new TextDecoder();
      let text = "";
      for await (const chunk of response.body) {
        text += decoder.decode(chunk, { stream: true });
        let end;
        while ((end = text.indexOf("\n")) >= 0) {
          const line = text.slice(0, end);
          text = text.slice(end + 1);
          if (line.startsWith("data: ")) seen.push(JSON.parse(line.slice(6)).event);
        }
      }
    } catch {
      // aborted at the end
    }
  })();
  return { seen, stop: () => controller.abort() };
}

// The started application: this build's noraltac with this run's socket name.
const startedApplications = () => processesWithPipe(noraltac, pipeName);

const { chromium } = require("playwright-core");
let context;
try {
  process.env.NORALTAC_PIPE = pipeName;
  const host = await startHost(testhost, workFolder("nt-chromium-host-"));
  await waitFor("the host's pipe", () => existsSync(`/tmp/noraltac-${process.getuid()}/${pipeName}`) || existsSync(`/run/user/${process.getuid()}/noraltac/${pipeName}`), 30000);
  const events = collectEvents(host);

  const userData = path.join(config, "chromium");
  mkdirSync(userData, { recursive: true });
  context = await chromium.launchPersistentContext(userData, {
    executablePath: "/usr/bin/chromium",
    headless: false,
    ignoreDefaultArgs: ["--disable-extensions"],
    args: ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", `--disable-extensions-except=${extension}`, `--load-extension=${extension}`],
    env: withoutAccessibilityBus({ ...baseEnv, NORALTAC_DATA_DIR: dataDir }),
  });
  let [worker] = context.serviceWorkers();
  if (!worker) worker = await context.waitForEvent("serviceworker");
  check(worker.url().startsWith(origin), `the extension has the id its key gives (${worker.url()})`);

  const send = (message) => worker.evaluate((m) => chrome.runtime.sendNativeMessage("app.noral.tac", m), message);
  const viaPort = (messages) =>
    worker.evaluate(
      (ms) =>
        new Promise((resolve) => {
          const port = chrome.runtime.connectNative("app.noral.tac");
          const answers = [];
          port.onMessage.addListener((a) => {
            answers.push(a);
            if (answers.length === ms.length) {
              port.disconnect();
              resolve(answers);
            }
          });
          port.onDisconnect.addListener(() => resolve(answers.length === ms.length ? answers : { disconnected: chrome.runtime.lastError?.message, answers }));
          for (const m of ms) port.postMessage(m);
        }),
      messages,
    );

  const hello = await send({ type: "hello", protocol: 2, browser: "chrome", version: "7.1" });
  check(JSON.stringify(hello) === '{"name":"Noral Tac","ok":true,"protocol":2,"version":"2.29.0"}', `hello: ${JSON.stringify(hello)}`);
  const capture = { type: "capture", protocol: 2, browser: "chrome", version: "7.1", request_id: "chromium-1", url: "https://chromium.example/page", title: "Page" };
  const answers = await viaPort([capture, capture, { type: "lookup", protocol: 2, url: "https://chromium.example/page" }, { type: "search", protocol: 2, query: "chromium" }, { type: "show", protocol: 2 }]);
  check(Array.isArray(answers) && answers.length === 5, `the port answered every message (${JSON.stringify(answers).slice(0, 200)})`);
  if (Array.isArray(answers)) {
    check(JSON.stringify(answers[0]) === `{"bookmark_id":${answers[0].bookmark_id},"ok":true,"outcome":"created"}`, `capture: ${JSON.stringify(answers[0])}`);
    check(JSON.stringify(answers[1]) === JSON.stringify(answers[0]), "the repeated capture gets the first answer");
    check(JSON.stringify(answers[2]) === '{"ok":true,"saved":true}', `lookup: ${JSON.stringify(answers[2])}`);
    check(answers[3].ok === true && answers[3].counts.all === 1 && answers[3].items[0].url === "https://chromium.example/page", "search finds the capture");
    check(JSON.stringify(answers[4]) === '{"ok":true}', "show");
  }
  const status = await ipc(host, "get_capture_status");
  check(status.state === "connected" && status.browsers[0].extension_version === "7.1", `the contact is recorded (${JSON.stringify(status)})`);
  await waitFor("the events on /events", () => events.seen.includes("bookmark-changed") && events.seen.includes("capture-status"), 30000).catch(() => false);
  check(events.seen.includes("bookmark-changed") && events.seen.includes("capture-status"), `events reached /events (${events.seen.join(",")})`);

  const head = '{"type":"search","protocol":2,"query":"';
  // The application takes request lines of at most 1 MiB, envelope included: a body well
  // inside that reaches it, and a body at the frame limit is refused by the host itself.
  const inside = await send({ type: "search", protocol: 2, query: "q".repeat(1048576 - head.length - 2 - 65536) });
  check(inside.ok === true, `a body 64 KiB under the frame limit reaches the application (${JSON.stringify(inside).slice(0, 200)})`);
  const atLimit = await send({ type: "search", protocol: 2, query: "q".repeat(1048576 - head.length - 2) });
  check(JSON.stringify(atLimit) === '{"code":"invalid_request","message":"message too large","ok":false}', `a body of 1,048,576 bytes makes an envelope past the line limit and is refused (${JSON.stringify(atLimit)})`);
  const over = await send({ type: "search", protocol: 2, query: "q".repeat(1048576 - head.length - 1) });
  check(JSON.stringify(over) === '{"code":"invalid_request","message":"message too large","ok":false}', `one byte more is too large (${JSON.stringify(over)})`);
  events.stop();
  const hostEnded = new Promise((r) => (host.child.exitCode !== null || host.child.signalCode !== null ? r() : host.child.once("exit", r)));
  host.stop();
  await hostEnded;

  // Nothing listens now.
  const lookup = await send({ type: "lookup", protocol: 2, url: "https://chromium.example/page" });
  check(lookup.code === "app_unavailable", `lookup without the application: ${JSON.stringify(lookup)}`);
  check(startedApplications().length === 0, "a lookup starts nothing");
  if (process.env.DISPLAY) {
    const shown = await send({ type: "show", protocol: 2 });
    check(JSON.stringify(shown) === '{"ok":true}', `show starts noraltac and is answered by it (${JSON.stringify(shown)})`);
    check(startedApplications().length === 1, "one noraltac was started");
  } else {
    console.log("skip: no display for the started application");
  }
} catch (error) {
  console.error(`FAIL: ${error.stack || error}`);
  check(false, "the run completed");
} finally {
  if (context) await context.close().catch(() => {});
  for (const pid of startedApplications()) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
  stopChildren();
}
const failures = failureCount();
console.log(failures === 0 ? "all passed" : `${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
