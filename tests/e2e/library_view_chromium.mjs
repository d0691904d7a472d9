// The library view in Debian's chromium against noraltac-testhost on a generated library:
// scrolled to the end in every look and order it shows every bookmark once, in the order
// get_bookmark_ids answers; the date headings carry the since counts; the page holds only the
// rows on screen plus the overscan; search shows what get_bookmark_ids finds; hostile texts
// stay text and a javascript: address never becomes a link. Screenshots go to SHOT_FOLDER.
//
//   node library_view_chromium.mjs TESTHOST MAKE_TEST_LIBRARY SHOT_FOLDER [ROWS]

import { spawnSync } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import path from "node:path";
import { check, failureCount, launchChromium, startHost as startTestHost, stopChildren, workFolder } from "./testhost_support.mjs";


const [hostProgram, makeLibrary, shotFolder, rowsText = "2000"] = process.argv.slice(2);
const rows = Number(rowsText);
mkdirSync(shotFolder, { recursive: true });
const work = workFolder("nt-library-view-");

const startHost = (dataDir, ...extra) => startTestHost(hostProgram, dataDir, ...extra);

const dataDir = path.join(work, "data");
const made = spawnSync(makeLibrary, [dataDir, String(rows), "--hostile"], { encoding: "utf8" });
if (made.status !== 0) throw new Error(`make_test_library failed: ${made.stderr}`);
const host = await startHost(dataDir);

const browser = await launchChromium();

// Names the step under way, so that a run that stalls says where before CTest ends it
// (NT_WATCHDOG_SECONDS, a little under the test's time-out).
let step = "start";
const watchdog = setTimeout(() => {
  console.error(`stalled at ${step}; the host's last words:\n${host.stderr().slice(-4000)}`);
  stopChildren();
  process.exit(1);
}, Number(process.env.NT_WATCHDOG_SECONDS ?? 540) * 1000);
watchdog.unref();

async function openPage(options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1280, height: 900 },
    extraHTTPHeaders: { Authorization: `Bearer ${host.token}` },
    colorScheme: options.colorScheme ?? "light",
  });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  // A long walk says how far it has come, so that a slow one shows where it slowed.
  page.on("console", (message) => {
    if (message.text().startsWith("walk: ")) console.log(`  ${step}: ${message.text().slice(6)}`);
  });
  page.on("dialog", (dialog) => {
    problems.push(`a dialog opened: ${dialog.message()}`);
    void dialog.dismiss();
  });
  await page.goto(`${host.base}/?token=${host.token}`);
  await page.waitForSelector("[data-loaded]", { timeout: 60000 });
  return { page, context, problems, session: await context.newCDPSession(page) };
}

