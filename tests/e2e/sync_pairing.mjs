// What a person does with sync in either engine, through the shared steps of screen_steps.mjs:
// sign in with the mailed code from Settings, open the sync dialog from Settings' "Sync" row,
// wait for a view, press a button once it is there and enabled, type into a field, read the
// dialog and the pairing code, copy the report. Besides, the stand-ins a pairing needs: the
// account service stand-in and the sync relay taking its tokens.

import path from "node:path";
import { certificates, startService } from "./account_stand_in.mjs";
import { waitIn } from "./screen_steps.mjs";
import { startRelay } from "./sync_relay.mjs";
import { english, waitFor } from "./testhost_support.mjs";

export const ANN = "ann@example.com";
export const KEY = "pk_test_noralt_" + "Tq7mKx2PzHd9wNc4VbL8sQ_3Gj6YhRa";

// The account service stand-in and the relay, sharing the secret the tokens are signed with,
// and the arguments that point a host or the window at them.
export async function startSyncServices(work) {
  const certs = certificates(path.join(work, "tls"));
  const secret = `pairing-${process.pid}`;
  // Side by side: each is a program of its own to start.
  const [service, relay] = await Promise.all([startService(work, certs, KEY, ANN, { jwtSecret: secret }), startRelay(work, certs, secret)]);
  const args = ["--account-service", service.url, "--account-key", KEY, "--account-ca", certs.ca, "--sync-relay", relay.url, "--sync-ca", certs.ca];
  return { certs, service, relay, args };
}

export function syncPerson(steps, service) {
  const text = (selector) => steps.run((s) => [...document.querySelectorAll(s)].map((e) => e.textContent).join("\n"), selector);
  // The dialogs grow in and slide: the driver clicks at a place, so they stop first.
  const still = () => steps.run(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => undefined))));
  const enabled = (scope, label) =>
    steps.run(([s, l]) => [...document.querySelectorAll(`${s} button`)].some((b) => b.textContent.trim() === l && !b.disabled && b.getBoundingClientRect().width > 0), [scope, label]);
  const press = async (scope, label, ms = 30000) => {
    await waitFor(`“${label}” in ${scope}`, () => enabled(scope, label), ms);
    await steps.run(([s, l]) => [...document.querySelectorAll(`${s} button`)].find((b) => b.textContent.trim() === l && !b.disabled).scrollIntoView({ block: "center" }), [scope, label]);
    await still();
    await steps.settle();
    // The button's own text, whole: "Remove" is not "Remove…".
    const index = await steps.run(([s, l]) => [...document.querySelectorAll(`${s} button`)].findIndex((b) => b.textContent.trim() === l && !b.disabled), [scope, label]);
    await steps.click(`${scope} button`, index);
  };
  // Typed as a person types, over what the field held.
  const fill = async (selector, words) => {
    await waitIn(steps, selector, true, selector);
    await steps.run((s) => {
      const field = document.querySelector(s);
      field.focus();
      field.select();
    }, selector);
    await steps.type(words);
  };
  const view = (name, ms = 60000) => waitIn(steps, `dialog[open] [data-view=${name}]`, true, `the ${name} view`, ms);
  const dialog = () => text("dialog[open]");
  const code = () => steps.run(() => document.querySelector("dialog[open] [data-code]")?.textContent ?? null);
  const shot = async (name) => {
    await still();
    await steps.settle();
    await steps.shot(name);
  };

  const openSettings = async () => {
    await steps.run(() => window.__ntLibrary.app.openSettings());
    await waitIn(steps, ".nt-settings", true, "the settings page");
    if (await steps.run(() => document.querySelector("[data-group=backups] .nt-settings-toggle[aria-expanded=false]") !== null)) {
      await steps.run(() => document.querySelector("[data-group=backups] .nt-settings-toggle").scrollIntoView({ block: "center" }));
      await steps.settle();
      await steps.click("[data-group=backups] .nt-settings-toggle");
    }
    await waitIn(steps, "[data-row=sync]", true, "the Sync row");
  };
  const signIn = async () => {
    await openSettings();
    await press("[data-row=account]", english.account.signIn);
    await fill("dialog[open] input[type=email]", ANN);
    const mailed = service.codes().length;
    await press("dialog[open]", english.signIn.sendCode);
    await waitFor("a code mailed", async () => service.codes().length > mailed, 30000);
    // The code field is there from the start, in the step not yet shown: typed into before
    // the app has heard the code went out, it would be emptied when the step turns.
    await fill("dialog[open] .nt-steps > :not([data-inactive]) #nt-code", service.codes().at(-1));
    await press("dialog[open]", english.signIn.signIn);
    await waitIn(steps, "dialog[open]", false, "the sign-in dialog to close");
  };
  // Settings' Sync row: "Set up…" or "Manage…".
  const openSync = async () => {
    await openSettings();
    const label = (await text("[data-row=sync] button")).trim();
    await press("[data-row=sync]", label);
    await waitIn(steps, "dialog[open] [data-view]", true, "the sync dialog");
  };
  const status = () => steps.run(() => window.__ntLibrary.status.sync);
  // From Settings' row: the set-up view with its `lead` (screenshot `shotName` when given),
  // the name typed, "Turn on sync", then the view `next`.
  const turnOn = async (name, lead, next, shotName) => {
    await openSync();
    await view("setup");
    await waitFor(`the lead “${lead}”`, async () => (await dialog()).includes(lead));
    if (shotName) await shot(shotName);
    await fill("dialog[open] [data-view=setup] input", name);
    await press("dialog[open]", english.sync.setup.turnOn);
    await view(next);
  };
  // This computer removed and the main one gone for good: "Add again", then "Start over…",
  // first with a wrong code (the dialog stays with its error), then with the mailed one,
  // which makes this the main computer and closes the dialog. `engine` names the
  // screenshots and checks.
  const startOverAfterRemoval = async (engine, check) => {
    await press("dialog[open]", english.sync.banner.addAgain);
    await waitFor("“Start over…” offered", () => enabled("dialog[open]", english.sync.banner.startOver), 60000);
    await shot(`${engine}-pairing-main-away`);
    await press("dialog[open]", english.sync.banner.startOver);
    await waitFor("the code sent", async () => (await dialog()).includes(`Code from the email to ${ANN}`));
    await shot(`${engine}-pairing-start-over`);
    await fill("dialog[open] dialog[open] input", "000000");
    await press("dialog[open] dialog[open]", english.sync.startOver.confirm);
    await waitFor("the wrong code's error", async () => (await text("dialog[open] dialog[open] .nt-error-line")).trim() !== "");
    await shot(`${engine}-pairing-start-over-wrong-code`);
    check((await dialog()).includes(english.sync.startOver.title), `${engine}: a wrong code keeps the start-over dialog open with its error`);
    await fill("dialog[open] dialog[open] input", service.codes().at(-1));
    await press("dialog[open] dialog[open]", english.sync.startOver.confirm);
    await waitFor("this computer the main one", async () => (await status())?.is_hub === true, 60000);
    await waitFor("the start-over dialog closed", async () => !(await dialog()).includes(english.sync.startOver.title));
    await view("overview");
    check((await dialog()).includes(english.sync.addTitle), `${engine}: started over with the mailed code, this computer is the main one and offers “Add a computer”`);
    await shot(`${engine}-pairing-started-over`);
  };
  return { text, still, press, fill, view, dialog, code, shot, status, openSettings, signIn, openSync, turnOn, startOverAfterRemoval };
}
