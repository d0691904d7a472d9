// The clean-up pages and the background work in Debian's chromium against noraltac-testhost,
// run through public_sites.sh inside a network namespace where the sites below answer
// from 203.0.113.10:80. A person's flows: choosing a main, merging one group and undoing it,
// "Merge all…", "Not duplicates" and its undo, a group that changed meanwhile; the link check
// from "Check N links" through "Stop", "Continue" and "Check again", "Move all to Trash" and its
// undo, "Replace all" that leaves conflicts and moves to other hosts alone; hostile titles,
// notes and addresses drawn as text; and a preview refresh in the bell. Screenshots go to
// SHOT_FOLDER.
//
//   public_sites.sh maintenance_chromium.mjs /path/to/noraltac-testhost SHOT_FOLDER

import http from "node:http";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { check, english, ipc, runOnFreshLibrary, waitFor, workFolder } from "./testhost_support.mjs";

const [hostProgram, shotFolder] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-maint-e2e-");

// ---- The sites ---------------------------------------------------------------------------------
const stalls = new Set();
const lateAnswers = new Set();
const server = http.createServer((request, response) => {
  const host = (request.headers.host ?? "").replace(/:\d+$/, "");
  const at = `${host}${request.url}`;
  const send = (status, headers = {}, body = "") => response.writeHead(status, { "Content-Length": Buffer.byteLength(body), ...headers }).end(body);
  if (host === "gone.test") return request.url.startsWith("/410") ? send(410) : send(404);
  if (host === "moved.test" && request.url.startsWith("/old")) return send(301, { Location: `/new${request.url.slice(4)}` });
  if (host === "www.moved.test") return send(308, { Location: `http://moved.test/elsewhere${request.url}` });
  if (host === "lapsed.test") return send(301, { Location: `http://stranger.test${request.url}` });
  if (host === "saved.test" && request.url.startsWith("/old")) return send(301, { Location: "http://saved.test/already" });
  if (host === "busy.test") return send(503);
  if (host === "limited.test") return send(429);
  if (host === "loop.test") return send(301, { Location: "/again" + request.url });
  if (host === "slow.test") {
    // Longer than the checker waits for an answer.
    stalls.add(response);
    lateAnswers.add(setTimeout(() => send(200, {}, "late"), 14000));
    return;
  }
  send(200, { "Content-Type": "text/html" }, `<!doctype html><title>${at}</title><p>fine`);
});
await new Promise((resolve, reject) => server.once("error", reject).listen(80, "203.0.113.10", resolve));

const html = (links) => ["<!DOCTYPE NETSCAPE-Bookmark-file-1>", "<DL><p>", ...links.map(([url, title, note]) => `<DT><A HREF="${url}">${title}</A>${note ? `\n<DD>${note}` : ""}`), "</DL><p>"].join("\n");
const escape = (text) => text.replaceAll("&", "&amp;").replaceAll("<", "&lt;").replaceAll(">", "&gt;").replaceAll('"', "&quot;");

