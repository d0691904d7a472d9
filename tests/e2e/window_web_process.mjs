// The page's web process ending under the real window. Killed with SIGKILL and then SIGSEGV
// (as a crash in the graphics code ends it), the window loads the page again each time in a
// new web process; the third end within a minute brings up the window's own message with
// Reload and Quit, pressed here with their mnemonic keys. A WebDriver session ends with the
// page it drives, so the program runs on its own and says when the page is back.
//
//   node window_web_process.mjs /path/to/noraltac WORK_FOLDER SHOT_FOLDER reload|quit
// Runs inside a virtual screen and a session bus of its own (see window_web_process.sh).
// "reload": SIGKILL, SIGSEGV, then a third end; Reload brings the page back.
// "quit": three ends; Quit ends the program.

import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, readlinkSync } from "node:fs";
import path from "node:path";
import { withoutAccessibilityBus } from "./testhost_support.mjs";
import { check, exitWithTally, failedWith, sleep, windowEnvironment } from "./webdriver_support.mjs";

const [programArg, work, shotFolder, flow] = process.argv.slice(2);
const program = path.resolve(programArg);
mkdirSync(shotFolder, { recursive: true });
const env = windowEnvironment(work);

async function waitFor(what, test, ms) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const value = await test();
      if (value) return value;
    } catch {
      // Not there yet; asked again.
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(150);
  }
}

// The processes of the machine as {pid, ppid, exe}; those gone meanwhile are left out.
function processTable() {
  const table = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "latin1");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      let exe = "";
      try {
        exe = readlinkSync(`/proc/${entry}/exe`);
      } catch {
        // a process of another user, or a zombie
      }
      table.push({ pid: Number(entry), ppid, exe });
    } catch {
      // gone
    }
  }
  return table;
}

// The web processes below the application (the sandbox puts a launcher in between).
function webProcesses(app) {
  const table = processTable();
  const parent = new Map(table.map((p) => [p.pid, p.ppid]));
  const below = (pid) => {
    for (let at = parent.get(pid); at !== undefined && at > 1; at = parent.get(at)) if (at === app) return true;
    return false;
  };
  return table.filter((p) => path.basename(p.exe) === "WebKitWebProcess" && below(p.pid)).map((p) => p.pid);
}

const messageWindows = () => {
  try {
    return execFileSync("xdotool", ["search", "--name", "The window keeps stopping"], { encoding: "utf8" }).split("\n").filter(Boolean);
  } catch {
    return [];
  }
};

// Ends the page's web process with the signal and answers the process ended.
async function endWebProcess(app, signal) {
  const pids = await waitFor("the page's web process", () => {
    const found = webProcesses(app);
    return found.length > 0 ? found : undefined;
  }, 60000);
  const gone = () => pids.every((pid) => !processTable().some((p) => p.pid === pid && path.basename(p.exe) === "WebKitWebProcess"));
  // The script engine's own handler takes a SIGSEGV that no fault raised and then gives the
  // signal back to the system: the next one ends the process as a real crash does. Sent again
  // every 3 seconds until the process has gone, for up to a minute.
  for (const deadline = Date.now() + 60000; !gone() && Date.now() < deadline; ) {
    for (const pid of pids) {
      try {
        process.kill(pid, signal);
      } catch {
        // ended meanwhile
      }
    }
    await waitFor(`the end of web process ${pids.join()}`, gone, signal === "SIGKILL" ? 20000 : 3000).catch(() => undefined);
  }
  check(gone(), `${signal} ends web process ${pids.join()}`);
  return pids;
}

// The program's standard error, line by line, and a wait for the next line with a text.
let said = "";
const child = spawn(program, [], { env: withoutAccessibilityBus(env), stdio: ["ignore", "ignore", "pipe"] });
child.stderr.on("data", (chunk) => (said += chunk));
let ended = null;
child.on("exit", (code, signal) => (ended = { code, signal }));
const reloads = () => said.split("the page is loaded again after its web process ended").length - 1;
const loads = () => said.split("the page is loaded").length - 1;

try {
  const app = await waitFor("the application", () => (ended ? undefined : child.pid), 30000);
  // The page is up once it has a web process and the window shows it.
  await waitFor("the window", () => execFileSync("xdotool", ["search", "--name", "^Noral Tac$"], { encoding: "utf8" }).trim() !== "", 60000);
  // Only a page done loading is ended: a web process killed while it starts takes the
  // whole program down with it, inside WebKit.
  await waitFor("the first page", () => loads() === 1, 60000);

  const signals = flow === "quit" ? ["SIGKILL", "SIGKILL"] : ["SIGKILL", "SIGSEGV"];
  for (const [i, signal] of signals.entries()) {
    const gone = await endWebProcess(app, signal);
    await waitFor(`the page after ${signal}`, () => reloads() === i + 1, 60000);
    check(true, `after ${signal} of web process ${gone.join()} the window loads the page again`);
    const now = webProcesses(app);
    check(now.length > 0 && !now.some((pid) => gone.includes(pid)), `in a new web process (${now.join()})`);
    check(messageWindows().length === 0, "without asking");
  }

  // The window counts the ends of the last minute and says so. On a machine slow enough that
  // reloading took most of that minute, the first end has dropped out of the count by now:
  // the page then comes back on its own, and the next end is tried, until three fall within
  // a minute.
  const endsCounted = () => [...said.matchAll(/; (\d+) time\(s\) in the last \d+ s/g)].map((m) => Number(m[1]));
  let message;
  for (let attempt = 0; ; attempt++) {
    const before = endsCounted().length;
    const reloadsBefore = reloads();
    await endWebProcess(app, "SIGKILL");
    const counted = await waitFor("the window's count of ends", () => endsCounted()[before], 30000);
    if (counted >= 3) {
      [message] = await waitFor("the window's message", () => {
        const found = messageWindows();
        return found.length > 0 ? found : undefined;
      }, 30000);
      check(reloads() === reloadsBefore, "the third end within a minute does not reload on its own");
      check(true, "but shows the window's own message");
      break;
    }
    check(attempt < 4, `three ends within a minute (the machine took too long between them: ${counted} counted)`);
    if (attempt >= 4) throw new Error("no three ends within a minute");
    await waitFor("the page after an end outside the minute", () => reloads() === reloadsBefore + 1, 60000);
    check(messageWindows().length === 0, `an end with only ${counted} in the last minute reloads without asking`);
  }
  execFileSync("import", ["-window", "root", path.join(shotFolder, "webkit-page-keeps-stopping.png")]);
  execFileSync("xdotool", ["windowactivate", "--sync", message]);
  if (flow === "quit") {
    execFileSync("xdotool", ["key", "--clearmodifiers", "alt+q"]);
    await waitFor("the application's end", () => ended, 30000);
    check(ended.code === 0, `Quit ends the application (${JSON.stringify(ended)})`);
  } else {
    const reloadsBefore = reloads();
    execFileSync("xdotool", ["key", "--clearmodifiers", "alt+r"]);
    await waitFor("the message to close", () => messageWindows().length === 0, 20000);
    await waitFor("the page after Reload", () => reloads() === reloadsBefore + 1, 60000);
    check(webProcesses(app).length > 0, "Reload brings the page back in a new web process");
    check(ended === null, "and the application runs on");
  }
} catch (error) {
  failedWith(error);
  try {
    execFileSync("import", ["-window", "root", path.join(shotFolder, "webkit-web-process-failure.png")]);
  } catch {
    // no screen to take
  }
  console.error(said);
} finally {
  if (!ended) child.kill("SIGKILL");
}
exitWithTally();