// Sets look, order and filters through the pane's handle and waits for the first page.
async function show(page, look, sort, filters = {}) {
  await page.evaluate(
    async ([look, sort, filters]) => {
      const { app, data } = window.__ntLibrary;
      app.setView(look);
      app.setSort(sort);
      app.navigate(filters);
      const want = JSON.stringify(app.getSnapshot().filters);
      const deadline = Date.now() + 30000;
      for (;;) {
        const snap = data.getSnapshot();
        // A search waits out the typing pause before it loads.
        if (!snap.loading && snap.loaded && JSON.stringify(snap.query.filters) === want && snap.query.sort === sort) {
          await new Promise((r) => setTimeout(r, 200));
          const again = data.getSnapshot();
          if (!again.loading && again.query === snap.query) break;
        }
        if (Date.now() > deadline) throw new Error("the list did not load");
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    [look, sort, filters],
  );
}

// Run in the page: tells the pane's handle to search and answers a promise of the answer's
// snapshot, settled as the list goes from loading to loaded for that search, so that the
// caller's next steps follow the answer at once.
function searchAnswered(search) {
  const { app, data } = window.__ntLibrary;
  const answered = new Promise((resolve) => {
    let loading = false;
    const stop = data.subscribe(() => {
      const snap = data.getSnapshot();
      if (snap.query.filters.search !== search) return;
      if (snap.loading) loading = true;
      else if (loading && snap.loaded) {
        stop();
        resolve(snap);
      }
    });
  });
  app.changeFilters({ search });
  return answered;
}

// Scrolls from the top to the end, a screen at a time, and records what each position drew.
async function traverse(page) {
  return page.evaluate(async () => {
    const { data } = window.__ntLibrary;
    const scroller = document.querySelector(".nt-library-scroll");
    // A frame, or a second if the page draws none (a hidden page gets no animation frames).
    const frame = () => new Promise((r) => { requestAnimationFrame(() => r()); setTimeout(r, 1000); });
    const view = () => document.querySelector(".nt-library");
    scroller.scrollTop = 0;
    await frame();
    await frame();
    // The row after the last one drawn would start a gap below it (the card looks leave room
    // between rows, and after the last one): nothing is missing once that is past the screen,
    // or past the end of the list.
    const drawnToBottom = () => {
      const area = scroller.getBoundingClientRect();
      const spacer = view().querySelector(".nt-library-spacer").getBoundingClientRect();
      const boxes = [...view().querySelectorAll(".nt-library-spacer > [data-index]")].map((slot) => slot.getBoundingClientRect()).sort((a, b) => a.top - b.top);
      if (boxes.length === 0) return false;
      let gap = Infinity;
      for (let i = 1; i < boxes.length; i++) gap = Math.min(gap, boxes[i].top - boxes[i - 1].bottom);
      gap = Number.isFinite(gap) ? Math.max(0, gap) : 0;
      return Math.max(...boxes.map((box) => box.bottom)) + gap >= Math.min(area.bottom, spacer.bottom) - 2;
    };
    const byPlace = new Map();
    const entries = new Map();
    const conflicts = [];
    let worstExcess = 0;
    let steps = 0;
    const look = view().dataset.look;
    const overscan = look === "list" ? 8 : 2;
    // A view that stops moving for two minutes ends the walk with what it last saw instead of
    // running until the test's time is up; a long walk that keeps moving goes on.
    let deadline = Date.now() + 120000;
    const trail = [];
    const began = performance.now();
    window.__ntWalkTurns = 0;
    for (;;) {
      window.__ntWalkTurns += 1;
      const state = { top: scroller.scrollTop, height: scroller.scrollHeight, client: scroller.clientHeight, attached: scroller.isConnected, loaded: data.getSnapshot().bookmarks.length, hasMore: data.getSnapshot().hasMore, loadingMore: data.getSnapshot().loadingMore };
      const last = trail[trail.length - 1];
      if (last && (state.top !== last.top || state.loaded !== last.loaded)) deadline = Date.now() + 120000;
      trail.push(state);
      if (trail.length > 12) trail.shift();
      if (Date.now() > deadline) return { error: `the walk did not reach the end: ${JSON.stringify(trail)}` };
      const area = scroller.getBoundingClientRect();
      const slots = [...view().querySelectorAll(".nt-library-spacer > [data-index]")];
      let visible = 0;
      for (const slot of slots) {
        const box = slot.getBoundingClientRect();
        if (box.bottom > area.top && box.top < area.bottom) visible += 1;
        const index = Number(slot.dataset.index);
        if (slot.classList.contains("nt-card-row")) {
          const columns = Number(view().dataset.columns);
          [...slot.children].forEach((card, i) => {
            const place = index * columns + i;
            const id = Number(card.dataset.id);
            if (byPlace.has(place) && byPlace.get(place) !== id) conflicts.push([place, byPlace.get(place), id]);
            byPlace.set(place, id);
          });
        } else if (slot.classList.contains("nt-date-heading")) {
          entries.set(index, { group: slot.dataset.group, size: Number(slot.dataset.size) });
        } else {
          const id = Number(slot.querySelector("[data-id]").dataset.id);
          const place = Number(slot.dataset.place);
          if (byPlace.has(place) && byPlace.get(place) !== id) conflicts.push([place, byPlace.get(place), id]);
          byPlace.set(place, id);
          entries.set(index, { id });
        }
      }
      // Everything drawn beyond what is on screen is overscan, on both sides at most.
      worstExcess = Math.max(worstExcess, slots.length - visible - 2 * overscan);
      const snap = data.getSnapshot();
      const atEnd = scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 2;
      if (atEnd && !snap.hasMore && !snap.loadingMore) break;
      if (atEnd) {
        const before = snap.bookmarks.length;
        const pageDeadline = Date.now() + 60000;
        while (data.getSnapshot().bookmarks.length === before && data.getSnapshot().hasMore) {
          if (Date.now() > pageDeadline || data.getSnapshot().loadMoreFailed) return { error: `the next page never came: ${JSON.stringify(trail)}` };
          await new Promise((r) => setTimeout(r, 10));
        }
        await frame();
        continue;
      }
      scroller.scrollTop += scroller.clientHeight;
      steps += 1;
      if (steps % 1000 === 0) console.log(`walk: ${steps} screens, ${snap.bookmarks.length} loaded, ${Math.round(performance.now() - began)} ms`);
      await frame();
      await frame();
      // Rows drawn frames late would be passed over: go on once the drawn rows reach the
      // bottom of the screen.
      for (let i = 0; i < 500 && !drawnToBottom(); i++) await new Promise((r) => setTimeout(r, 20));
    }
    const places = [...byPlace.keys()].sort((a, b) => a - b);
    const ids = places.map((p) => byPlace.get(p));
    const gaps = places.filter((p, i) => p !== i).length;
    const ordered = [...entries.keys()].sort((a, b) => a - b).map((k) => entries.get(k));
    return { ids, gaps, conflicts: conflicts.slice(0, 5), worstExcess, steps, entries: ordered, loaded: data.getSnapshot().bookmarks.length, starts: data.getSnapshot().dateGroups?.starts ?? null };
  });
}

// Chromium under heavy load can stop a page for good in the middle of a walk, with every one of
// its processes idle: the renderer's main thread waits for a compositor commit that never
// completes, or the page gets no more animation frames. Neither is something the page can do.
// A walk is watched from a second protocol session; stopped that way it answers what was seen
// instead of hanging until the test's time is up. A page whose script is busy, or that still
// draws, is not stopped: its walk goes on and its own deadline ends it.
const within = (promise, ms) => Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve("no answer"), ms))]);
let browserSession = null;
async function rendererTime() {
  browserSession ??= await browser.newBrowserCDPSession();
  const { processInfo } = await browserSession.send("SystemInfo.getProcessInfo");
  return processInfo.filter((p) => p.type === "renderer").reduce((sum, p) => sum + p.cpuTime, 0);
}
async function chromiumStopped(session, sinceMove) {
  const probe = (expression) =>
    within(session.send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true }).then((answer) => answer.result.value), 10000);
  const turns = await probe("window.__ntWalkTurns");
  if (turns === "no answer") {
    const before = await rendererTime();
    await new Promise((resolve) => setTimeout(resolve, 5000));
    const busy = (await rendererTime()) - before;
    return busy < 0.5 ? `the page's main thread stopped answering while the renderers used ${busy.toFixed(2)} s of processor time in 5 s` : null;
  }
  if (turns !== sinceMove.turns) {
    sinceMove.turns = turns;
    sinceMove.at = Date.now();
    return null;
  }
  if (Date.now() - sinceMove.at < 60000) return null;
  const frame = await probe("new Promise((resolve) => requestAnimationFrame(() => resolve(document.visibilityState)))");
  return frame === "no answer" ? "the page drew no animation frame in 10 s, its walk still for a minute" : null;
}

