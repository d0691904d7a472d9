// The library view in the real window, through WebKitWebDriver, on a generated library: two
// looks and orders scrolled from top to end show every bookmark once, in the order
// get_bookmark_ids answers, with no more in the page than the rows on screen and the overscan;
// a file dropped on the window opens the import dialog; the first triage card draws its text
// over its picture; the Feeds mode shows its places and "Follow a site" the follow form.
// Screenshots go to SHOT_FOLDER.
//
//   node window_library_webdriver.mjs /path/to/noraltac WORK_FOLDER SHOT_FOLDER
// Runs inside a virtual screen and a session bus of its own (see window_library_webdriver.sh);
// the library is already in WORK_FOLDER/data.

import { mkdirSync } from "node:fs";
import path from "node:path";
import { By, callBridge, check, exitWithTally, failedWith, openWindow, saveShot, sleep, startWebDriver, until, windowEnvironment } from "./webdriver_support.mjs";

const [programArg, work, shotFolder] = process.argv.slice(2);
const program = path.resolve(programArg);
mkdirSync(shotFolder, { recursive: true });
const env = windowEnvironment(work);

// Sets the look and order through the pane's handle, waits for the first page, then walks a
// screen at a time to the end and answers the ids by place and the worst excess over the
// overscan.
const walk = `
  const [look, sort, reply] = arguments;
  // Answered as JSON text, so that nothing in it can trip the driver's own parsing.
  const done = (value) => reply(JSON.stringify(value));
  (async () => {
    const { app, data } = window.__ntLibrary;
    app.setView(look);
    app.setSort(sort);
    app.navigate({});
    const settle = async () => {
      for (let i = 0; i < 3000; i++) {
        const snap = data.getSnapshot();
        if (!snap.loading && snap.loaded && snap.query.sort === sort) return;
        await new Promise((r) => setTimeout(r, 20));
      }
      throw new Error("the list did not load");
    };
    await settle();
    const frame = () => new Promise((r) => { requestAnimationFrame(() => r()); setTimeout(r, 1000); });
    const scroller = document.querySelector(".nt-library-scroll");
    const view = () => document.querySelector(".nt-library");
    scroller.scrollTop = 0;
    await frame();
    await frame();
    const drawnToBottom = () => {
      const area = scroller.getBoundingClientRect();
      const spacer = view().querySelector(".nt-library-spacer").getBoundingClientRect();
      const bottoms = [...view().querySelectorAll(".nt-library-spacer > [data-index]")].map((slot) => slot.getBoundingClientRect().bottom);
      return bottoms.length > 0 && Math.max(...bottoms) >= Math.min(area.bottom, spacer.bottom) - 2;
    };
    // Until the drawn rows reach the bottom of the screen, for up to 30 seconds.
    const drawn = async () => {
      for (const end = Date.now() + 30000; !drawnToBottom() && Date.now() < end; ) await new Promise((r) => setTimeout(r, 20));
    };
    await drawn();
    const byPlace = new Map();
    let worst = 0;
    const overscan = view().dataset.look === "list" ? 8 : 2;
    // The walk may take as long as it keeps moving; two minutes without a new row seen ends it.
    let deadline = Date.now() + 120000;
    let seenBefore = -1;
    for (;;) {
      if (byPlace.size > seenBefore) {
        seenBefore = byPlace.size;
        deadline = Date.now() + 120000;
      }
      if (Date.now() > deadline) return done({ error: "the walk did not reach the end" });
      const area = scroller.getBoundingClientRect();
      const slots = [...view().querySelectorAll(".nt-library-spacer > [data-index]")];
      let visible = 0;
      for (const slot of slots) {
        const box = slot.getBoundingClientRect();
        if (box.bottom > area.top && box.top < area.bottom) visible += 1;
        const index = Number(slot.dataset.index);
        if (slot.classList.contains("nt-card-row")) {
          const columns = Number(view().dataset.columns);
          [...slot.children].forEach((card, i) => byPlace.set(index * columns + i, Number(card.dataset.id)));
        } else if (!slot.classList.contains("nt-date-heading")) {
          byPlace.set(Number(slot.dataset.place), Number(slot.querySelector("[data-id]").dataset.id));
        }
      }
      worst = Math.max(worst, slots.length - visible - 2 * overscan);
      const snap = data.getSnapshot();
      const atEnd = scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 2;
      if (atEnd && !snap.hasMore && !snap.loadingMore) break;
      if (atEnd) {
        const before = snap.bookmarks.length;
        while (data.getSnapshot().bookmarks.length === before && data.getSnapshot().hasMore) {
          if (Date.now() > deadline || data.getSnapshot().loadMoreFailed) return done({ error: "the next page never came" });
          await new Promise((r) => setTimeout(r, 10));
        }
        await frame();
        continue;
      }
      scroller.scrollTop += scroller.clientHeight;
      await frame();
      await frame();
      // A loaded machine may draw the new rows frames late, and rows it has not drawn yet
      // would be passed over: measure once the drawn rows reach the bottom of the screen.
      await drawn();
      await frame();
    }
    const places = [...byPlace.keys()].sort((a, b) => a - b);
    done({ ids: places.map((p) => byPlace.get(p)), gaps: places.filter((p, i) => p !== i).length, worst });
  })().catch((error) => done({ error: String(error) }));
`;

