// The clean-up pages on long lists, in Debian's chromium against noraltac-testhost. Link check
// on many stored results: groups opened to all of their rows draw only the rows in sight,
// keyed and ordered as the record lists them; while a wheel goes through them rows never
// overlap and the last one is reached; a row's "Move to Trash" deep in a long group leaves its
// neighbours in place. Duplicates on 150 groups: only the cards in sight are drawn, in the
// order of get_duplicates, none overlapping, down to the last, which merges. Hostile
// titles, collection names, addresses and moved targets (markup, bidi controls, 10,000
// characters, javascript: and data: addresses) are drawn as text and never become links.
// Screenshots go to SHOT_FOLDER.
//
//   node maintenance_rows_chromium.mjs /path/to/noraltac-testhost /path/to/make_test_library SHOT_FOLDER

import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { check, english, ipc, require, runOnFreshLibrary, waitFor, workFolder } from "./testhost_support.mjs";

const [hostProgram, maker, shotFolder] = process.argv.slice(2);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-maint-rows-e2e-");
const DUPLICATE_GROUPS = 150;
const PER_GROUP = 300;

// The moved targets a checker could have been sent to, and what each must look like.
const HOSTILE_TARGETS = [
  ["a javascript: address", "javascript:window.__pwned=3"],
  ["markup", 'https://x.test/<img src=x onerror="window.__pwned=4">'],
  ["a bidi override", "https://\u202Eevil.test/gnp.exe"],
  ["10,000 characters", `https://long.test/${"a".repeat(10_000)}`],
  ["a data: address", "data:text/html,<script>window.__pwned=5</script>"],
];

execFileSync(maker, [path.join(work, "library"), String(PER_GROUP * 3 + 10), "--hostile", "--duplicate-groups", String(DUPLICATE_GROUPS)], { stdio: "ignore" });
const Database = require("better-sqlite3");
{
  const db = new Database(path.join(work, "library", "noraltac.db"));
  const live = db.prepare("SELECT id, url, domain FROM bookmarks WHERE deleted_at IS NULL ORDER BY id").all();
  const hostile = live.filter((b) => b.domain === "hostile.example");
  const plain = live.filter((b) => b.domain !== "hostile.example");
  // Newer checks come first in each group: the hostile rows, then the moves to hostile
  // targets, then the rest.
  const now = Date.now();
  const stamp = (ahead) => new Date(now + ahead * 1000).toISOString();
  const put = db.prepare("INSERT OR REPLACE INTO link_checks (bookmark_id, url, checked_at, outcome, status, reason, target) VALUES (?, ?, ?, ?, ?, ?, ?)");
  db.transaction(() => {
    hostile.forEach((b, i) => put.run(b.id, b.url, stamp(2), ["gone", "moved", "failed"][i % 3], 404, null, i % 3 === 1 ? HOSTILE_TARGETS[0][1] : null));
    plain.slice(0, PER_GROUP * 3).forEach((b, i) => {
      const kind = ["gone", "moved", "failed"][i % 3];
      const hostileTarget = kind === "moved" ? HOSTILE_TARGETS[1 + Math.floor(i / 3)]?.[1] : undefined;
      const target = kind === "moved" ? (hostileTarget ?? `${b.url}/moved`) : null;
      put.run(b.id, b.url, stamp(hostileTarget ? 1 : 0), kind, kind === "gone" ? 404 : kind === "moved" ? 301 : 503, kind === "failed" ? "status" : null, target);
    });
    db.prepare("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('link_check_finished', ?)").run(stamp(2));
  })();
  db.close();
}