await runOnFreshLibrary(hostProgram, work, "maintenance", { viewport: { width: 1280, height: 860 }, timeout: 30000, ready: ".nt-library" }, async ({ host, page }) => {
  const shot = (name) => page.screenshot({ path: path.join(shotFolder, `chromium-${name}.png`) });
  const toast = page.locator(".nt-toast");
  const toastText = async () => ((await toast.count()) > 0 ? (await toast.first().textContent()) ?? "" : "");
  const app = (fn, arg) => page.evaluate(fn, arg);

  // A library of its own: the starter links out, then the test's links.
  const starter = (await ipc(host, "get_bookmarks", { query: { search: null, limit: 500 } })).items ?? [];
  for (const bookmark of starter) await ipc(host, "trash_bookmark", { id: bookmark.id });
  await ipc(host, "empty_trash");
  const hostile = `<img src=x onerror="window.__pwned=1">\u202eevil\u2066 ${"W".repeat(10_000)}`;
  await ipc(host, "import_html_bookmarks", {
    htmlContent: html([
      ["http://ok.test/a", "Plain A", "note one"],
      ["http://ok.test/a?utm_source=mail", escape(hostile), escape("<b>bold note</b>")],
      ["http://www.ok.test/a/", "Third A", "note one"],
      ["http://ok.test/b", "Plain B"],
      ["http://ok.test/b#part", "Second B"],
      ["http://ok.test/c", "Plain C"],
      ["https://ok.test/c", "Second C"],
    ]),
    toInbox: false,
  });

  // ---- Duplicates --------------------------------------------------------------------------------
  await app(() => window.__ntLibrary.data.refreshCatalog());
  const duplicatesRow = page.locator(".nt-sidebar .nt-place", { hasText: english.nav.duplicates });
  await waitFor("the Duplicates row", async () => (await duplicatesRow.count()) === 1);
  await duplicatesRow.click();
  const groups = page.locator("[data-page=duplicates] .nt-dup-group");
  await waitFor("three groups", async () => (await groups.count()) === 3);
  check((await page.locator("[data-page=duplicates] .nt-heading-count").textContent()) === "3", "the heading counts 3 groups");
  check((await page.evaluate(() => window.__pwned)) === undefined && (await page.locator("[data-page=duplicates] img[src=x]").count()) === 0, "a title with markup is drawn as text");
  const hostileTitle = page.locator(".nt-dup-title", { hasText: "onerror" });
  check((await hostileTitle.count()) === 1 && !(await hostileTitle.textContent()).includes("\u202e") && (await hostileTitle.textContent()).length <= 300, "the hostile title is drawn without its bidi controls and clipped");
  const box = await hostileTitle.boundingBox();
  check(box !== null && box.width < 1000, `the 10,000-character title keeps to its row (${box?.width} px)`);
  await shot("duplicates");

  const groupA = groups.filter({ hasText: "Plain A" });
  const rowThird = groupA.locator(".nt-dup-row", { hasText: "Third A" });
  await rowThird.click();
  check((await rowThird.getAttribute("aria-checked")) === "true", "pressing a row makes it the main");
  check((await groupA.locator(".nt-dup-preview").textContent()).includes(english.duplicates.afterTrash_other.replace("{{count, number}}", "2")), "the preview says the other 2 go to Trash");
  await groupA.getByRole("button", { name: english.duplicates.merge, exact: true }).click();
  await waitFor("the merge notice", async () => (await toastText()).includes("3 bookmarks merged into “Third A”"));
  check(true, "merging one group says “3 bookmarks merged into “Third A””");
  await waitFor("two groups left", async () => (await groups.count()) === 2);
  // Undo is pressed before the screenshot: a notice with Undo goes after 8 seconds, which a
  // screenshot on a busy machine can take.
  await toast.getByRole("button", { name: new RegExp(english.notice.undo) }).click();
  await waitFor("the group back after undo", async () => (await groups.count()) === 3);
  await shot("duplicates-merge-undone");
  check(true, "undo brings the merged group back");

  // Not duplicates, and its undo.
  const groupB = groups.filter({ hasText: "Plain B" });
  const keyB = await groupB.getAttribute("data-group");
  await groupB.getByRole("button", { name: english.duplicates.notDuplicates }).click();
  await waitFor("the hidden notice", async () => (await toastText()).includes(`Group hidden: “${keyB}”`));
  await waitFor("the group gone", async () => (await groups.count()) === 2);
  await toast.getByRole("button", { name: new RegExp(english.notice.undo) }).click();
  await waitFor("the group back at the next fetch", async () => (await groups.count()) === 3);
  check(true, "“Not duplicates” hides the group and undo brings it back");

  // A group that changed meanwhile.
  const groupC = groups.filter({ hasText: "Plain C" });
  const ids = (await groupC.locator(".nt-dup-row").evaluateAll((rows) => rows.map((row) => Number(row.dataset.id))));
  // The bookmark goes to Trash elsewhere and the merge is asked at once, before the page's
  // fetch 150 ms after the change: the page still shows the group as it was.
  await page.evaluate(
    async ({ base, token, id, key }) => {
      await fetch(`${base}/ipc/trash_bookmark`, { method: "POST", headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" }, body: JSON.stringify({ id }) });
      const group = [...document.querySelectorAll(".nt-dup-group")].find((g) => g.dataset.group === key);
      [...group.querySelectorAll("button")].find((b) => b.textContent === "Merge").click();
    },
    { base: host.base, token: host.token, id: ids[1], key: await groupC.getAttribute("data-group") },
  );
  await waitFor("the changed-meanwhile alert or a fresh list", async () => (await toastText()).includes(english.duplicates.changed) || (await groups.count()) === 2);
  check((await toastText()).includes(english.duplicates.changed) || (await groups.count()) === 2, "a group changed meanwhile is shown again as it is now");
  await shot("duplicates-changed");
  await ipc(host, "restore_bookmark", { id: ids[1] });
  await waitFor("three groups again", async () => (await groups.count()) === 3);

  // Merge all.
  await page.getByRole("button", { name: english.duplicates.mergeAll }).click();
  const confirm = page.locator("dialog[open]");
  await confirm.waitFor();
  const confirmText = await confirm.textContent();
  check(confirmText.includes("Merge 3 groups?") && confirmText.includes("7 bookmarks become 3") && confirmText.includes("the other 4 go to Trash"), `"Merge all…" asks with 7, 3 and 4 (${confirmText.slice(0, 160)})`);
  await shot("duplicates-merge-all");
  await confirm.getByRole("button", { name: english.duplicates.confirm, exact: true }).click();
  await waitFor("the merged-many notice", async () => (await toastText()).includes("3 groups merged, 4 in Trash"));
  await waitFor("no duplicates", async () => (await page.locator(".nt-maint-empty").count()) === 1);
  check((await page.locator(".nt-maint-empty").textContent()).includes(english.duplicates.emptyTitle), "after merging all: “No duplicates”");
  await shot("duplicates-empty");

  // ---- Link check --------------------------------------------------------------------------------
  for (const bookmark of (await ipc(host, "get_bookmarks", { query: { search: null, limit: 500 } })).items ?? []) await ipc(host, "trash_bookmark", { id: bookmark.id });
  await ipc(host, "empty_trash");
  const links = [
    ["http://gone.test/404a", "Gone one"],
    ["http://gone.test/404b", "Gone two"],
    ["http://gone.test/410", "Gone for good"],
    ["http://gone.test/404c", "Gone four"],
    ["http://moved.test/old1", "Moved within the site"],
    ["http://www.moved.test/x", "Moved off www"],
    ["http://lapsed.test/page", "Lapsed domain"],
    ["http://saved.test/old", "Moved onto a saved one"],
    ["http://saved.test/already", "Already saved"],
    ["http://busy.test/", "Busy server"],
    ["http://limited.test/", "Rate limited"],
    ["http://loop.test/", "Loops"],
    ["http://slow.test/", "Never answers"],
    ["http://ok.test/fine", "Fine page"],
  ];
  await ipc(host, "import_html_bookmarks", { htmlContent: html(links), toInbox: false });
  await app(() => window.__ntLibrary.app.openLinks());
  const linksPage = page.locator("[data-page=links]");
  await linksPage.waitFor();
  const startButton = linksPage.getByRole("button", { name: `Check ${links.length} links` });
  await waitFor("the introduction with “Check 14 links”", async () => (await startButton.count()) === 1);
  await shot("links-intro");
  await startButton.click();
  await waitFor("the check running", async () => (await linksPage.getAttribute("data-state")) === "running");
  await shot("links-running");
  await linksPage.getByRole("button", { name: english.links.stop }).click();
  await waitFor("the check stopped", async () => (await linksPage.getAttribute("data-state")) === "stopped");
  check((await linksPage.locator("[data-status=stopped]").textContent()).startsWith("Stopped at"), "“Stop” leaves “Stopped at … of …”");
  await shot("links-stopped");
  await linksPage.getByRole("button", { name: english.links.continue }).click();
  await waitFor("the check finished", async () => (await linksPage.getAttribute("data-state")) === "idle", 90000);
  await waitFor("the results", async () => (await linksPage.locator("[data-group=gone] .nt-links-row").count()) === 3);
  check((await linksPage.locator("[data-group=gone]").getByRole("button", { name: "Show 1 more" }).count()) === 1, "4 gone results show 3 rows and “Show 1 more”");
  const linksRow = page.locator(".nt-sidebar .nt-place", { hasText: english.nav.links });
  await waitFor("the sidebar's Link check count", async () => /[1-9]/.test((await linksRow.textContent()) ?? ""));
  check(true, "the sidebar's Link check row counts the links that need a look once the check ends");
  const more = linksPage.getByRole("button", { name: /^Show \d+ more$/ });
  while ((await more.count()) > 0) await more.first().click();
  const chips = await linksPage.locator(".nt-result-chip").allTextContents();
  for (const chip of ["410 · Gone", "404 · Not found", "301 · Moved", "308 · Moved", "Server error · 503", "Too many requests · 429", "Too many redirects", "No answer in 10 s"]) check(chips.includes(chip), `the chip “${chip}” shows (${JSON.stringify(chips)})`);
  const lapsed = linksPage.locator(".nt-links-row", { hasText: "Lapsed domain" });
  check((await lapsed.locator(".nt-links-newhost").textContent()) === "stranger.test", "a move to another host shows the new host");
  check((await linksPage.locator(".nt-links-row", { hasText: "Moved onto a saved one" }).textContent()).includes(english.links.alreadySaved), "a move onto a saved address says “New address already saved”");
  check((await page.locator("[data-page=links] a[href]").count()) === 0, "no address of the page is a link");
  await shot("links-results");

  // Replace all: the same-site moves only.
  await linksPage.getByRole("button", { name: english.links.replaceAll }).click();
  await waitFor("the replace notice", async () => (await toastText()).includes("2 addresses replaced"));
  check(true, "“Replace all” replaces the two same-site moves");
  await waitFor("the cross-host and the conflicting move left", async () => (await linksPage.locator("[data-group=moved] .nt-links-row").count()) === 2);
  const replaced = (await ipc(host, "get_bookmarks", { query: { search: "Moved within", limit: 5 } })).items ?? [];
  check(replaced[0]?.url === "http://moved.test/new1", `the same-site move took its new address (${replaced[0]?.url})`);
  const lapsedNow = (await ipc(host, "get_bookmarks", { query: { search: "Lapsed", limit: 5 } })).items ?? [];
  check(lapsedNow[0]?.url === "http://lapsed.test/page", "the move to another host is left for its own row");
  await toast.getByRole("button", { name: new RegExp(english.notice.undo) }).click();
  await waitFor("the replaced moves back", async () => (await linksPage.locator("[data-group=moved] .nt-links-row").count()) === 4);
  await lapsed.getByRole("button", { name: english.links.replace }).click();
  await waitFor("one address replaced", async () => (await toastText()).includes("Address replaced: stranger.test"));
  check(true, "the row's “Replace address” says “Address replaced: stranger.test”");

  // Move all to Trash and undo.
  await linksPage.getByRole("button", { name: english.links.trashAll }).click();
  await waitFor("the trash notice", async () => (await toastText()).includes("4 bookmarks in Trash"));
  await waitFor("no gone group", async () => (await linksPage.locator("[data-group=gone]").count()) === 0);
  await toast.getByRole("button", { name: new RegExp(english.notice.undo) }).click();
  await waitFor("the gone group back", async () => (await linksPage.locator("[data-group=gone]").count()) === 1);
  check(true, "“Move all to Trash” and undo");
  await shot("links-after-undo");

  // Check again starts over.
  await linksPage.locator("[data-status=finished]").getByRole("button", { name: english.links.checkAgain }).click();
  await waitFor("a new run", async () => (await linksPage.getAttribute("data-state")) === "running");
  await linksPage.getByRole("button", { name: english.links.stop }).click();
  await waitFor("stopped again", async () => (await linksPage.getAttribute("data-state")) === "stopped");

  // ---- The bell: a preview refresh started from Settings, then its link check ----------------------
  // The site that never answers has had its row above; here it would only add the refresh's
  // and the check's waits for an answer to the run.
  for (const bookmark of (await ipc(host, "get_bookmarks", { query: { search: "Never answers", limit: 5 } })).items ?? []) await ipc(host, "trash_bookmark", { id: bookmark.id });
  await app(() => window.__ntLibrary.app.navigate({}));
  await app(() => window.__ntLibrary.app.openSettings());
  const refreshRow = page.locator("[data-row=refreshPreviews]");
  await page.locator(".nt-settings").waitFor();
  if ((await refreshRow.count()) === 0) await page.locator("[data-group=storage] .nt-settings-toggle").click();
  await refreshRow.scrollIntoViewIfNeeded();
  await refreshRow.getByRole("button", { name: english.settings.refreshButton }).click();
  await page.getByRole("menuitem", { name: new RegExp(english.settings.refreshAll) }).click();
  await page.locator(".nt-bell").click();
  const panel = page.locator(".nt-notifications");
  await waitFor("the running refresh in the bell", async () => (await panel.textContent()).includes("Refreshing previews") || (await panel.textContent()).includes(english.notifications.refreshDone));
  await shot("bell-refresh");
  await waitFor("the refresh result", async () => (await panel.textContent()).includes(english.notifications.refreshDone), 90000);
  await waitFor("the hand-over's result", async () => /Link check finished: \d+ links? needs? a look/.test(await panel.textContent()), 120000);
  check(true, "the bell shows “Previews refreshed” and then “Link check finished: … need a look”");
  await shot("bell-links");
  check(!(await toastText()).includes("Link check finished"), "the hand-over ends in the bell only, not in a notice as well");
  await page.keyboard.press("Escape");
});

server.close();
for (const response of stalls) response.destroy();
// A late answer still waiting would hold the process open for its 14 s.
for (const timer of lateAnswers) clearTimeout(timer);
