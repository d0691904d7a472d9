// Sync pairing in the real window, through WebKitWebDriver, with a test host as the other
// computer, both pointed at the account service stand-in and the sync relay on 127.0.0.1 (a
// testing build takes their addresses and CA). The window signs in with the mailed code and
// does what a person does there; the test host is driven through its commands. One part per
// run, each within two minutes on a loaded machine:
//   approve    the window turns sync on and becomes the main computer, the host asks to join,
//              the window's dialog opens by itself with the host's code, "Codes match", the
//              overview lists the host, and "Remove…" takes it out
//   join       the host is the main computer; the window turns sync on under a name of its own,
//              waits with the code the host shows and is approved; its overview, a rename the
//              host sees, Details' "Copy report" pasted back into a field, and removed by the
//              host, the window's banner
//   startover  the window joined and removed, the host gone for good: "Add again", then
//              "Start over…" with a wrong code (its error stays) and the mailed one, which
//              makes the window the main computer and closes the dialog
// Screenshots of each view go to SHOT_FOLDER.
//
//   node window_sync_webdriver.mjs /path/to/noraltac WORK_FOLDER SHOT_FOLDER /path/to/noraltac-testhost PART
// Runs inside a virtual screen and a session bus of its own (see window_sync_webdriver.sh).

import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { waitIn } from "./screen_steps.mjs";
import { ANN, startSyncServices, syncPerson } from "./sync_pairing.mjs";
import { english, ipc, startHostIn, stopChildren, waitFor } from "./testhost_support.mjs";
import { check, exitWithTally, failedWith, Key, openWindow, saveShot, startWebDriver, webdriverSteps, windowEnvironment } from "./webdriver_support.mjs";

const [programArg, work, shotFolder, hostProgram, part] = process.argv.slice(2);
const program = path.resolve(programArg);
mkdirSync(shotFolder, { recursive: true });
const env = windowEnvironment(work);
env.NORALTAC_PIPE = `nt-sync-${process.pid}.sock`;
// A desktop session's keyring, where the window keeps its sync key: gnome-keyring on the
// run's bus, in the window's home, its login keyring unlocked as at a person's login.
env.XDG_RUNTIME_DIR = path.join(work, "run");
mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
execFileSync("gnome-keyring-daemon", ["--unlock", "--components=secrets"], { input: "pw", env, stdio: ["pipe", "ignore", "inherit"] });
const began = Date.now();
const say = (what) => console.log(`${((Date.now() - began) / 1000).toFixed(1)} s: ${what}`);
const { service, args } = await startSyncServices(work);

// The other computer: a test host on a folder of its own, off the run's session bus so that
// its keys go to files there and not beside the window's.
const peerFolder = path.join(work, "peer");
mkdirSync(path.join(peerFolder, "run"), { recursive: true });
const peerEnv = { ...process.env, HOME: peerFolder, XDG_RUNTIME_DIR: path.join(peerFolder, "run") };
delete peerEnv.DBUS_SESSION_BUS_ADDRESS;
const peer = await startHostIn(peerEnv, hostProgram, path.join(peerFolder, "library"), ...args, "--no-feed-scheduler");
const call = (command, argsOf = {}) => ipc(peer, command, argsOf);
const peerStatus = () => call("get_sync_status");
const peerSignIn = async () => {
  const mailed = service.codes().length;
  await call("send_sign_in_code", { email: ANN });
  await waitFor("the host's code mailed", async () => service.codes().length > mailed, 30000);
  await call("verify_sign_in_code", { email: ANN, code: service.codes().at(-1) });
};
const peerWait = (what, test, ms = 60000) => waitFor(`the host: ${what}`, async () => test(await peerStatus()) && (await peerStatus()), ms);

