// Outside texts in the settings' dialogs, in Debian's chromium against noraltac-testhost: the
// answers of the commands behind them are replaced with records whose texts are markup, bidi
// controls and 10,000 characters (a bucket's display address, the computer names of archives,
// browser versions in the feedback report, the assistant's configuration snippets). Each is
// drawn as text, isolated, and keeps its box. Screenshots go to SHOT_FOLDER.
//
//   node hostile_records_chromium.mjs /path/to/noraltac-testhost SHOT_FOLDER

import { mkdirSync } from "node:fs";
import path from "node:path";
import { check, english, runOnFreshLibrary, waitFor, workFolder } from "./testhost_support.mjs";

const [hostProgram, shotFolder] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-hostile-records-e2e-");

const MARKUP = '<img src=x onerror="window.__pwned=1">';
const BIDI = "\u202Eexe.gnp\u2066";
const LONG = "W".repeat(10_000);
const HOSTILE = `${MARKUP} ${BIDI} ${LONG}`;
const now = new Date().toISOString();

// What the page is answered instead, by command.
const answers = {
  get_backup_folders: [
    { id: 1, kind: "bucket", path: `https://s3.test/${HOSTILE}`, unreachable: false, problem: null, last_copy_at: now, checked_at: null, size: 600, sealed: true },
    { id: 2, kind: "bucket", path: `https://s3.test/${HOSTILE}`, unreachable: true, problem: "wrong_keys", last_copy_at: null, checked_at: null, size: null, sealed: false },
  ],
  list_archives: [
    { key: "noral-tac/a.zip", created_at: now, size: 1000, sealed: false, computer: HOSTILE, computer_id: "abcdef123456" },
    { key: "noral-tac/b.zip", created_at: now, size: 2000, sealed: true, computer: HOSTILE, computer_id: "zyxwvu987654" },
  ],
  feedback_report: `Noral Tac 2.29.0\nCapture: connected\nChrome: extension ${HOSTILE}, protocol 2, last seen ${MARKUP}\n`,
  get_mcp_setup: { installed: true, claude_code: `claude mcp add noral-tac -- ${HOSTILE}`, server: HOSTILE, codex: `codex ${BIDI}`, json: `{"command": "${MARKUP}"}` },
};

