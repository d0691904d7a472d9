// The reader in Debian's chromium through noraltac-testhost, against the reader tests' sites in
// the network namespace of tests/e2e/site_namespace.sh, in one run:
// - the 1 MB article with 200 pictures, from the click on its card to the article drawn in
//   quick look, beside the extractor and the sanitiser alone on the same HTML in the same page
//   plus the bare fetch_reader_page round trip (target: at most 1.3 times that);
// - J in reading mode to an article already read ahead: p95 to drawn, beside drawing the same
//   sanitised HTML alone in a frame of the same look;
// - an offline copy of 8 MB with 40 pictures inlined, from the click to drawn, beside the bare
//   get_offline_copy round trip plus sanitising its HTML;
// - scrolling the 1 MB article in reading mode: frame time p95 with the progress tracker on,
//   beside the same scroll with it off.
//
//   site_namespace.sh node bench/reader_page.mjs TESTHOST [RUNS]

import { mkdirSync } from "node:fs";
import path from "node:path";
import { chromiumFlags, ipc, require, startHost, waitFor, workFolder } from "../tests/e2e/testhost_support.mjs";
import { noisePng, startSites } from "../tests/e2e/reader_sites.mjs";
import { ms, quantile, recordFrames, takeFrames } from "./page_frames.mjs";

const [hostProgram, runsText = "7"] = process.argv.slice(2);
const runs = Number(runsText);
const work = workFolder("nt-bench-reader-");
const sites = await startSites(process.env.NT_SITE_WORK ?? work);
const { chromium } = require("playwright-core");
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: [...chromiumFlags, "--ignore-certificate-errors"] });
const dataDir = path.join(work, "library");
mkdirSync(dataDir, { recursive: true });
const host = await startHost(hostProgram, dataDir);
const median = (values) => quantile(values, 0.5);
const BIG = "http://big.test/article";

async function add(url, title) {
  const record = await ipc(host, "add_bookmark", { url, title, collectionId: null, tags: [] });
  return record.bookmark?.id ?? record.id;
}

// The host opens its library after it starts listening.
await waitFor("the library to open", () => ipc(host, "get_counts").then(() => true, () => false), 60000);

// The articles J walks, each its own address of the big article, in Reading.
const queued = [];
for (let i = 0; i < 16; i++) queued.push(await add(`${BIG}?queue=${i}`, `Queued article ${i}`));
await ipc(host, "bulk_update", { ids: queued, change: { action: "reading", reading: true } });
const big = await add(BIG, "Big article");

// The offline copy: 40 pictures of about 150 kB each inlined, with text between them.
const words = "mountain lake winter quiet shore frozen morning light trail valley stone cabin river pine snow path".split(" ");
const text = (seed) => Array.from({ length: 120 }, (_, i) => words[(i * 7 + seed) % words.length]).join(" ");
const inlined = Array.from({ length: 40 }, (_, i) => `<p>${text(i)}.</p><figure><img src="data:image/png;base64,${noisePng(150_000, i + 1).toString("base64")}" alt="" width="224" height="224"></figure>`).join("\n");
const offline = await add("http://read.test/offline-copy", "Offline copy");
await ipc(host, "save_offline_copy", {
  bookmarkId: offline,
  article: { url: "http://read.test/offline-copy", title: "Alpine notes kept offline", author: null, site: null, published: null, description: null, language: "en", html: inlined, words: 40 * 121 },
});