const webdriver = await startWebDriver(env);
let driver;
try {
  driver = await openWindow(webdriver, program, args);
  const steps = webdriverSteps(driver, shotFolder);
  await waitIn(steps, "[data-loaded]", true, "the library", 60000);
  const me = syncPerson(steps, service);
  await me.signIn();
  say("the window signed in");

  // The window joins the host's group under `name` and is approved with the code both show.
  const join = async (name, shots) => {
    await peerSignIn();
    await call("enable_sync", { name: "Desk" });
    await peerWait("the main computer", (s) => s.is_hub === true && s.phase?.state === "online");
    await me.turnOn(name, "Desk is your main computer.", "waiting", shots ? "webkit-pairing-setup-join" : null);
    await waitFor("the window's code", async () => /^\d{3} \d{3}$/.test((await me.code()) ?? ""));
    const shown = (await me.code()).replace(" ", "");
    if (shots) await me.shot("webkit-pairing-waiting");
    const asked = await peerWait("the window's code", (s) => s.pairing?.role === "hub" && s.pairing.code);
    check(asked.pairing.code === shown, `WebKit: the host shows the code the window shows (${asked.pairing.code} and ${shown})`);
    check(asked.pairing.peer_name === name, `WebKit: the host is asked by “${name}”`);
    await call("approve_device", { device: asked.pairing.peer });
    await me.view("overview");
    await waitFor("Desk listed", async () => (await me.text("dialog[open] .nt-sync-devices")).includes("Desk"));
    return asked.pairing.peer;
  };

  if (part === "approve") {
    await me.turnOn("Desk", english.sync.setup.lead, "overview", "webkit-pairing-setup-main");
    await waitFor("the window the main computer", async () => (await me.status())?.is_hub === true && (await me.status())?.phase?.state === "online");
    await me.shot("webkit-pairing-overview-main-alone");
    // The host asks to join; the window's dialog turns to it by itself.
    await peerSignIn();
    await call("enable_sync", { name: "Laptop" });
    const asking = await peerWait("its code", (s) => s.pairing?.code);
    await me.view("pairHub");
    check((await me.code()) === `${asking.pairing.code.slice(0, 3)} ${asking.pairing.code.slice(3)}`, `WebKit: the window shows the code the host shows (${await me.code()})`);
    check((await me.text("dialog[open] .nt-sync-peer")) === "Laptop", "WebKit: the joining computer's name on its own line");
    await me.shot("webkit-pairing-approve");
    await me.press("dialog[open]", english.sync.pair.match);
    await peerWait("online", (s) => s.phase?.state === "online" || s.phase?.state === "syncing");
    await me.view("overview");
    await waitFor("Laptop listed", async () => (await me.text("dialog[open] .nt-sync-devices")).includes("Laptop"));
    check(true, "WebKit: approved, the host is in the window's overview");
    await me.shot("webkit-pairing-overview-main");
    say("paired");
    await me.press("dialog[open] .nt-sync-device", english.sync.remove);
    await waitFor("the remove question", async () => (await me.dialog()).includes("Remove Laptop?"));
    await me.shot("webkit-pairing-remove");
    await me.press("dialog[open] dialog[open]", english.sync.removeConfirm);
    await peerWait("removed", (s) => s.phase?.state === "paused" && s.phase.reason === "revoked", 30000);
    await waitFor("Laptop gone", async () => !(await me.text("dialog[open] .nt-sync-devices")).includes("Laptop"));
    check(true, "WebKit: “Remove” takes the host out; it is told");
  } else if (part === "join") {
    await join("Laptop", true);
    await waitFor("synced", async () => (await me.status())?.last_sync_at);
    check((await me.dialog()).includes(english.sync.onlyMain), "WebKit: the joined overview says only the main computer adds and removes computers");
    await me.shot("webkit-pairing-overview-joined");
    say("joined");
    await me.press("dialog[open]", english.sync.rename);
    await me.fill("dialog[open] input[maxlength='64']", "Travel laptop");
    await me.shot("webkit-pairing-rename");
    await steps.press("Enter");
    await waitFor("the new name here", async () => (await me.text("dialog[open] .nt-sync-devices")).includes("Travel laptop"));
    await peerWait("the new name", (s) => s.devices.some((d) => d.name === "Travel laptop"), 30000);
    check(true, "WebKit: the rename reaches the host");

    await me.press("dialog[open]", english.sync.details);
    await waitFor("the details", async () => (await me.dialog()).includes(english.sync.detailsDialog.title));
    await me.shot("webkit-pairing-details");
    await me.press("dialog[open] dialog[open]", english.sync.detailsDialog.copy);
    await waitFor("“Copied”", async () => (await me.text(".nt-toast")).includes(english.notice.copied), 20000);
    await me.press("dialog[open] dialog[open]", english.sync.done);
    await me.press("dialog[open]", english.sync.done);
    await waitIn(steps, "dialog[open]", false, "the sync dialog to close");
    // Pasted into the library's search field as a person pastes.
    await steps.run(() => window.__ntLibrary.app.navigate({}));
    await waitIn(steps, ".nt-search input", true, "the search field");
    await steps.click(".nt-search input");
    await driver.actions().keyDown(Key.CONTROL).sendKeys("v").keyUp(Key.CONTROL).perform();
    const pasted = await waitFor("the report pasted", async () => (await steps.run(() => document.querySelector(".nt-search input").value)) || null);
    const mine = (await me.status()).device.id;
    check(pasted.includes(mine.slice(0, 4)) && !pasted.includes("Travel laptop") && !pasted.includes("Desk"), `WebKit: “Copy report” puts the report in the clipboard, ids and no names (${pasted.slice(0, 100)}…)`);
    await steps.run(() => document.querySelector(".nt-search input").select());
    await steps.press("Backspace");
    await steps.press("Escape");

    await call("remove_device", { device: mine });
    await me.openSync();
    await waitFor("the removed banner", async () => (await me.dialog()).includes(english.sync.banner.revoked), 30000);
    await me.shot("webkit-pairing-removed");
    check(true, "WebKit: removed on the host, the window says so with “Add again”");
  } else if (part === "startover") {
    const mine = await join("Laptop", false);
    await call("remove_device", { device: mine });
    await waitFor("the removed banner", async () => (await me.dialog()).includes(english.sync.banner.revoked), 30000);
    peer.stop();
    say("removed, the host gone");
    await me.startOverAfterRemoval("webkit", check);
  } else {
    throw new Error(`no part ${part}`);
  }
  say(`${part} done`);
} catch (error) {
  failedWith(error);
  if (driver) await saveShot(driver, path.join(shotFolder, `webkit-pairing-${part}-failed.png`)).catch(() => {});
} finally {
  if (driver) await driver.quit().catch(() => {});
  webdriver.process.kill();
  stopChildren();
}
exitWithTally();