async function watchedTraverse({ page, session }) {
  let done = false;
  const walking = traverse(page).finally(() => (done = true));
  walking.catch(() => undefined);
  const watching = (async () => {
    const sinceMove = { turns: undefined, at: Date.now() };
    while (!done) {
      await new Promise((resolve) => setTimeout(resolve, 15000).unref());
      const stopped = done ? null : await chromiumStopped(session, sinceMove).catch(() => null);
      if (stopped && !done) return { chromiumStopped: stopped };
    }
    return walking;
  })();
  return Promise.race([walking, watching]);
}

// Shows a look and walks it. A walk that chromium stops starts again, once, in a page of its
// own; the page in use is `walker.opened`, and the problems of a page left behind are kept.
async function walkLook(walker, look, sort, filters = {}) {
  for (let attempt = 1; ; attempt += 1) {
    await show(walker.opened.page, look, sort, filters);
    const seen = await watchedTraverse(walker.opened);
    if (!seen.chromiumStopped) return seen;
    console.log(`  ${step}: chromium stopped the page (${seen.chromiumStopped})`);
    if (attempt === 2) return { error: `chromium stopped the page twice: ${seen.chromiumStopped}` };
    walker.problems.push(...walker.opened.problems);
    await walker.opened.context.close().catch(() => undefined);
    console.log(`  ${step}: the walk starts again in a new page`);
    walker.opened = await openPage(walker.options);
  }
}

async function ipc(page, command, args) {
  return page.evaluate(
    async ([command, args]) => {
      const answer = await fetch(`/ipc/${command}`, { method: "POST", body: JSON.stringify(args), signal: AbortSignal.timeout(60000) });
      if (!answer.ok) throw new Error(`${command}: ${answer.status} ${await answer.text()}`);
      return answer.json();
    },
    [command, args],
  );
}

