// Two test hosts pair through the sync relay in Debian's chromium, each in a page of its own,
// as a person does it: both sign in with the mailed code, Desk turns sync on and becomes the
// main computer, Laptop turns it on and waits, Desk's dialog opens by itself with the code
// Laptop shows and its "Codes match" lets it in; then each overview, a rename seen on both,
// Details' "Copy report" read back from the clipboard, Laptop removed on Desk, and with Desk
// gone, Laptop added again and started over from the mailed code, becoming the main computer.
// Screenshots of each view go to SHOT_FOLDER.
//
//   node sync_pairing_chromium.mjs /path/to/noraltac-testhost SHOT_FOLDER

import { mkdirSync } from "node:fs";
import path from "node:path";
import { startSyncServices, syncPerson } from "./sync_pairing.mjs";
import { playwrightSteps } from "./screen_steps.mjs";
import { check, english, fail, finishRun, launchChromium, openHostPage, startHost, waitFor, workFolder } from "./testhost_support.mjs";

const [hostProgram, shotFolder] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-sync-pairing-e2e-");
// The stand-ins start while chromium does; one that fails to start fails the run below.
const servicesStarting = startSyncServices(work);
servicesStarting.catch(() => {});
const browser = await launchChromium();
const began = Date.now();
const say = (what) => console.log(`${((Date.now() - began) / 1000).toFixed(1)} s: ${what}`);
const pages = [];
try {
  const { service, args } = await servicesStarting;
  const side = async (name) => {
    const folder = path.join(work, name);
    mkdirSync(folder, { recursive: true });
    const host = await startHost(hostProgram, folder, ...args, "--no-feed-scheduler");
    const opened = await openHostPage(browser, host, { viewport: { width: 1100, height: 800 }, timeout: 30000, ready: ".nt-library" });
    await opened.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: host.base });
    pages.push(opened);
    const steps = playwrightSteps(opened.page, shotFolder);
    return { host, steps, person: syncPerson(steps, service) };
  };
  const [desk, laptop] = await Promise.all([side("desk"), side("laptop")]);
  say("two hosts open");
  await desk.person.signIn();
  await laptop.person.signIn();
  say("both signed in");

  // Desk first: no main computer yet, so it becomes the main one.
  const D = desk.person;
  const L = laptop.person;
  await D.turnOn("Desk", english.sync.setup.lead, "overview", "chromium-pairing-setup-main");
  await waitFor("Desk the main computer", async () => (await D.status())?.is_hub === true);
  check((await D.dialog()).includes(english.sync.addTitle), "chromium: the main computer's overview offers “Add a computer”");
  await D.shot("chromium-pairing-overview-main-alone");

  // Laptop: Desk is named as the main computer; it waits with a code.
  await L.turnOn("Laptop", "Desk is your main computer.", "waiting", "chromium-pairing-setup-join");
  await waitFor("Laptop's code", async () => /^\d{3} \d{3}$/.test((await L.code()) ?? ""));
  const shown = await L.code();
  check((await L.dialog()).includes("Waiting for Desk"), "chromium: Laptop waits for Desk");
  await L.shot("chromium-pairing-waiting");

  // Desk's dialog turns to the joining computer by itself, with the same code.
  await D.view("pairHub");
  check((await D.code()) === shown, `chromium: Desk shows the code Laptop shows (${await D.code()} and ${shown})`);
  check((await D.text("dialog[open] .nt-sync-peer")) === "Laptop", "chromium: Desk names the joining computer on its own line");
  await D.shot("chromium-pairing-approve");
  await D.press("dialog[open]", english.sync.pair.match);
  await L.view("overview");
  await D.view("overview");
  say("paired");
  await waitFor("Desk listed on Laptop", async () => (await L.text("dialog[open] .nt-sync-devices")).includes("Desk"));
  await waitFor("Laptop listed on Desk", async () => (await D.text("dialog[open] .nt-sync-devices")).includes("Laptop"));
  await waitFor("Laptop synced", async () => (await L.status())?.last_sync_at);
  check((await L.dialog()).includes(english.sync.onlyMain), "chromium: Laptop's overview says only the main computer adds and removes computers");
  await L.shot("chromium-pairing-overview-joined");
  await D.shot("chromium-pairing-overview-main");

  // A rename on Laptop reaches Desk.
  await L.press("dialog[open]", english.sync.rename);
  await L.fill("dialog[open] input[maxlength='64']", "Travel laptop");
  await L.shot("chromium-pairing-rename");
  await laptop.steps.press("Enter");
  await waitFor("the new name on Laptop", async () => (await L.text("dialog[open] .nt-sync-devices")).includes("Travel laptop"));
  await waitFor("the new name on Desk", async () => (await D.text("dialog[open] .nt-sync-devices")).includes("Travel laptop"), 30000);
  check(true, "chromium: the rename on Laptop shows on Desk");
  say("renamed");

  // Details and "Copy report": states and ids, no names.
  await L.press("dialog[open]", english.sync.details);
  await waitFor("the details", async () => (await L.dialog()).includes(english.sync.detailsDialog.title));
  await L.shot("chromium-pairing-details");
  await laptop.steps.run(() => navigator.clipboard.writeText(""));
  await L.press("dialog[open] dialog[open]", english.sync.detailsDialog.copy);
  const report = await waitFor("the report in the clipboard", async () => (await laptop.steps.run(() => navigator.clipboard.readText())) || null);
  const laptopId = (await L.status()).device.id;
  check(report.includes(laptopId.slice(0, 4)) && !report.includes("Travel laptop") && !report.includes("Desk"), `chromium: the copied report has ids and no names (${report.slice(0, 120)}…)`);
  await L.press("dialog[open] dialog[open]", english.sync.done);

  // Desk removes Laptop: Laptop is told.
  await D.press("dialog[open] .nt-sync-device", english.sync.remove);
  await waitFor("the remove question", async () => (await D.dialog()).includes("Remove Travel laptop?"));
  await D.shot("chromium-pairing-remove");
  await D.press("dialog[open] dialog[open]", english.sync.removeConfirm);
  await waitFor("Laptop gone from Desk", async () => !(await D.text("dialog[open] .nt-sync-devices")).includes("Travel laptop"));
  await waitFor("Laptop removed", async () => (await L.dialog()).includes(english.sync.banner.revoked), 30000);
  await L.shot("chromium-pairing-removed");
  say("removed");

  // Desk is gone for good: Laptop asks again, and starts over with the mailed code.
  desk.host.stop();
  await L.startOverAfterRemoval("chromium", check);
  say("started over");
  for (const { problems } of pages) check(problems.length === 0, `chromium: no page errors (${problems.join("; ")})`);
} catch (failure) {
  console.error(failure);
  fail();
  for (const [index, { page }] of pages.entries()) await page.screenshot({ path: path.join(shotFolder, `chromium-pairing-failed-${index}.png`) }).catch(() => {});
} finally {
  for (const { context } of pages) await context.close().catch(() => {});
  await finishRun(browser, work, "sync pairing");
}
