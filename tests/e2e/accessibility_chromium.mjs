// axe-core inside Debian's chromium against noraltac-testhost, in one theme per run: the
// library in its looks, triage, the editor, the dialogs and the library gate must have no
// critical or serious finding (text contrast at least 4.5:1 among them). Also: Tab walks one
// stop per card, and a focused card looks unlike a selected one.
//
//   node accessibility_chromium.mjs /path/to/noraltac-testhost SHOT_FOLDER light|dark library|dialogs|library+dialogs

import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { audit, auditScreens } from "./axe_checks.mjs";
import { playwrightSteps } from "./screen_steps.mjs";
import { check, ipc, openHostPage, runOnFreshLibrary, startHost, workFolder } from "./testhost_support.mjs";

const [hostProgram, shotFolder, theme = "light", part = "library"] = process.argv.slice(2);
const parts = part.split("+");
const work = workFolder("nt-a11y-e2e-");

await runOnFreshLibrary(hostProgram, work, "accessibility", { viewport: { width: 1280, height: 860 }, timeout: 15000, ready: ".nt-library" }, async ({ browser, host, page }) => {
  const made = await ipc(host, "create_collection", { name: "Reading list", parent: null });
  for (let i = 0; i < 8; i++) await ipc(host, "add_bookmark", { url: `https://a11y${i % 3}.example/${i}`, title: `Bookmark ${i}`, collectionId: i % 2 ? made.id : null, tags: ["one"] });
  const colorScheme = theme === "dark" ? "dark" : "light";
  await page.emulateMedia({ colorScheme });
  await page.evaluate((t) => localStorage.setItem("noraltac.theme", t), theme);
  await page.reload();
  await page.waitForSelector(".nt-card");
  check((await page.evaluate(() => document.documentElement.dataset.theme)) === theme, `the page is ${theme}`);
  const app = (script, arg) => page.evaluate(script, arg);

  if (parts.includes("library")) {
  // ---- One Tab stop per card, and focus unlike selection -------------------------------------------
  await page.locator(".nt-card").first().focus();
  const stops = [];
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press("Tab");
    stops.push(await page.evaluate(() => ({ card: document.activeElement?.classList.contains("nt-card") ?? false, id: document.activeElement?.getAttribute("data-id") })));
  }
  check(stops.every((stop) => stop.card) && new Set(stops.map((s) => s.id)).size === 3, `Tab goes from card to card (${JSON.stringify(stops)})`);
  const ring = await page.evaluate(() => {
    const look = (card) => {
      const style = getComputedStyle(card);
      const frame = getComputedStyle(card.querySelector(".nt-card-frame"));
      return `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor} | ${frame.boxShadow}`;
    };
    const focused = document.activeElement;
    const other = [...document.querySelectorAll(".nt-card")].find((card) => card !== focused);
    other.classList.add("nt-selected");
    const selected = look(other);
    other.classList.remove("nt-selected");
    const plain = look(other);
    return { focused: look(focused), selected, plain };
  });
  await page.keyboard.down("Shift");
  await page.keyboard.up("Shift");
  check(ring.focused !== ring.selected && ring.focused !== ring.plain, `a focused card looks unlike a selected and a plain one (${JSON.stringify(ring)})`);
  // Arrows within a card's own controls once one holds focus.
  const card = page.locator(".nt-card").first();
  await card.hover();
  const menuButton = card.locator(".nt-card-menu");
  await menuButton.focus();
  await page.keyboard.press("ArrowRight");
  const next = await page.evaluate(() => ({ inCard: document.activeElement?.closest(".nt-card") !== null, menu: document.activeElement?.classList.contains("nt-card-menu") ?? false }));
  check(next.inCard && !next.menu, "Right moves between a card's own controls");
  await page.keyboard.press("Escape");
  check(await page.evaluate(() => document.activeElement?.classList.contains("nt-card") ?? false), "Escape goes back to the card");

  }
  const addWaiting = async () => {
    for (let i = 0; i < 2; i++) await ipc(host, "add_bookmark", { url: `https://waiting.example/${i}`, title: `Waiting ${i}`, collectionId: null, tags: [] });
  };
  for (const screens of parts) await auditScreens(playwrightSteps(page, shotFolder), { engine: "chromium", theme, part: screens, addWaiting });

  if (parts.includes("dialogs")) {
  // ---- The gate's failure screen, on a library file that is not a database -----------------------------
  const brokenDir = path.join(work, "broken");
  mkdirSync(brokenDir, { recursive: true });
  writeFileSync(path.join(brokenDir, "noraltac.db"), Buffer.alloc(8192, "this is not a database "));
  const broken = await startHost(hostProgram, brokenDir);
  const gate = await openHostPage(browser, broken, { viewport: { width: 1280, height: 860 }, timeout: 15000, ready: ".nt-failure" });
  await gate.page.emulateMedia({ colorScheme });
  await gate.page.evaluate((t) => localStorage.setItem("noraltac.theme", t), theme);
  await gate.page.reload();
  await gate.page.waitForSelector(".nt-failure");
  await audit(playwrightSteps(gate.page, shotFolder), { engine: "chromium", theme, screen: "gate" });
  await gate.context.close();
  }
});