const query = (sort) => ({ only_collection: false, only_favorites: false, only_inbox: false, only_trash: false, only_reading: false, only_offline: false, only_feed: false, sort });

const webdriver = await startWebDriver(env);
let driver;
try {
  driver = await openWindow(webdriver, program);
  await driver.wait(until.elementLocated(By.css("[data-loaded]")), 60000);
  // The walk ends itself when it stops moving; this bound only catches a script that hangs.
  await driver.manage().setTimeouts({ script: 1500000 });
  for (const [look, sort] of [["grid", "newest"], ["list", "title"]]) {
    const started = Date.now();
    const seen = JSON.parse(await driver.executeAsyncScript(walk, look, sort));
    const oracle = (await callBridge(driver, "get_bookmark_ids", { query: query(sort) })).ok ?? [];
    if (seen.error) {
      check(false, `${look}/${sort}: ${seen.error}`);
      continue;
    }
    const first = seen.ids.findIndex((id, i) => id !== oracle[i]);
    check(seen.ids.length === oracle.length && first < 0 && seen.gaps === 0, `${look}/${sort}: ${seen.ids.length} bookmarks once each in the oracle's order (${oracle.length} answered; first difference at ${first})`);
    check(seen.worst <= 1, `${look}/${sort}: only the rows on screen plus overscan are in the page (worst excess ${seen.worst})`);
    console.log(`  ${look}/${sort}: walked in ${Date.now() - started} ms`);
    await saveShot(driver, path.join(shotFolder, `webkit-library-${look}.png`));
  }

  // A file dropped on the window goes through the intake into the import dialog.
  const dropped = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const html = '<!DOCTYPE NETSCAPE-Bookmark-file-1>\\n<DL><p><DT><A HREF="https://webkit.example/" ADD_DATE="1700000000">W</A></DL>';
    const transfer = new DataTransfer();
    transfer.items.add(new File([html], "webkit.html", { type: "text/html" }));
    const target = document.querySelector(".nt-library");
    const box = target.getBoundingClientRect();
    const at = { clientX: box.left + box.width / 2, clientY: box.top + box.height / 2, bubbles: true, cancelable: true, dataTransfer: transfer };
    target.dispatchEvent(new DragEvent("dragenter", at));
    // A held drag goes on sending dragover, as a real one does, until the veil is drawn (on
    // a busy machine that can take more than the two frames it takes alone).
    let over;
    const veilSaid = () => document.querySelector("[data-drop-veil]")?.textContent ?? "";
    const veilBy = Date.now() + 20000;
    const hold = () => {
      over = new DragEvent("dragover", at);
      target.dispatchEvent(over);
      requestAnimationFrame(() => requestAnimationFrame(() => (veilSaid().includes("Drop to import the bookmarks") || Date.now() > veilBy ? dropNow() : setTimeout(hold, 50))));
    };
    const dropNow = () => {
      const veil = veilSaid();
      target.dispatchEvent(new DragEvent("drop", at));
      const deadline = Date.now() + 30000;
      const wait = () => {
        const dialog = document.querySelector("dialog[open]");
        if (dialog || Date.now() > deadline) return done({ veil, accepted: over.defaultPrevented, dialog: dialog?.textContent ?? null });
        setTimeout(wait, 50);
      };
      wait();
    };
    hold();
  `);
  check(dropped.accepted && dropped.veil.includes("Drop to import the bookmarks"), `WebKit: the window takes a held export and the veil says so (saw ${JSON.stringify(dropped.veil)})`);
  check((dropped.dialog ?? "").includes("webkit.html"), `WebKit: the dropped export opens the import dialog (saw ${JSON.stringify((dropped.dialog ?? "").slice(0, 120))})`);
  await sleep(400);
  await saveShot(driver, path.join(shotFolder, "webkit-import-dialog.png"));

  // Inbox triage: the first card shows its title and address over its picture.
  const triage = JSON.parse(
    await driver.executeAsyncScript(`
    const done = (value) => arguments[arguments.length - 1](JSON.stringify(value));
    const { app } = window.__ntLibrary;
    app.setSurface(null);
    app.openInbox();
    app.openTriage(1);
    // The card comes in moving: its title is looked at until it is on top where it is drawn.
    const deadline = Date.now() + 30000;
    const wait = () => {
      const card = document.querySelector(".nt-triage-card:not(.nt-triage-leaving)");
      const title = card?.querySelector(".nt-triage-title");
      if (!title) {
        if (Date.now() > deadline) return done({ error: "no triage card" });
        return setTimeout(wait, 100);
      }
      const box = title.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + Math.min(20, box.width / 2), box.top + box.height / 2);
      const onTop = Boolean(hit && title.contains(hit));
      if (!onTop && Date.now() <= deadline) return setTimeout(wait, 100);
      done({ title: title.textContent, onTop });
    };
    wait();
  `),
  );
  check(!triage.error && triage.title && triage.onTop, `WebKit: the first triage card draws its title on top of its picture (saw ${JSON.stringify(triage)})`);
  await saveShot(driver, path.join(shotFolder, "webkit-triage.png"));

  // The Feeds mode of the sidebar and the follow form.
  const feeds = JSON.parse(
    await driver.executeAsyncScript(`
    const done = (value) => arguments[arguments.length - 1](JSON.stringify(value));
    const { app } = window.__ntLibrary;
    app.finishTriage();
    app.switchMode("feeds");
    // Each answer is waited for until it shows, for up to 30 seconds.
    const when = (probe, then, deadline = Date.now() + 30000) => {
      const value = probe();
      if (value !== null || Date.now() > deadline) return then(value);
      setTimeout(() => when(probe, then, deadline), 100);
    };
    const placeNames = () => [...document.querySelectorAll("[data-feed-place] .nt-place-name")].map((e) => e.textContent);
    when(
      () => (placeNames().length >= 3 && document.querySelector(".nt-sidebar-new") ? placeNames() : null),
      (seen) => {
        const places = seen ?? placeNames();
        document.querySelector(".nt-sidebar-new")?.click();
        when(() => document.querySelector("dialog[open] input[type=url]")?.getAttribute("placeholder") ?? null, (follow) => done({ places, follow }));
      },
    );
  `),
  );
  check(JSON.stringify(feeds.places) === JSON.stringify(["All", "Today", "Saved from feeds"]), `WebKit: the Feeds mode lists its places (saw ${JSON.stringify(feeds.places)})`);
  check(feeds.follow === "Paste a site’s address", `WebKit: "Follow a site" opens the follow form (saw ${JSON.stringify(feeds.follow)})`);
  await saveShot(driver, path.join(shotFolder, "webkit-follow-form.png"));
} catch (error) {
  failedWith(error);
} finally {
  if (driver) await driver.quit().catch(() => {});
  webdriver.process.kill();
}
exitWithTally();