const baseQuery = (filters, sort) => ({
  ...(filters.search ? { search: filters.search } : {}),
  only_collection: false,
  only_favorites: false,
  only_inbox: filters.onlyInbox ?? false,
  only_trash: filters.onlyTrash ?? false,
  only_reading: false,
  only_offline: false,
  only_feed: false,
  sort: filters.onlyTrash ? "newest" : sort,
});

function sameList(a, b) {
  if (a.length !== b.length) return `lengths ${a.length} and ${b.length}`;
  const at = a.findIndex((x, i) => x !== b[i]);
  return at < 0 ? null : `first difference at ${at}: ${a[at]} and ${b[at]}`;
}

// Headings in order with the rows under each, against the since counts of the whole result.
function checkHeadings(entries, starts, since, total, what) {
  if (!starts) return check(false, `${what}: the list look has date starts`);
  const sizes = { today: since[0], yesterday: since[1] - since[0], week: since[2] - since[1], earlier: total - since[2] };
  let current = null;
  const counted = {};
  const shown = {};
  for (const entry of entries) {
    if (entry.group) {
      current = entry.group;
      shown[current] = entry.size;
      counted[current] = 0;
    } else if (current) counted[current] += 1;
  }
  const expected = Object.fromEntries(Object.entries(sizes).filter(([, n]) => n > 0));
  const same = (a, b) => JSON.stringify(Object.entries(a).sort()) === JSON.stringify(Object.entries(b).sort());
  check(same(shown, expected) && same(counted, expected), `${what}: headings ${JSON.stringify(shown)} and their rows ${JSON.stringify(counted)} match the since counts ${JSON.stringify(expected)}`);
}