const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, extraHTTPHeaders: { Authorization: `Bearer ${host.token}` } });
// The progress tracker hears the article's scrolls through a bare EventTarget of the reader
// frame (the only one of its kind with "scroll" listeners); the bench can stop those listeners
// to scroll the same article with the tracker off.
await context.addInitScript(() => {
  const add = EventTarget.prototype.addEventListener;
  const remove = EventTarget.prototype.removeEventListener;
  const gates = new WeakMap();
  EventTarget.prototype.addEventListener = function (type, listener, options) {
    if (this.constructor === EventTarget && type === "scroll" && typeof listener === "function") {
      const gate = function (event) {
        if (!window.__ntTrackerOff) listener.call(this, event);
      };
      gates.set(listener, gate);
      return add.call(this, type, gate, options);
    }
    return add.call(this, type, listener, options);
  };
  EventTarget.prototype.removeEventListener = function (type, listener, options) {
    return remove.call(this, type, gates.get(listener) ?? listener, options);
  };
});
const page = await context.newPage();
page.setDefaultTimeout(120000);
const problems = [];
page.on("pageerror", (error) => problems.push(error.message));
await page.goto(`${host.base}/?token=${host.token}`, { timeout: 120000 });
await page.waitForSelector(`.nt-library [data-id="${big}"] .nt-title-link`, { timeout: 120000 });

