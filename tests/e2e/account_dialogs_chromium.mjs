// Feedback, sign-in and account deletion in Debian's chromium against noraltac-testhost and the
// account service stand-in over HTTPS (a test CA): feedback sent, refused ("Copy text", "Try
// again"), and sent without its report when the report takes longer than 3 seconds; sign-in
// with the mailed code after a wrong one, the resend countdown, sign-out from the settings;
// deletion through a fresh code, a lost answer ("Check again"), and one the service schedules
// for later, which says when and keeps the account on request. Codes typed into the page are
// looked for in local storage, the console and the host's stderr; a stand-in error that
// quotes a code shows only its own text. Screenshots go to SHOT_FOLDER.
//
//   node account_dialogs_chromium.mjs /path/to/noraltac-testhost SHOT_FOLDER

import { mkdirSync } from "node:fs";
import path from "node:path";
import { certificates, startService } from "./account_stand_in.mjs";
import { check, english, fail, finishRun, launchChromium, openHostPage, startHost, waitFor, workFolder } from "./testhost_support.mjs";

const [hostProgram, shotFolder] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-account-e2e-");
process.env.XDG_RUNTIME_DIR = path.join(work, "run");
mkdirSync(process.env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
delete process.env.DBUS_SESSION_BUS_ADDRESS;
const ANN = "ann@example.com";
const KEY = "pk_test_noralt_" + "Tq7mKx2PzHd9wNc4VbL8sQ_3Gj6YhRa";
const shot = (page, name) => page.screenshot({ path: path.join(shotFolder, `chromium-${name}.png`) });

const browser = await launchChromium();
const consoleLines = [];
const typedCodes = [];
let host;
try {
  const certs = certificates(path.join(work, "tls"));
  const service = await startService(work, certs, KEY, ANN);
  const dataDir = path.join(work, "library");
  mkdirSync(dataDir, { recursive: true });
  host = await startHost(hostProgram, dataDir, "--account-service", service.url, "--account-key", KEY, "--account-ca", certs.ca, "--feedback-service", `${service.url}/functions/v1/feedback`);
  const { context, page, problems } = await openHostPage(browser, host);
  page.on("console", (message) => consoleLines.push(message.text()));
  const surface = (name) => page.evaluate((which) => window.__ntLibrary.app.setSurface(which), name);
  const dialog = page.locator("dialog[open]");
  const feedbackSent = async () => (await service.requests()).filter((request) => request.path === "/functions/v1/feedback");

  // ---- Feedback -------------------------------------------------------------------------------
  await surface("feedback");
  const message = dialog.locator("textarea");
  await message.waitFor();
  const send = dialog.locator("button[type=submit]");
  await message.fill("x".repeat(5001));
  check(await send.isDisabled(), "5001 characters cannot be sent");
  check((await dialog.locator(".nt-feedback-count.nt-over").count()) === 1, "and the counter is red");
  await shot(page, "feedback-too-long");
  const words = "The <b>export</b> \u202Eforgot\u202C my {{tags}} — 10,000 characters follow. " + "y".repeat(4900);
  await message.fill(words);
  check(!(await send.isDisabled()), "5000 characters or fewer can be sent");
  await dialog.getByLabel(english.feedback.email).fill("ann@example.c");
  await send.click();
  check((await dialog.textContent()).includes(english.errors.detail.invalid_email), "an address with one character after its dot is refused");
  check(await dialog.getByLabel(english.feedback.email).evaluate((element) => element === document.activeElement), "and its field gets the focus");
  await dialog.getByLabel(english.feedback.email).fill("ann@example.com");
  // Refused once by the service.
  await service.rule({ path: "/functions/v1/feedback", times: 1, status: 500, body: { error: "down" } });
  await send.click();
  await dialog.locator("button", { hasText: english.feedback.copy }).waitFor({ timeout: 60000 });
  check((await dialog.locator("[role=alert]").textContent()) === english.feedback.error.service_failed, "a refused message says its text is kept");
  check((await dialog.locator("button", { hasText: english.common.retry }).count()) === 1, "and offers “Try again”");
  await shot(page, "feedback-refused");
  await dialog.locator("button", { hasText: english.common.retry }).click();
  await dialog.locator(".nt-backup-done").waitFor({ timeout: 60000 });
  check((await dialog.textContent()).includes(english.feedback.sentTitle), "“Try again” sends it: “Sent. Thank you.”");
  await shot(page, "feedback-sent");
  const sent = JSON.parse((await feedbackSent()).at(-1).body);
  check(sent.message === words.trim() && sent.email === "ann@example.com" && sent.kind === "bug", "the service got the message, the address and the kind");
  check(typeof sent.report === "string" && sent.report.startsWith("Noral Tac "), "with the report attached");
  await dialog.locator("button", { hasText: english.feedback.done }).click();

  // A report that takes longer than 3 seconds: the message goes without it.
  await page.route("**/ipc/feedback_report", async (route) => {
    await new Promise((resolve) => setTimeout(resolve, 6000));
    await route.continue().catch(() => {});
  });
  await surface("feedback");
  await message.waitFor();
  check((await message.inputValue()) === "", "after a send the draft is empty again");
  await message.fill("A slow report");
  const started = Date.now();
  await send.click();
  await dialog.locator(".nt-backup-done").waitFor({ timeout: 60000 });
  const waited = Date.now() - started;
  const slow = JSON.parse((await feedbackSent()).at(-1).body);
  check(slow.report === null && waited >= 2900, `with a slow report Send waits about 3 s (${waited} ms) and sends without it`);
  await dialog.locator("button", { hasText: english.feedback.done }).click();
  await page.unroute("**/ipc/feedback_report");

  // ---- Sign-in ------------------------------------------------------------------------------------
  await page.evaluate(() => window.__ntLibrary.app.openSettings());
  await page.locator('.nt-settings-group[data-group=backups] .nt-settings-toggle').click();
  const accountRow = page.locator("[data-row=account]");
  await accountRow.locator("button", { hasText: english.account.signIn }).click();
  await dialog.getByLabel(english.signIn.email).fill(ANN);
  await shot(page, "sign-in-email");
  await dialog.locator("button", { hasText: english.signIn.sendCode }).click();
  const code = dialog.getByLabel(english.signIn.code);
  await waitFor("the code step", async () => (await code.isVisible()) && (await dialog.textContent()).includes("Send again in 0:5"), 60000);
  check((await code.getAttribute("autocomplete")) === "one-time-code" && (await code.getAttribute("inputmode")) === "numeric", "the code field is a numeric one-time-code field");
  check(/Send again in 0:(59|58)/.test(await dialog.textContent()), "“Send again in 0:59” once the code is sent");
  await shot(page, "sign-in-code");
  const real = service.codes().at(-1);
  const wrong = real === "000000" ? "111111" : "000000";
  typedCodes.push(real, wrong);
  await code.fill(wrong);
  await dialog.locator("button", { hasText: english.signIn.signIn }).click();
  await waitFor("the wrong code marked", async () => (await dialog.textContent()).includes(english.errors.detail.wrong_code), 60000);
  check((await code.getAttribute("aria-invalid")) === "true", "a wrong code marks the field");
  await shot(page, "sign-in-wrong-code");
  await code.fill(`${real.slice(0, 3)} ${real.slice(3)}`);
  await dialog.locator("button", { hasText: english.signIn.signIn }).click();
  await waitFor("the dialog closed", async () => (await page.locator("dialog[open]").count()) === 0, 60000);
  await waitFor("the account row shows the address", async () => (await accountRow.textContent()).includes("Signed in as Ann@Example.com") || (await accountRow.textContent()).includes(`Signed in as ${ANN}`), 30000);
  check(true, "signed in with the mailed code typed in two groups, the settings show the address");
  await page.screenshot({ path: path.join(shotFolder, "chromium-settings-signed-in.png"), fullPage: true });
  await accountRow.locator("button", { hasText: english.account.signOut }).click();
  await accountRow.locator("button", { hasText: english.account.signIn }).waitFor({ timeout: 30000 });
  check(true, "“Sign out” brings back “Sign in…”");

  // ---- Deletion: a fresh code, a lost answer, then deleted -------------------------------------------
  const signIn = async () => {
    await accountRow.locator("button", { hasText: english.account.signIn }).click();
    await dialog.getByLabel(english.signIn.email).fill(ANN);
    const mailed = service.codes().length;
    await dialog.locator("button", { hasText: english.signIn.sendCode }).click();
    await code.waitFor();
    await waitFor("a new code mailed", () => service.codes().length > mailed);
    const fresh = service.codes().at(-1);
    typedCodes.push(fresh);
    await code.fill(fresh);
    await dialog.locator("button", { hasText: english.signIn.signIn }).click();
    await accountRow.locator("button", { hasText: english.deleteAccount.open }).waitFor({ timeout: 60000 });
  };
  await signIn();
  await service.control("clock", { advance: 900 });
  await accountRow.locator("button", { hasText: english.deleteAccount.open }).click();
  await dialog.locator("[data-step=about]").waitFor();
  await shot(page, "delete-about");
  const codesBefore = service.codes().length;
  await dialog.locator("button", { hasText: english.deleteAccount.continue }).click();
  await dialog.locator("[data-step=code]").waitFor({ timeout: 60000 });
  check(service.codes().length === codesBefore + 1, "an old sign-in asks for a fresh code first");
  await shot(page, "delete-code");
  const deletionCode = service.codes().at(-1);
  typedCodes.push(deletionCode);
  await dialog.getByLabel(english.signIn.code).fill(deletionCode);
  await dialog.locator("button", { hasText: english.deleteAccount.continue }).click();
  await dialog.locator("[data-step=confirm]").waitFor({ timeout: 60000 });
  await shot(page, "delete-confirm");
  // The answer is lost once; the check finds the account still there.
  await service.rule({ path: "/functions/v1/billing", body_has: { action: "delete_account" }, times: 1, status: 500, body: { error: `mystery ${deletionCode}` } });
  await dialog.locator("button", { hasText: english.deleteAccount.delete }).click();
  await dialog.locator("[data-step=unknown]").waitFor({ timeout: 60000 });
  check((await dialog.textContent()).includes(english.deleteAccount.unknownText), "a lost answer leads to “We couldn’t confirm the deletion”");
  check(!(await dialog.textContent()).includes(deletionCode), "the service's error quoting the code shows only its own words");
  await shot(page, "delete-unknown");
  await dialog.locator("button", { hasText: english.deleteAccount.checkAgain }).click();
  await waitFor("the check's answer", async () => (await dialog.locator("[data-step=confirm]").count()) === 1, 60000);
  check((await dialog.textContent()).includes(english.deleteAccount.stillThere), "“Check again” finds the account still there");
  // Scheduled for later by the service: said when, with the way to keep it.
  await service.rule({ path: "/functions/v1/billing", body_has: { action: "delete_account" }, times: 1, status: 200, body: { status: "scheduled", delete_at: "2027-01-31T00:00:00Z" } });
  await dialog.locator("button", { hasText: english.deleteAccount.delete }).click();
  await dialog.locator("[data-step=scheduled]").waitFor({ timeout: 60000 });
  check((await dialog.textContent()).includes("It is deleted on January 31, 2027"), "a deletion scheduled for later says when it goes");
  await shot(page, "delete-scheduled");
  await dialog.locator("button", { hasText: english.deleteAccount.keep }).click();
  await waitFor("the dialog closed", async () => (await page.locator("dialog[open]").count()) === 0, 60000);
  check((await service.requests()).some((request) => request.path === "/functions/v1/billing" && request.body.includes("delete_cancel")), "“Keep my account” cancels it");
  // Deleted for good.
  await accountRow.locator("button", { hasText: english.deleteAccount.open }).click();
  await dialog.locator("button", { hasText: english.deleteAccount.continue }).click();
  await dialog.locator("[data-step=confirm]").waitFor({ timeout: 60000 });
  await dialog.locator("button", { hasText: english.deleteAccount.delete }).click();
  await dialog.locator("[data-step=deleted]").waitFor({ timeout: 60000 });
  check(true, "the account is deleted");
  await shot(page, "delete-done");
  await dialog.locator("button", { hasText: english.common.done }).click();
  await accountRow.locator("button", { hasText: english.account.signIn }).waitFor({ timeout: 30000 });
  check(true, "and the settings offer “Sign in…” again");

  // ---- Secrets ------------------------------------------------------------------------------------
  const storage = await page.evaluate(() => JSON.stringify({ ...localStorage }));
  const stderr = host.stderr();
  for (const typed of typedCodes) {
    check(!storage.includes(typed), `the code ${typed} is in no preference`);
    check(!consoleLines.some((line) => line.includes(typed)), "nor in a console line");
    check(!stderr.includes(typed), "nor on the host's stderr");
  }
  check(problems.length === 0, `no page errors (${problems.join("; ")})`);
  await context.close();
} catch (failure) {
  console.error(failure);
  fail();
} finally {
  await finishRun(browser, work, "account dialogs");
}