try {
  // ---- Every look and order scrolls through the whole list exactly once -------------------------
  // NT_LIBRARY_PART names one part: a look's walks (grid, dense, list; the Trash goes with
  // list), search (the searches and how their answers draw) or hostile (hostile texts, the
  // menu, live changes). CTest runs each part as a test of its own; without it, all of them.
  const part = process.env.NT_LIBRARY_PART ?? "all";
  const looks = ["grid", "dense", "list"].filter((look) => part === "all" || part === look);
  if (!["all", "grid", "dense", "list", "search", "hostile"].includes(part)) throw new Error(`no part ${part}`);
  if (part !== "hostile") {
    const options = { viewport: { width: 1280, height: 1400 } };
    const walker = { options, opened: await openPage(options), problems: [] };
    for (const look of looks) {
      for (const sort of ["newest", "oldest", "title", "site"]) {
        const started = Date.now();
        step = `${look}/${sort}: walk`;
        const seen = await walkLook(walker, look, sort);
        step = `${look}/${sort}: oracle`;
        const oracle = await ipc(walker.opened.page, "get_bookmark_ids", { query: baseQuery({}, sort) });
        const what = `${look}/${sort}`;
        if (seen.error) {
          check(false, `${what}: ${seen.error}`);
          continue;
        }
        const difference = sameList(seen.ids, oracle);
        check(difference === null && seen.gaps === 0 && seen.conflicts.length === 0 && new Set(seen.ids).size === seen.ids.length, `${what}: ${seen.ids.length} bookmarks once each in the oracle's order (${difference ?? "same"}; gaps ${seen.gaps}; conflicts ${JSON.stringify(seen.conflicts)})`);
        check(seen.worstExcess <= 1, `${what}: only the rows on screen plus overscan are in the page (worst excess ${seen.worstExcess})`);
        if (look === "list" && (sort === "newest" || sort === "oldest")) {
          const counts = await ipc(walker.opened.page, "get_bookmarks", { query: { ...baseQuery({}, sort), limit: 1, since: seen.starts } });
          checkHeadings(seen.entries, seen.starts, counts.since_counts, counts.total, what);
        }
        if (look === "list" && sort === "title") check(!seen.entries.some((e) => e.group), `${what}: no date headings in title order`);
        console.log(`  ${what}: ${seen.steps} screens in ${Date.now() - started} ms`);
      }
    }
    // The Trash has headings whatever the order.
    if (looks.includes("list")) {
      step = "trash: walk";
      const trash = await walkLook(walker, "list", "title", { onlyTrash: true });
      const trashOracle = await ipc(walker.opened.page, "get_bookmark_ids", { query: baseQuery({ onlyTrash: true }, "newest") });
      if (trash.error) check(false, `trash: ${trash.error}`);
      else {
        check(sameList(trash.ids, trashOracle) === null, `trash: ${trash.ids.length} bookmarks in deletion order`);
        const trashCounts = await ipc(walker.opened.page, "get_bookmarks", { query: { ...baseQuery({ onlyTrash: true }, "newest"), limit: 1, since: trash.starts } });
        checkHeadings(trash.entries, trash.starts, trashCounts.since_counts, trashCounts.total, "trash under title order");
      }
    }

    if (part === "all" || part === "search") {
      // ---- Search: short and long words, several scripts ----------------------------------------
      for (const search of ["a", "ap", "Zürich", "東京", "Москва", "αθή", "news guide"]) {
        step = `search "${search}": walk`;
        const seen = await walkLook(walker, "list", "newest", { search });
        const oracle = await ipc(walker.opened.page, "get_bookmark_ids", { query: baseQuery({ search }, "newest") });
        check(!seen.error && sameList(seen.ids, oracle) === null, `search "${search}": ${seen.ids?.length} shown, ${oracle.length} found (${seen.error ?? sameList(seen.ids, oracle) ?? "same"})`);
      }

      // ---- A search's answer draws what is on screen first -------------------------------------------
      // Its first frame holds the rows on screen only, in the card elements drawn before (filled
      // with the new bookmarks, every text and label theirs); the overscan rows follow two
      // frames later. Hover strips and save-offline pictures are made only for a card pointed
      // at or focused.
      step = "search: drawing";
      const { page } = walker.opened;
      await show(page, "dense", "newest");
      await page.evaluate(`window.__searchAnswered = ${searchAnswered}`);
      const drawing = await page.evaluate(async () => {
        const { data } = window.__ntLibrary;
        const scroller = document.querySelector(".nt-library-scroll");
        for (const card of document.querySelectorAll(".nt-card")) card.__drawnBefore = true;
        const byId = () => new Map(data.getSnapshot().bookmarks.map((b) => [String(b.id), b]));
        const state = () => {
          const bookmarks = byId();
          const cards = [...document.querySelectorAll(".nt-card")];
          // A card shows its own bookmark: its label, title, domain and link are that bookmark's.
          const wrong = cards.filter((card) => {
            const b = bookmarks.get(card.dataset.id);
            const title = b && (b.title.trim() || b.url);
            const link = card.querySelector(".nt-title-link");
            const menu = card.querySelector(".nt-card-menu");
            return (
              !b ||
              card.getAttribute("aria-label") !== title ||
              card.querySelector(".nt-card-title").textContent !== title ||
              card.querySelector(".nt-card-meta .nt-domain").textContent !== b.domain ||
              (link !== null && link.href !== new URL(b.url).href) ||
              (menu !== null && !menu.getAttribute("aria-label").includes(title))
            );
          }).map((card) => card.dataset.id);
          const area = scroller.getBoundingClientRect();
          const rows = [...document.querySelectorAll(".nt-card-row")];
          const shown = rows.filter((row) => {
            const box = row.getBoundingClientRect();
            return box.bottom > area.top && box.top < area.bottom;
          });
          return {
            rows: rows.length,
            shown: shown.length,
            cards: cards.length,
            kept: cards.filter((card) => card.__drawnBefore).length,
            wrong,
            strips: document.querySelectorAll(".nt-card .nt-card-strip").length,
            buttons: document.querySelectorAll(".nt-card .nt-offline-btn").length,
            pictures: document.querySelectorAll(".nt-card .nt-offline-btn svg").length,
            first: document.querySelector(".nt-card")?.dataset.id ?? null,
          };
        };
        const firstId = String((await window.__searchAnswered("news")).bookmarks[0]?.id ?? "");
        // The page draws the new snapshot in a microtask queued before this one.
        const first = state();
        for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(() => r()));
        await new Promise((r) => setTimeout(r, 100));
        return { firstId, first, later: state() };
      });
      const { first, later } = drawing;
      check(first.first === drawing.firstId && first.cards > 0, `a search's first frame holds its results (${first.first}, ${drawing.firstId}, ${first.cards} cards)`);
      check(first.rows <= first.shown + 1 && first.kept === first.cards && first.wrong.length === 0, `a search's first frame holds the rows on screen only, in the cards drawn before, each showing its own bookmark (${JSON.stringify(first)})`);
      check(later.rows > first.rows && later.strips <= 1 && later.pictures <= later.strips && later.wrong.length === 0, `two frames later the overscan rows are there, and no strip but for a card pointed at (${JSON.stringify(later)})`);
      // Pointed at, a fresh card shows its strip, blurred behind its buttons.
      await page.hover(`.nt-card[data-id="${drawing.firstId}"] .nt-card-title`);
      // The strip fades in over 0.12 s, which a busy machine can stretch well past that.
      await page
        .waitForFunction((id) => {
          const strip = document.querySelector(`.nt-card[data-id="${id}"] .nt-card-strip`);
          return strip !== null && getComputedStyle(strip).opacity === "1";
        }, drawing.firstId, { timeout: 10000 })
        .catch(() => undefined);
      const strip = await page.evaluate((id) => {
        const card = document.querySelector(`.nt-card[data-id="${id}"]`);
        const button = card?.querySelector(".nt-card-strip .nt-iconbtn");
        return button ? { opacity: getComputedStyle(card.querySelector(".nt-card-strip")).opacity, blur: getComputedStyle(button).backdropFilter } : null;
      }, drawing.firstId);
      check(strip?.opacity === "1" && /blur/.test(strip?.blur ?? ""), `a pointed-at card shows its strip (${JSON.stringify(strip)})`);
      // A focused card is never handed to another bookmark by the next list.
      const focused = await page.evaluate(async () => {
        const card = document.querySelector(".nt-card");
        card.focus();
        const before = card.dataset.id;
        await window.__searchAnswered("guide");
        for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(() => r()));
        const now = document.activeElement;
        return { before, after: now?.classList.contains("nt-card") ? now.dataset.id : null, same: now === card };
      });
      check(!focused.same || focused.after === focused.before, `a focused card keeps its bookmark or goes (${JSON.stringify(focused)})`);
    }
    const problems = [...walker.problems, ...walker.opened.problems];
    check(problems.length === 0, `no page errors (${problems})`);
    await walker.opened.context.close();
  }

  if (part === "all" || part === "hostile") {
    // ---- Hostile texts, and screenshots of each look in light and dark ----------------------------
    for (const colorScheme of ["light", "dark"]) {
      const { page, context, problems } = await openPage({ colorScheme });
      for (const look of ["grid", "dense", "list"]) {
        await show(page, look, "newest");
        // The hostile rows are drawn (for the list, with their collection and tag) before the
        // shot and the checks; the checks below say what is missing when they never are.
        await page
          .waitForFunction(
            (look) => {
              const texts = (selector) => [...document.querySelectorAll(selector)].map((el) => el.textContent);
              const title = texts(".nt-card-title, .nt-row-title").some((t) => t.startsWith("<img src=x"));
              if (look !== "list") return title;
              return title && texts(".nt-row-collection-name").some((t) => t.startsWith("<img")) && texts(".nt-tag").some((t) => t.includes("<b>"));
            },
            look,
            { timeout: 20000, polling: 50 },
          )
          .catch(() => {});
        await page.screenshot({ path: path.join(shotFolder, `library-${look}-${colorScheme}.png`) });
        const report = await page.evaluate(() => {
          const byTitle = (prefix) => [...document.querySelectorAll("[data-id]")].find((el) => el.getAttribute("aria-label")?.startsWith(prefix));
          const markup = byTitle("<img src=x");
          const script = byTitle("Imported script address");
          const long = byTitle("Long <b>title</b>");
          const bidi = byTitle("\u202Egnp.exe");
          const title = (el) => el?.querySelector(".nt-card-title, .nt-row-title");
          return {
            pwned: window.__pwned ?? null,
            scriptHrefs: [...document.querySelectorAll("a[href]")].filter((a) => !/^https?:/i.test(a.getAttribute("href"))).map((a) => a.getAttribute("href")),
            injectedImages: [...document.querySelectorAll('#root img[src="x"], #root script, #root b, #root i, #root u')].map((el) => el.outerHTML.slice(0, 80)),
            markupText: title(markup)?.textContent ?? null,
            scriptLinks: script ? script.querySelectorAll("a").length : null,
            longHeight: long ? Math.round(long.getBoundingClientRect().height) : null,
            bidiDir: title(bidi)?.getAttribute("dir") ?? null,
            bidiText: title(bidi)?.textContent ?? null,
            collectionText: [...document.querySelectorAll(".nt-row-collection-name")].map((el) => el.textContent).find((t) => t.startsWith("<img")) ?? null,
            tagText: [...document.querySelectorAll(".nt-tag")].map((el) => el.textContent).find((t) => t.includes("<b>")) ?? null,
          };
        });
        const what = `${look}/${colorScheme}`;
        check(report.pwned === null && report.injectedImages.length === 0, `${what}: no markup of a title, note, tag or name ran or became elements (${report.pwned}, ${JSON.stringify(report.injectedImages)})`);
        check(report.scriptHrefs.length === 0 && report.scriptLinks === 0, `${what}: the javascript: address is no link (${JSON.stringify(report.scriptHrefs)}, ${report.scriptLinks})`);
        check(report.markupText?.startsWith('<img src=x onerror="window.__pwned=1">'), `${what}: a markup title shows as its text (${report.markupText?.slice(0, 40)})`);
        check(report.bidiDir === "auto" && report.bidiText?.startsWith("\u202Egnp.exe"), `${what}: a bidi title keeps its controls inside an isolated auto-direction title`);
        const expectedHeight = look === "list" ? [60, 60] : [150, 400];
        check(report.longHeight !== null && report.longHeight >= expectedHeight[0] && report.longHeight <= expectedHeight[1], `${what}: a 10,000-character title keeps the card or row at its size (${report.longHeight})`);
        if (look === "list") check(report.collectionText !== null && report.tagText !== null, `${what}: a markup collection name and tag show as text`);
      }
      check(problems.length === 0, `${colorScheme}: no page errors (${problems})`);
      await context.close();
    }
    // ---- Menu and rubber band ----------------------------------------------------------------------
    {
      const { page, context, problems } = await openPage();
      await show(page, "dense", "newest");
      const cards = await page.$$(".nt-card");
      const target = cards[8];
      const id = Number(await target.getAttribute("data-id"));
      const box = await target.boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + 40, { button: "right" });
      await page.waitForSelector("[role=menu]");
      await page.screenshot({ path: path.join(shotFolder, "library-menu.png") });
      const focused = await page.evaluate(() => document.activeElement?.getAttribute("role"));
      check(focused === "menuitem", `the bookmark menu opens at the pointer with its first item focused (${focused})`);
      const before = await page.evaluate((id) => window.__ntLibrary.data.getSnapshot().bookmarks.find((b) => b.id === id).is_favorite, id);
      await page.keyboard.press("f");
      await page.waitForFunction(([id, before]) => window.__ntLibrary.data.getSnapshot().bookmarks.find((b) => b.id === id).is_favorite !== before, [id, before], { timeout: 15000 }).catch(() => undefined);
      const after = await page.evaluate((id) => ({ fav: window.__ntLibrary.data.getSnapshot().bookmarks.find((b) => b.id === id).is_favorite, menu: document.querySelectorAll("[role=menu]").length }), id);
      check(after.fav === !before && after.menu === 0, `F in the menu toggles the favourite and closes the menu (${JSON.stringify(after)})`);

      // A band from inside the first card to the middle of the second row's third card.
      const first = await cards[0].boundingBox();
      const third = await cards[8].boundingBox();
      await page.mouse.move(first.x + 20, first.y + 20);
      await page.mouse.down();
      await page.mouse.move(first.x + 60, first.y + 60, { steps: 3 });
      await page.mouse.move(third.x + 30, third.y + 30, { steps: 6 });
      await page.waitForTimeout(100);
      await page.screenshot({ path: path.join(shotFolder, "library-band.png") });
      await page.mouse.up();
      const selected = await page.evaluate(() => [...window.__ntLibrary.selection.ids]);
      const expected = await page.evaluate(([x1, y1, x2, y2]) => {
        return [...document.querySelectorAll(".nt-card")].filter((card) => {
          const r = card.getBoundingClientRect();
          return r.right >= x1 && r.left <= x2 && r.bottom >= y1 && r.top <= y2;
        }).map((card) => Number(card.dataset.id));
      }, [first.x + 20, first.y + 20, third.x + 30, third.y + 30]);
      check(selected.length > 1 && JSON.stringify([...selected].sort()) === JSON.stringify([...expected].sort()), `the band selects the cards it touches (${selected} and ${expected})`);
      // A click on empty space clears the selection.
      const area = await page.$eval(".nt-library-scroll", (el) => { const r = el.getBoundingClientRect(); return { x: r.left + 6, y: r.top + 6 }; });
      await page.mouse.click(area.x, area.y);
      check((await page.evaluate(() => window.__ntLibrary.selection.ids.size)) === 0, "a click on empty space clears the selection");

      check(problems.length === 0, `interactions: no page errors (${problems})`);
      await context.close();
    }

    // ---- Live changes from a second client converge to what get_bookmarks answers ----------------
    {
      const { page, context, problems } = await openPage();
      await show(page, "list", "newest");
      const other = async (command, args) => {
        const answer = await fetch(`${host.base}/ipc/${command}`, { method: "POST", headers: { Authorization: `Bearer ${host.token}` }, body: JSON.stringify(args) });
        if (!answer.ok) throw new Error(`${command}: ${answer.status} ${await answer.text()}`);
        return answer.json();
      };
      const keep = { action: "keep" };
      const first = await page.evaluate(() => window.__ntLibrary.data.getSnapshot().bookmarks.slice(0, 6).map((b) => b.id));
      const added = [];
      for (let i = 0; i < 4; i++) added.push((await other("add_bookmark", { url: `https://live.example/${i}`, title: `Live ${i}`, collectionId: null, tags: [] })).bookmark.id);
      await other("update_bookmark", { id: first[0], patch: { title: "Renamed by another client", collection: keep } });
      await other("update_bookmark", { id: added[1], patch: { title: "Renamed right after adding", collection: keep } });
      await other("trash_bookmark", { id: first[1] });
      await other("trash_bookmark", { id: added[2] });
      await other("delete_forever", { id: added[2] });
      const collection = await other("create_collection", { name: "Live collection", parent: null });
      await other("update_bookmark", { id: first[2], patch: { collection: { action: "set", id: collection.id } } });
      // Settled: the loaded part equals the first page the native side answers now. The events
      // take their time on a loaded machine, so the test looks again until it does or 15 s pass.
      const truth = await other("get_bookmarks", { query: { ...baseQuery({}, "newest"), limit: 300 } });
      const shownNow = () => page.evaluate(() => {
        const snap = window.__ntLibrary.data.getSnapshot();
        return { ids: snap.bookmarks.map((b) => `${b.id}:${b.title}:${b.collection_id}`), total: snap.total, collections: snap.collections.map((c) => c.name) };
      });
      const expectedFor = (shown) => truth.items.slice(0, shown.ids.length).map((b) => `${b.id}:${b.title}:${b.collection_id}`);
      let shown = await shownNow();
      for (const deadline = Date.now() + 15000; Date.now() < deadline; shown = await shownNow()) {
        if (sameList(shown.ids, expectedFor(shown)) === null && shown.total === truth.total && shown.collections.includes("Live collection")) break;
        await page.waitForTimeout(100);
      }
      const expected = expectedFor(shown);
      check(sameList(shown.ids, expected) === null, `live changes: the loaded list converges to get_bookmarks (${sameList(shown.ids, expected) ?? "same"})`);
      check(shown.total === truth.total, `live changes: the total follows (${shown.total} and ${truth.total})`);
      check(shown.collections.includes("Live collection"), "live changes: a new collection reaches the catalog");

      // Scrolled down, a new bookmark waits behind the "new bookmarks" chip.
      await page.evaluate(() => (document.querySelector(".nt-library-scroll").scrollTop = 600));
      // The view reports its scroll position on its scroll event; on a busy machine that can
      // come after the next change event unless the test waits for it.
      await page.waitForFunction(() => window.__ntLibrary.data.scrollTop >= 600, null, { timeout: 10000 }).catch(() => undefined);
      const late = (await other("add_bookmark", { url: "https://live.example/late", title: "Late arrival", collectionId: null, tags: [] })).bookmark.id;
      await page.waitForSelector(".nt-chip-new", { timeout: 15000 }).catch(() => undefined);
      const held = await page.evaluate((late) => ({ pending: window.__ntLibrary.data.getSnapshot().pendingCount, inList: window.__ntLibrary.data.getSnapshot().bookmarks.some((b) => b.id === late) }), late);
      check(held.pending === 1 && !held.inList, `a bookmark added while scrolled down is held back (${JSON.stringify(held)})`);
      await page.screenshot({ path: path.join(shotFolder, "library-new-bookmarks-chip.png") });
      await page.click(".nt-chip-new");
      await page
        .waitForFunction(() => document.querySelector(".nt-library-scroll").scrollTop === 0 && window.__ntLibrary.data.getSnapshot().bookmarks[0]?.title === "Late arrival", null, { timeout: 10000 })
        .catch(() => undefined);
      const revealed = await page.evaluate(() => ({ top: document.querySelector(".nt-library-scroll").scrollTop, first: window.__ntLibrary.data.getSnapshot().bookmarks[0]?.title }));
      check(revealed.top === 0 && revealed.first === "Late arrival", `the chip scrolls to the top and shows it (${JSON.stringify(revealed)})`);
      check(problems.length === 0, `live: no page errors (${problems})`);
      await context.close();
    }
  }

} finally {
  if (failureCount() > 0) console.error(`the host's last words:\n${host.stderr().slice(-4000)}`);
  await browser.close();
  stopChildren();
  rmSync(work, { recursive: true, force: true });
}

if (failureCount() > 0) {
  console.error(`${failureCount()} checks failed`);
  process.exit(1);
}
console.log("all checks passed");