// In the page: a click on a card's title, then the time until the quick look frame has drawn
// an article body (the frame after the one in which it first stood in the frame).
const clickToDrawn = (id) =>
  page.evaluate(
    (id) =>
      new Promise((resolve, reject) => {
        const link = document.querySelector(`.nt-library [data-id="${id}"] .nt-title-link`);
        link.scrollIntoView({ block: "center" });
        const start = performance.now();
        link.click();
        const limit = start + 60000;
        const check = () => {
          const body = document.querySelector("dialog.nt-quick[open] iframe")?.contentDocument?.querySelector(".nt-article-body");
          if (body && body.childElementCount > 0) requestAnimationFrame(() => resolve(performance.now() - start));
          else if (performance.now() > limit) reject(new Error("the article was not drawn"));
          else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }),
    id,
  );
async function closeSheet() {
  await page.keyboard.press("Escape");
  await waitFor("the sheet to close", async () => (await page.locator("dialog.nt-quick[open]").count()) === 0, 20000);
}

try {
  // ---- The 1 MB article, click to drawn ----------------------------------------------------------
  const clicks = [];
  const peers = [];
  for (let i = 0; i <= runs; i++) {
    await page.evaluate(() => window.__ntLibrary.reader().then((reader) => reader.forgetReads()));
    const time = await clickToDrawn(big);
    await closeSheet();
    const peer = await page.evaluate(async (url) => {
      const { Readability, sanitise } = await window.__ntLibrary.reader();
      const start = performance.now();
      const answer = await (await fetch("/ipc/fetch_reader_page", { method: "POST", body: JSON.stringify({ url }) })).json();
      const fetched = performance.now();
      const doc = new DOMParser().parseFromString(answer.html, "text/html");
      const html = sanitise(new Readability(doc).parse().content);
      const done = performance.now();
      return { fetch: fetched - start, extract: done - fetched, bytes: answer.html.length, kept: html.length };
    }, BIG);
    // The first of each is the warm-up.
    if (i > 0) {
      clicks.push(time);
      peers.push(peer);
    }
  }
  const peerTimes = peers.map((p) => p.fetch + p.extract);
  const ratio = median(clicks) / median(peerTimes);
  console.log(
    `1 MB article (${peers[0].bytes} characters, 200 pictures), click to drawn: median ${ms(median(clicks))} (min ${ms(Math.min(...clicks))}); ` +
      `extractor and sanitiser alone ${ms(median(peers.map((p) => p.extract)))} + bare fetch_reader_page ${ms(median(peers.map((p) => p.fetch)))} = ${ms(median(peerTimes))}; ` +
      `${ratio.toFixed(2)}x (target at most 1.3x: ${ratio <= 1.3 ? "met" : "not met"})`,
  );

  // ---- J to an article read ahead -------------------------------------------------------------------
  await page.locator(".nt-toolbar .nt-reading-open").click();
  const reading = page.locator(".nt-reading");
  await reading.waitFor();
  await waitFor("the queue", async () => (await reading.locator(".nt-queue-item").count()) === queued.length, 60000);
  const readingBody = () =>
    page.evaluate(() => {
      const body = document.querySelector(".nt-reading iframe")?.contentDocument?.querySelector(".nt-article-body");
      return !!body && body.childElementCount > 0;
    });
  await waitFor("the first article in reading mode", readingBody, 60000);
  const jumps = [];
  const alone = [];
  for (let step = 0; step < queued.length - 1; step++) {
    const next = await reading.locator(".nt-queue-item[data-current] + .nt-queue-item").getAttribute("data-id");
    const nextUrl = `${BIG}?queue=${queued.indexOf(Number(next))}`;
    // Read ahead by reading mode itself; waiting on the same cache entry.
    await page.evaluate((url) => window.__ntLibrary.reader().then((reader) => reader.cachedPage(url)), nextUrl);
    jumps.push(
      await page.evaluate(
        () =>
          new Promise((resolve, reject) => {
            const before = document.querySelector(".nt-reading iframe")?.contentDocument?.querySelector(".nt-article-body");
            const start = performance.now();
            window.dispatchEvent(new KeyboardEvent("keydown", { key: "j", code: "KeyJ", bubbles: true, cancelable: true }));
            const check = () => {
              const body = document.querySelector(".nt-reading iframe")?.contentDocument?.querySelector(".nt-article-body");
              if (body && body !== before && body.childElementCount > 0) requestAnimationFrame(() => resolve(performance.now() - start));
              else if (performance.now() - start > 60000) reject(new Error("J drew nothing"));
              else requestAnimationFrame(check);
            };
            requestAnimationFrame(check);
          }),
      ),
    );
    // The same sanitised HTML drawn alone, in a frame of the reader's size and look.
    alone.push(
      await page.evaluate(async (url) => {
        const outcome = await (await window.__ntLibrary.reader()).cachedPage(url);
        const reader = document.querySelector(".nt-reading iframe");
        let frame = document.getElementById("nt-bench-frame");
        if (!frame) {
          frame = document.createElement("iframe");
          frame.id = "nt-bench-frame";
          frame.setAttribute("sandbox", "allow-same-origin");
          const box = reader.getBoundingClientRect();
          Object.assign(frame.style, { position: "fixed", left: `${box.left}px`, top: `${box.top}px`, width: `${box.width}px`, height: `${box.height}px`, border: "0", zIndex: "2147483647" });
          // The reader frame's own skeleton: its policy and referrer rule.
          frame.srcdoc = reader.getAttribute("srcdoc");
          await new Promise((resolve) => {
            frame.onload = resolve;
            document.body.append(frame);
          });
          const from = reader.contentDocument;
          const doc = frame.contentDocument;
          const sheet = new frame.contentWindow.CSSStyleSheet();
          sheet.replaceSync(from.adoptedStyleSheets.flatMap((s) => [...s.cssRules].map((r) => r.cssText)).join("\n"));
          doc.adoptedStyleSheets = [sheet];
          doc.documentElement.setAttribute("style", from.documentElement.getAttribute("style") ?? "");
          doc.documentElement.dataset.theme = from.documentElement.dataset.theme ?? "light";
        }
        frame.style.display = "";
        const doc = frame.contentDocument;
        doc.body.replaceChildren();
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        const start = performance.now();
        const article = doc.createElement("article");
        article.className = "nt-article";
        const body = doc.createElement("div");
        body.className = "nt-article-body";
        body.innerHTML = outcome.article.html;
        article.append(body);
        doc.body.append(article);
        const drawn = await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - start))));
        frame.style.display = "none";
        return drawn;
      }, nextUrl),
    );
  }
  console.log(
    `J to an article read ahead (the 1 MB one), ${jumps.length} times: p95 ${ms(quantile(jumps, 0.95))}, median ${ms(median(jumps))}; ` +
      `the same sanitised HTML drawn alone p95 ${ms(quantile(alone, 0.95))}, median ${ms(median(alone))}`,
  );

  // ---- Scrolling the 1 MB article, the progress tracker on and off ----------------------------------
  const frameBox = await reading.locator("iframe").boundingBox();
  await page.mouse.move(frameBox.x + frameBox.width / 2, frameBox.y + frameBox.height / 2);
  const readerTop = () => page.evaluate(() => {
    const doc = document.querySelector(".nt-reading iframe").contentDocument;
    (doc.scrollingElement ?? doc.documentElement).scrollTop = 0;
  });
  const scrollPass = async (off) => {
    await page.evaluate((off) => (window.__ntTrackerOff = off), off);
    await readerTop();
    await page.waitForTimeout(300);
    await recordFrames(page);
    for (let i = 0; i < 100; i++) await page.mouse.wheel(0, 240);
    await page.waitForTimeout(300);
    const taken = await takeFrames(page);
    const reached = await page.evaluate(() => document.querySelector(".nt-reading iframe").contentDocument.scrollingElement.scrollTop);
    return { ...taken, reached };
  };
  // A first pass loads the pictures on the way (they load as they come near the view, so a
  // fast pass outruns them), a second one once those have loaded draws each of them once; the
  // tracker counts from the third.
  await scrollPass(true);
  await waitFor("the pictures on the way", () => page.evaluate(() => [...document.querySelector(".nt-reading iframe").contentDocument.images].every((img) => !img.getAttribute("src") || img.complete)), 60000);
  await scrollPass(true);
  const on = await scrollPass(false);
  const off = await scrollPass(true);
  const sent = await page.evaluate(() => performance.getEntriesByType("resource").filter((entry) => entry.name.includes("set_reading_progress")).length);
  console.log(
    `scrolling the 1 MB article ${on.reached} px by wheel: tracker on frame p95 ${ms(quantile(on.frames, 0.95))}, p50 ${ms(quantile(on.frames, 0.5))}, tasks over 50 ms ${on.longTasks} (${sent} progress sends); ` +
      `tracker off p95 ${ms(quantile(off.frames, 0.95))}, p50 ${ms(quantile(off.frames, 0.5))}, tasks over 50 ms ${off.longTasks}`,
  );
  await page.keyboard.press("Escape");
  await page.keyboard.press("Escape");
  await waitFor("reading mode to close", async () => (await reading.count()) === 0, 20000);

  // ---- The offline copy of 8 MB -------------------------------------------------------------------
  await page.evaluate(() => window.__ntLibrary.data.refresh());
  await waitFor("the offline card", async () => (await page.locator(`.nt-library [data-id="${offline}"] .nt-title-link`).count()) > 0, 30000);
  const opens = [];
  const barePeers = [];
  for (let i = 0; i <= runs; i++) {
    const time = await clickToDrawn(offline);
    await closeSheet();
    const peer = await page.evaluate(async (id) => {
      const { sanitise } = await window.__ntLibrary.reader();
      const start = performance.now();
      const reply = await (await fetch("/ipc/get_offline_copy", { method: "POST", body: JSON.stringify({ bookmarkId: id }) })).json();
      const fetched = performance.now();
      sanitise(reply.article.html);
      return { fetch: fetched - start, sanitise: performance.now() - fetched, bytes: reply.article.html.length, images: (reply.article.html.match(/<img/g) ?? []).length };
    }, offline);
    if (i > 0) {
      opens.push(time);
      barePeers.push(peer);
    }
  }
  const bareTimes = barePeers.map((p) => p.fetch + p.sanitise);
  console.log(
    `offline copy (${barePeers[0].bytes} characters, ${barePeers[0].images} inlined pictures) opened to drawn: median ${ms(median(opens))}; ` +
      `bare get_offline_copy ${ms(median(barePeers.map((p) => p.fetch)))} + sanitise ${ms(median(barePeers.map((p) => p.sanitise)))} = ${ms(median(bareTimes))}; ${(median(opens) / median(bareTimes)).toFixed(2)}x`,
  );
  if (problems.length > 0) console.log(`page errors: ${problems.join("; ")}`);
} finally {
  await context.close();
  await browser.close();
  host.stop();
  sites.close();
}