await runOnFreshLibrary(hostProgram, work, "clean-up rows", { viewport: { width: 1280, height: 860 }, timeout: 30000, ready: ".nt-library" }, async ({ host, page }) => {
  const shot = (name) => page.screenshot({ path: path.join(shotFolder, `chromium-links-long-${name}.png`) });
  const record = await ipc(host, "get_link_check");
  const total = record.gone.length + record.moved.length + record.failed.length;
  check([record.gone, record.moved, record.failed].every((list) => list.length > 200), `stored results in every group (${record.gone.length}, ${record.moved.length}, ${record.failed.length})`);

  await page.evaluate(() => window.__ntLibrary.app.openLinks());
  const links = page.locator("[data-page=links]");
  await waitFor("three groups of three rows", async () => (await links.locator(".nt-links-row").count()) === 9);
  // ---- Hostile texts, in the groups as they open ------------------------------------------------
  const shown = await page.evaluate(() => ({
    pwned: window.__pwned ?? null,
    links: document.querySelectorAll("[data-page=links] a[href]").length,
    images: document.querySelectorAll("[data-page=links] img[src=x]").length,
    scripts: document.querySelectorAll("[data-page=links] script").length,
    rows: [...document.querySelectorAll("[data-page=links] .nt-links-row")].map((row) => ({
      title: row.querySelector(".nt-links-title").textContent,
      titleTag: row.querySelector(".nt-links-title").tagName,
      url: row.querySelector(".nt-links-url").textContent,
      target: row.querySelector(".nt-links-target")?.textContent ?? null,
      collection: row.querySelector(".nt-dup-collection").textContent,
      height: row.getBoundingClientRect().height,
    })),
  }));
  check(shown.pwned === null && shown.links === 0 && shown.images === 0 && shown.scripts === 0, `nothing of a hostile text runs or becomes an element or a link (${JSON.stringify({ ...shown, rows: shown.rows.length })})`);
  const rowCases = [
    ["a title of markup", (r) => r.title.startsWith('<img src=x onerror="window.__pwned=1">Markup title')],
    ["a title with bidi controls", (r) => r.title.includes("gnp.exe bidi isolate")],
    ["a title of 10,000 characters", (r) => r.title.startsWith("Long <b>title</b>") && r.title.length <= 300 && r.title.endsWith("…")],
    ["a javascript: address", (r) => r.url === "javascript:window.__pwned=3"],
    ["a move to a javascript: address", (r) => r.target === "javascript:window.__pwned=3"],
  ];
  for (const [what, seen] of rowCases) {
    const match = shown.rows.find(seen);
    check(match !== undefined && match.titleTag === "BDI" && match.height < 120, `${what} is drawn as isolated text on one row (${JSON.stringify(match ?? shown.rows.map((r) => r.title.slice(0, 24)))})`);
  }
  check(!shown.rows.some((r) => /[\u202a-\u202e\u2066-\u2069]/.test(r.title + r.url + (r.target ?? "") + r.collection)), "no drawn text keeps a bidi control");
  check(shown.rows.some((r) => r.collection.includes('<img src=x onerror="window.__pwned=4">')), "a collection named with markup reads as text");
  await shot("hostile");

  for (const group of ["gone", "moved", "failed"]) {
    const more = links.locator(`[data-group=${group}]`).getByRole("button", { name: `Show ${record[group].length - 3} more` });
    check((await more.count()) === 1, `the ${group} group offers “Show ${record[group].length - 3} more”`);
    await more.click();
  }

  // What is drawn: the rows in sight, each the record's row of its place.
  const drawn = () =>
    page.evaluate(() =>
      [...document.querySelectorAll("[data-page=links] [data-group]")].map((section) => ({
        group: section.dataset.group,
        rows: [...section.querySelectorAll(".nt-links-slot")].map((slot) => {
          const box = slot.getBoundingClientRect();
          return { index: Number(slot.dataset.index), id: Number(slot.querySelector(".nt-links-row").dataset.id), top: box.top, bottom: box.bottom };
        }),
      })),
    );
  const inOrder = (seen) => {
    const keyed = seen.every(({ group, rows }) => rows.every((row) => record[group][row.index]?.bookmark.id === row.id));
    const apart = seen.every(({ rows }) => [...rows].sort((a, b) => a.top - b.top).every((row, i, all) => i === 0 || row.top >= all[i - 1].bottom - 1));
    if (!keyed || !apart) console.log(`drawn out of order (keyed ${keyed}, apart ${apart}): ${JSON.stringify(seen.map((g) => [g.group, g.rows.map((r) => [r.index, r.id, Math.round(r.top), Math.round(r.bottom)])]))}`.slice(0, 3000));
    return keyed && apart;
  };
  await waitFor("the opened groups drawn", async () => (await drawn()).every((g) => g.rows.length > 3));
  const first = await drawn();
  const count = first.reduce((sum, g) => sum + g.rows.length, 0);
  check(count < 120, `of ${total} results only the rows in sight are drawn (${count})`);
  check(inOrder(first), "each drawn row is the record's row of its place, none overlapping");
  await shot("top");

  // A wheel through every row.
  await page.mouse.move(700, 500);
  let steps = 0;
  let ordered = true;
  const bottom = () => page.evaluate(() => {
    const box = document.querySelector("[data-page=links] .nt-maint-scroll");
    return box.scrollTop + box.clientHeight >= box.scrollHeight - 2;
  });
  while (!(await bottom()) && steps < 400) {
    await page.mouse.wheel(0, 1600);
    steps += 1;
    if (steps % 5 === 0) ordered &&= inOrder(await drawn());
  }
  const lastRowDrawn = (seen) => seen.find((g) => g.group === "failed")?.rows.some((row) => row.id === record.failed.at(-1).bookmark.id);
  await waitFor("the last row drawn", async () => lastRowDrawn(await drawn()), 30000).catch(() => false);
  const last = await drawn();
  check(ordered && inOrder(last), "while the wheel goes through, rows keep their places and keys");
  const failedRows = last.find((g) => g.group === "failed").rows;
  check(failedRows.some((row) => row.id === record.failed.at(-1).bookmark.id), "the last row is reached");
  const goneLeft = last.find((g) => g.group === "gone").rows;
  // (The list keeps its last screenful and the overscan drawn once scrolled past.)
  check(goneLeft.length <= 20 && goneLeft.every((row) => row.bottom < 100), `and of the first group at most a screenful of rows is left drawn, out of sight (${goneLeft.length}, ${JSON.stringify(goneLeft.map((r) => Math.round(r.bottom)).slice(-3))})`);
  await shot("bottom");

  // Every hostile moved target, at the top of the opened moved group.
  await page.evaluate(() => document.querySelector("[data-group=moved]").scrollIntoView());
  const movedTargets = () => page.evaluate(() => [...document.querySelectorAll("[data-group=moved] .nt-links-target")].map((e) => ({ text: e.textContent, tag: e.tagName, height: e.closest(".nt-links-row").getBoundingClientRect().height })));
  const starts = HOSTILE_TARGETS.map(([, target]) => target.replace(/[\u202a-\u202e\u2066-\u2069]/g, " ").slice(0, 30));
  await waitFor("the hostile moved targets drawn", async () => {
    const seen = await movedTargets();
    return starts.every((start) => seen.some((t) => t.text.startsWith(start)));
  }, 30000).catch(() => false);
  const targets = await movedTargets();
  for (const [index, [what]] of HOSTILE_TARGETS.entries()) {
    const match = targets.find((t) => t.text.startsWith(starts[index]));
    check(match !== undefined && match.tag === "BDI" && match.height < 120 && match.text.length <= 300, `a moved target of ${what} is drawn as text, clipped (${JSON.stringify(match?.text.slice(0, 60) ?? targets.map((t) => t.text.slice(0, 20)))})`);
  }
  check((await page.evaluate(() => window.__pwned ?? null)) === null && (await links.locator("a[href]").count()) === 0, "and none of them runs or becomes a link");

  // "Move to Trash" on a row deep in the gone group; the rest close up.
  const reveal = (group, index) =>
    page.evaluate(
      async ([group, index]) => {
        const box = document.querySelector("[data-page=links] .nt-maint-scroll");
        for (let tries = 0; tries < 30; tries++) {
          const slots = [...document.querySelectorAll(`[data-group=${group}] .nt-links-slot`)];
          const hit = slots.find((slot) => Number(slot.dataset.index) === index);
          if (hit) {
            // The page's own scroller only: scrollIntoView would move the window's frame too.
            box.scrollTop += hit.getBoundingClientRect().top - box.getBoundingClientRect().top - box.clientHeight / 2;
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            return Number(hit.querySelector(".nt-links-row").dataset.id);
          }
          const list = document.querySelector(`[data-group=${group}] .nt-links-rows`);
          const near = slots.length > 0 ? Number(slots[0].dataset.index) : 0;
          const height = slots.length > 0 ? slots[0].getBoundingClientRect().height : 60;
          box.scrollTop += slots.length > 0 ? (index - near) * height : list.getBoundingClientRect().top - box.getBoundingClientRect().top;
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        }
        return null;
      },
      [group, index],
    );
  const goneBefore = record.gone.length;
  const victim = await reveal("gone", 150);
  check(victim === record.gone[150].bookmark.id, `the 151st gone row is drawn where it belongs (${victim})`);
  const goneRow = links.locator(`.nt-links-row[data-id="${victim}"]`);
  await goneRow.hover();
  await goneRow.getByRole("button", { name: english.links.trash }).click();
  await waitFor("the trashed row gone", async () => (await goneRow.count()) === 0);
  const after = await ipc(host, "get_link_check");
  await waitFor("the page on the new record", async () => (await links.locator("[data-group=gone] .nt-maint-count").textContent()).includes(String(after.gone.length)));
  check(after.gone.length === goneBefore - 1, "the record lost the trashed row");
  Object.assign(record, after);
  check(inOrder(await drawn()) && (await reveal("gone", 150)) === after.gone[150].bookmark.id, "“Move to Trash” deep in a long group: the rest close up in order");
  await shot("after-trash");


  // ---- Duplicates on 150 groups ----------------------------------------------------------------------
  const groups = await ipc(host, "get_duplicates");
  check(groups.length >= DUPLICATE_GROUPS, `get_duplicates lists the ${DUPLICATE_GROUPS} groups (${groups.length})`);
  await page.evaluate(() => window.__ntLibrary.app.openDuplicates());
  const dupPage = page.locator("[data-page=duplicates]");
  await waitFor("the first cards", async () => (await dupPage.locator(".nt-dup-group").count()) > 0);
  const cards = () =>
    page.evaluate(() =>
      [...document.querySelectorAll("[data-page=duplicates] .nt-dup-slot")].map((slot) => {
        const box = slot.querySelector(".nt-dup-group").getBoundingClientRect();
        return { index: Number(slot.dataset.index), key: slot.querySelector(".nt-dup-group").dataset.group, top: box.top, bottom: box.bottom };
      }),
    );
  const cardsInOrder = (seen) => seen.every((card) => groups[card.index]?.key === card.key) && [...seen].sort((a, b) => a.top - b.top).every((card, i, all) => i === 0 || card.top >= all[i - 1].bottom - 1);
  const firstCards = await cards();
  check(firstCards.length < 40 && cardsInOrder(firstCards), `of ${groups.length} groups only the cards in sight are drawn, in order (${firstCards.length})`);
  await page.screenshot({ path: path.join(shotFolder, "chromium-duplicates-long-top.png") });
  const dupBottom = () => page.evaluate(() => {
    const box = document.querySelector("[data-page=duplicates] .nt-maint-scroll");
    return box.scrollTop + box.clientHeight >= box.scrollHeight - 2;
  });
  let cardsOrdered = true;
  for (let i = 0; i < 300 && !(await dupBottom()); i++) {
    await page.mouse.wheel(0, 1600);
    if (i % 4 === 0) cardsOrdered &&= cardsInOrder(await cards());
  }
  await waitFor("the last group's card drawn", async () => (await cards()).some((card) => card.key === groups.at(-1).key), 30000).catch(() => false);
  const lastCards = await cards();
  check(cardsOrdered && cardsInOrder(lastCards) && lastCards.some((card) => card.key === groups.at(-1).key), "a wheel down the page keeps the cards in order and apart, to the last group");
  await page.screenshot({ path: path.join(shotFolder, "chromium-duplicates-long-bottom.png") });
  const lastGroup = dupPage.locator(`.nt-dup-group[data-group="${groups.at(-1).key}"]`);
  await lastGroup.locator(".nt-dup-head button", { hasText: english.duplicates.merge }).click();
  await waitFor("the last group merged", async () => (await ipc(host, "get_duplicates")).length === groups.length - 1 && (await lastGroup.count()) === 0);
  check(true, "the last group, reached by scrolling, merges");
});
