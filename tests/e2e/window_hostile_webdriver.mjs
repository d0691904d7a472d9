// Outside texts behind the settings' dialogs in the real window, through WebKitWebDriver, put
// where the program itself reads them: the program started from a folder whose path holds
// markup, a bidi control and some 3,000 characters (the assistant's snippets name it); a
// browser's extension versions of markup, bidi controls and 10,000 characters said through
// noraltac-host started as a browser starts it, from the manifest the program registered (the
// feedback report lists them); archives in a bucket on npm's s3rver whose file names give
// computer names of markup, a bidi control and 150 characters (the restore-archive dialog
// lists them). Each is drawn as text, isolated, and stays inside its dialog. Screenshots go to
// SHOT_FOLDER.
//
//   node window_hostile_webdriver.mjs /path/to/noraltac WORK_FOLDER SHOT_FOLDER /path/to/s3rver.js /path/to/nt-s3-tool
// Runs inside a virtual screen and a session bus of its own (see window_hostile_webdriver.sh).

import { spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, linkSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { startS3rver } from "./s3rver_support.mjs";
import { waitIn } from "./screen_steps.mjs";
import { english, stopChildren } from "./testhost_support.mjs";
import { callBridge, check, exitWithTally, failedWith, openWindow, startWebDriver, waitUntil, webdriverSteps, windowEnvironment } from "./webdriver_support.mjs";

const [programArg, work, shotFolder, s3rverJs, s3Tool] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const env = windowEnvironment(work);
env.NORALTAC_PIPE = `nt-hostile-${process.pid}.sock`;
// A data folder of its own turns registration off; this run's browsers find the host by it.
env.NORALTAC_REGISTER_HOST = "1";

const MARKUP = '<img src=x onerror="window.__pwned=1">';
const BIDI = "\u202Eexe.gnp\u2066";
const HEAD = MARKUP.slice(0, 12);

// ---- The program in a hostile folder ----------------------------------------------------------
// A name is at most 255 bytes and a path 4,096: the folder nests long names to some 3,000
// characters. The programs beside it are linked there, so the running program's own path (which
// the snippets name) is the hostile one.
const built = path.dirname(path.resolve(programArg));
let folder = path.join(work, "programs", `${MARKUP} ${BIDI}`);
while (folder.length < 3000) folder = path.join(folder, "W".repeat(240));
mkdirSync(folder, { recursive: true });
for (const name of ["noraltac", "noraltac-host", "noraltac-mcp"]) {
  const target = path.join(folder, name);
  try {
    linkSync(path.join(built, name), target);
  } catch {
    copyFileSync(path.join(built, name), target);
    chmodSync(target, 0o755);
  }
}
const program = path.join(folder, "noraltac");

// ---- Archives of other computers in a bucket ----------------------------------------------------
// s3rver keeps each object as a file, so a file name of the bucket is at most some 240 bytes.
const COMPUTER = `${MARKUP} ${BIDI} ${"W".repeat(150)}`;
const s3Port = await startS3rver(s3rverJs, path.join(work, "s3"));
const bucket = { endpoint: `http://127.0.0.1:${s3Port}`, region: "auto", bucket: "books", prefix: "hostile/", path_style: true, key_id: "S3RVER", plain_http_ok: true };
const archiveFile = path.join(work, "archive.bin");
writeFileSync(archiveFile, "not read: only listed");
for (const key of [`hostile/abcdef123456/noraltac-${COMPUTER}-20261215T101500Z.zip`, `hostile/zyxwvu987654/noraltac-${COMPUTER}-20261216T101500Z.nta`]) {
  const put = spawnSync(s3Tool, [JSON.stringify({ ...bucket, secret: "S3RVER" }), "put", key, archiveFile], { encoding: "utf8", timeout: 30000 });
  if (put.stdout.trim() !== "ok") throw new Error(`the archive ${key.slice(0, 40)} was not put: ${put.stdout}${put.stderr}`);
}

// ---- Browser versions ---------------------------------------------------------------------------
const VERSIONS = { chrome: `${MARKUP} ${BIDI} ${"W".repeat(10_000)}`, edge: `${BIDI}${MARKUP}` };
const frame = (body) => {
  const data = Buffer.from(JSON.stringify(body));
  const head = Buffer.alloc(4);
  head.writeUInt32LE(data.length);
  return Buffer.concat([head, data]);
};
const framesOf = (data) => {
  const out = [];
  while (data.length >= 4) {
    const length = data.readUInt32LE(0);
    out.push(JSON.parse(data.subarray(4, 4 + length).toString()));
    data = data.subarray(4 + length);
  }
  return out;
};

const webdriver = await startWebDriver(env);
let driver;
let steps;
try {
  driver = await openWindow(webdriver, program);
  steps = webdriverSteps(driver, shotFolder);
  await waitIn(steps, "[data-loaded]", true, "the library", 60000);
  const until = waitUntil;
  const press = async (selector, words = null) => {
    await until(`${selector} “${words}” enabled`, () => steps.run(([s, w]) => [...document.querySelectorAll(s)].some((b) => (w === null || b.textContent.includes(w) || b.getAttribute("aria-label") === w) && !b.disabled), [selector, words]));
    await steps.run(([s, w]) => {
      const found = [...document.querySelectorAll(s)].find((b) => (w === null || b.textContent.includes(w) || b.getAttribute("aria-label") === w) && !b.disabled);
      found.scrollIntoView({ block: "center" });
      found.click();
    }, [selector, words]);
  };
  const dialogText = () => steps.run(() => document.querySelector("dialog[open]")?.textContent ?? "");

  // The texts under `scope` that hold the hostile head: whether each is isolated and how wide
  // it is, beside the scope's width, the window's, and whether anything of the markup ran.
  const drawn = (scope, selector) =>
    steps.run(
      ([scope, selector, head]) => {
        const root = document.querySelector(scope);
        const box = root ? root.getBoundingClientRect() : { left: 0, right: 0, width: 0 };
        return {
          pwned: window.__pwned ?? null,
          images: document.querySelectorAll("img[src=x]").length,
          rootWidth: box.width,
          inWindow: box.left >= 0 && box.right <= innerWidth + 1 && document.documentElement.scrollWidth <= innerWidth,
          texts: [...(root?.querySelectorAll(selector) ?? [])]
            .filter((e) => e.textContent.includes(head))
            .map((e) => ({ text: e.textContent.slice(0, 80), length: e.textContent.length, isolated: e.tagName === "BDI" || e.tagName === "PRE" || ["isolate", "plaintext", "isolate-override"].includes(getComputedStyle(e).unicodeBidi), width: e.getBoundingClientRect().width })),
        };
      },
      [scope, selector, HEAD],
    );
  const checkDrawn = (what, seen, wanted) => {
    check(seen.pwned === null && seen.images === 0, `WebKit, ${what}: nothing of the text runs or becomes an element`);
    check(seen.texts.length >= wanted, `WebKit, ${what}: drawn as text (${seen.texts.length} of ${wanted}: ${JSON.stringify(seen.texts.map((t) => t.text.slice(0, 40)))})`);
    check(seen.texts.every((t) => t.isolated), `WebKit, ${what}: each isolated from its neighbours' direction`);
    check(seen.inWindow && seen.texts.every((t) => t.width <= seen.rootWidth + 1), `WebKit, ${what}: the long text stays inside its box (${JSON.stringify(seen.texts.map((t) => Math.round(t.width)))} of ${Math.round(seen.rootWidth)}, in the window: ${seen.inWindow})`);
  };
  const closeDialog = async () => {
    await press("dialog[open] .nt-dialog-head button");
    await until("the dialog closed", async () => (await steps.count("dialog[open]")) === 0);
  };

  // ---- Two browsers in touch through the registered host -----------------------------------------
  const manifestPath = path.join(env.XDG_CONFIG_HOME, "chromium", "NativeMessagingHosts", "app.noral.tac.json");
  await until("the host registered", async () => existsSync(manifestPath));
  const manifest = JSON.parse(readFileSync(manifestPath, "utf8"));
  check(manifest.path === path.join(folder, "noraltac-host"), "the registered host is the one beside the program, in its hostile folder");
  for (const [browser, version] of Object.entries(VERSIONS)) {
    const relayed = spawnSync(manifest.path, [manifest.allowed_origins[0]], { env, input: frame({ type: "hello", protocol: 2, browser, version }), timeout: 30000 });
    const answers = relayed.stdout ? framesOf(relayed.stdout) : [];
    check(answers[0]?.ok === true, `the ${browser} hello through noraltac-host is answered (${JSON.stringify(answers).slice(0, 120)}${relayed.stderr ?? ""})`);
  }
  const status = (await callBridge(driver, "get_capture_status")).ok;
  check(status?.browsers?.find((b) => b.browser === "chrome")?.extension_version === VERSIONS.chrome, "the capture status holds the version the browser said");

  await steps.run(() => window.__ntLibrary.app.openSettings());
  await waitIn(steps, ".nt-settings");
  await steps.run(() => {
    for (const toggle of document.querySelectorAll(".nt-settings-toggle[aria-expanded=false]")) toggle.click();
  });
  await until("the capture row connected", async () => (await steps.text('[data-row="capture"]')).includes("Chrome"));
  await steps.run(() => document.querySelector('[data-row="capture"]').scrollIntoView({ block: "center" }));
  await steps.settle();
  await steps.shot("webkit-hostile-connections");

  // ---- The feedback report -------------------------------------------------------------------------
  await press('[data-row="feedback"] button');
  await waitIn(steps, "dialog[open] textarea");
  await press("dialog[open] button", english.feedback.showReport);
  await waitIn(steps, "dialog[open] .nt-feedback-report-text");
  const report = await steps.text("dialog[open] .nt-feedback-report-text");
  check(report.includes(`\nChrome: extension ${VERSIONS.chrome}, protocol 2, last seen `) && report.includes(`\nEdge: extension ${VERSIONS.edge}, protocol 2, last seen `) && report.includes("\nCapture: connected\n"), `WebKit: the report lists the browsers' versions as they were said (${JSON.stringify(report.slice(0, 200))})`);
  checkDrawn("the browsers' versions in the feedback report", await drawn("dialog[open]", ".nt-feedback-report-text"), 1);
  await steps.shot("webkit-hostile-feedback-report");
  await steps.run(() => {
    const shown = document.querySelector("dialog[open] .nt-feedback-report-text");
    shown.scrollIntoView({ block: "end" });
    shown.scrollTop = shown.scrollHeight;
  });
  await steps.settle();
  await steps.shot("webkit-hostile-feedback-report-end");
  await closeDialog();

  // ---- The assistant's snippets ---------------------------------------------------------------------
  await until("the assistant switch", async () => (await steps.count('[data-row="mcp"] [role=switch]:not([disabled])')) === 1);
  if ((await steps.run(() => document.querySelector('[data-row="mcp"] [role=switch]').getAttribute("aria-checked"))) !== "true") {
    await press('[data-row="mcp"] [role=switch]');
    await until("the assistant switched on", async () => (await steps.count('[data-row="mcpConnect"] button')) === 1);
  }
  await press('[data-row="mcpConnect"] button');
  await waitIn(steps, "dialog[open] .nt-snippet pre");
  const server = path.join(folder, "noraltac-mcp");
  for (const tab of ["Claude Desktop", "Claude Code", "ChatGPT", english.assistant.custom]) {
    await press("dialog[open] [role=radio]", tab);
    await steps.settle();
    const seen = await drawn("dialog[open]", ".nt-snippet pre");
    check(seen.pwned === null && seen.images === 0 && seen.inWindow && seen.texts.every((t) => t.width <= seen.rootWidth + 1), `WebKit, ${tab}: a snippet naming the hostile folder stays text inside the dialog (${seen.texts.length} drawn)`);
    await steps.shot(`webkit-hostile-assistant-${tab.replace(/\s/g, "-").toLowerCase()}`);
  }
  const snippets = await steps.run(() => [...document.querySelectorAll("dialog[open] .nt-snippet pre")].map((e) => e.textContent));
  const named = snippets.map((s) => {
    try {
      return Object.values(JSON.parse(s).mcpServers ?? {})[0]?.command;
    } catch {
      return s.includes(`'${server}'`) ? server : null;
    }
  });
  check(named.includes(server) && named.filter((n) => n === server).length >= 2, `WebKit: the snippets name the program's folder exactly, for copying (${snippets.length} snippets)`);
  check(!(await dialogText()).includes(english.errors.detail.server_missing), "and the server beside the program counts as installed");
  await closeDialog();

  // ---- Computer names of the bucket's archives -----------------------------------------------------
  const added = await callBridge(driver, "add_backup_bucket", { settings: bucket, secret: "S3RVER", passphrase: null });
  check(added.ok !== undefined, `the bucket is added (${JSON.stringify(added).slice(0, 160)})`);
  await until("the bucket listed", async () => (await steps.count(".nt-backup-place[data-place=bucket]")) === 1);
  await press('[data-row="restore"] button');
  await press("dialog[open] button", english.archive.open);
  await press("dialog[open] button", english.archive.find);
  // Adding the bucket backs this computer up into it: its own archive is listed beside them.
  const hostileRows = () => steps.run((head) => [...document.querySelectorAll("dialog[open] .nt-backup-row")].filter((row) => row.querySelector("input[name=nt-archive]") && row.textContent.includes(head)).length, HEAD);
  await until("the archives listed", async () => (await hostileRows()) === 2, 30000);
  checkDrawn("an archive's computer name", await drawn("dialog[open]", ".nt-backup-kind"), 2);
  const listed = await dialogText();
  check(listed.includes("(abcdef)") && listed.includes("(zyxwvu)") && listed.includes(english.archive.sealed), "WebKit: two computers of one name are told apart by six id characters");
  await steps.shot("webkit-hostile-archive-computers");
  await steps.run(() => [...document.querySelectorAll("dialog[open] .nt-backup-row")].find((row) => row.textContent.includes("(zyxwvu)")).querySelector("input").click());
  await press("dialog[open] .nt-dialog-footer button", english.archive.run);
  await until("the confirmation", async () => (await steps.count("dialog[open] .nt-confirm-title")) === 1);
  checkDrawn("the chosen archive's computer name", await drawn("dialog[open]", "bdi"), 1);
  check((await steps.count("dialog[open] input[type=password]")) === 1, "WebKit: the chosen archive is the sealed one, and asks its passphrase");
  await steps.shot("webkit-hostile-archive-confirm");
  await press("dialog[open] .nt-dialog-footer button", english.common.keep);
  await until("back at the list", async () => (await hostileRows()) === 2);
  await closeDialog();
} catch (error) {
  failedWith(error);
  if (steps) await steps.shot("webkit-hostile-failed").catch(() => undefined);
} finally {
  if (driver) await driver.quit().catch(() => {});
  webdriver.process.kill();
  stopChildren();
}
exitWithTally();