await runOnFreshLibrary(hostProgram, work, "hostile records", { viewport: { width: 1280, height: 860 }, timeout: 30000, ready: ".nt-library" }, async ({ page }) => {
  for (const [command, answer] of Object.entries(answers)) {
    await page.route(`**/ipc/${command}`, (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) }));
  }
  const shot = (name) => page.screenshot({ path: path.join(shotFolder, `chromium-hostile-${name}.png`) });
  const dialog = page.locator("dialog[open]");
  // The drawn texts that hold the hostile head, with whether each is isolated and how wide it is.
  const drawn = (scope, selector) =>
    page.evaluate(
      ([scope, selector, head]) => {
        const root = document.querySelector(scope);
        return {
          pwned: window.__pwned ?? null,
          images: document.querySelectorAll("img[src=x]").length,
          rootWidth: root ? root.getBoundingClientRect().width : 0,
          texts: [...(root?.querySelectorAll(selector) ?? [])]
            .filter((e) => e.textContent.includes(head))
            .map((e) => ({ text: e.textContent.slice(0, 80), length: e.textContent.length, isolated: e.tagName === "BDI" || e.tagName === "PRE" || ["isolate", "plaintext", "isolate-override"].includes(getComputedStyle(e).unicodeBidi), width: e.getBoundingClientRect().width })),
        };
      },
      [scope, selector, MARKUP.slice(0, 12)],
    );
  const checkDrawn = (what, seen, wanted) => {
    check(seen.pwned === null && seen.images === 0, `${what}: nothing of the text runs or becomes an element`);
    check(seen.texts.length >= wanted, `${what}: drawn as text (${seen.texts.length} of ${wanted}: ${JSON.stringify(seen.texts.map((t) => t.text.slice(0, 40)))})`);
    check(seen.texts.every((t) => t.isolated), `${what}: each isolated from its neighbours' direction`);
    check(seen.texts.every((t) => t.width <= seen.rootWidth + 1), `${what}: 10,000 characters stay inside their box (${JSON.stringify(seen.texts.map((t) => Math.round(t.width)))} of ${Math.round(seen.rootWidth)})`);
  };

  // ---- Bucket addresses in the backup places -----------------------------------------------------
  await page.evaluate(() => window.__ntLibrary.app.openSettings());
  await page.locator(".nt-settings").waitFor();
  const backups = page.locator(".nt-settings-group[data-group=backups] .nt-settings-toggle");
  if ((await backups.getAttribute("aria-expanded")) !== "true") await backups.click();
  await page.locator(".nt-backup-place").first().waitFor();
  await page.locator(".nt-backup-places").scrollIntoViewIfNeeded();
  checkDrawn("a bucket's address", await drawn(".nt-backup-places", ".nt-backup-place-path"), 2);
  check((await page.locator(".nt-backup-place-unreachable").textContent()).includes(english.backupPlaces.bucket.unreachable.split("{{path}}")[0]), "the unreachable bucket keeps its words around the address");
  await shot("bucket-addresses");

  // ---- Computer names of archives ----------------------------------------------------------------
  await page.locator('[data-row="restore"] button').click();
  await dialog.locator("button", { hasText: english.archive.open }).click();
  await dialog.locator("button", { hasText: english.archive.find }).click();
  await dialog.locator(".nt-backup-row", { hasText: english.archive.sealed }).first().waitFor();
  const computers = await drawn("dialog[open]", ".nt-backup-kind");
  checkDrawn("an archive's computer name", computers, 2);
  check((await dialog.textContent()).includes("(abcdef)") && (await dialog.textContent()).includes("(zyxwvu)"), "two computers of one name are told apart by six id characters");
  await shot("archive-computers");
  // Chosen, under the restore question: on one line of its own, cut short before the size.
  await dialog.locator(".nt-backup-row", { hasText: "(zyxwvu)" }).click();
  await dialog.getByRole("button", { name: english.archive.run }).click();
  await dialog.locator(".nt-confirm-title").waitFor();
  checkDrawn("the chosen archive's computer name", await drawn("dialog[open]", ".nt-archive-chosen bdi"), 1);
  await shot("archive-confirm");
  await dialog.getByRole("button", { name: english.common.keep }).click();
  await page.keyboard.press("Escape");
  await waitFor("the restore dialog closed", async () => (await dialog.count()) === 0).catch(async () => {
    await page.keyboard.press("Escape");
  });

  // ---- Browser versions in the feedback report -----------------------------------------------------
  await page.evaluate(() => window.__ntLibrary.app.setSurface("feedback"));
  await dialog.locator("textarea").waitFor();
  await dialog.getByRole("button", { name: english.feedback.showReport }).click();
  const report = dialog.locator(".nt-feedback-report-text");
  await report.waitFor();
  check((await report.textContent()) === answers.feedback_report, "the report is shown exactly as prepared");
  checkDrawn("a browser version in the report", await drawn("dialog[open]", ".nt-feedback-report-text"), 1);
  await shot("feedback-report");
  await page.keyboard.press("Escape");
  await waitFor("the feedback dialog closed", async () => (await dialog.count()) === 0);

  // ---- The assistant's snippets ----------------------------------------------------------------------
  await page.evaluate(() => window.__ntLibrary.app.setSurface("assistant"));
  await dialog.locator(".nt-snippet pre").first().waitFor();
  for (const tab of ["Claude Desktop", "Claude Code", "ChatGPT", english.assistant.custom]) {
    await dialog.getByRole("radio", { name: tab }).click();
    const seen = await drawn("dialog[open]", ".nt-snippet pre");
    check(seen.pwned === null && seen.images === 0 && seen.texts.every((t) => t.width <= seen.rootWidth + 1), `${tab}: a hostile snippet stays text inside the dialog`);
  }
  const snippets = await dialog.locator(".nt-snippet pre").allTextContents();
  check(snippets.includes(answers.get_mcp_setup.claude_code) && snippets.includes(answers.get_mcp_setup.json), "the snippets are shown exactly as prepared, for copying");
  await shot("assistant-snippets");
});
