// axe-core (from tests/tools/node) on the screens both engines check: the findings it calls
// critical or serious, one line per rule and element, and the walk through the library, the
// bookmark menu, the editor, three dialogs and triage, driven through the steps of
// screen_steps.mjs. Used by accessibility_chromium.mjs and window_fit_webdriver.mjs.

import { readFileSync } from "node:fs";
import { waitIn } from "./screen_steps.mjs";
import { check, require } from "./testhost_support.mjs";

const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

// Audits the screen on show: axe is put into the page through the driver (the page's content
// policy rightly refuses inline scripts), once the screen has come to rest, since a dialog
// fading in is half its colour. Each finding is said and the screen counts as one check.
export async function audit(steps, { engine, theme, screen }) {
  if (!(await steps.run(() => typeof window.axe === "object"))) await steps.inject(axeSource);
  await steps.run(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity).map((a) => a.finished.catch(() => undefined))));
  await steps.settle();
  const found = await steps.run(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "critical" || v.impact === "serious")
      .flatMap((v) => v.nodes.slice(0, 4).map((node) => `${v.id} (${v.impact}): ${node.target.join(" ")} — ${(node.failureSummary ?? "").split("\n").slice(1, 2).join(" ").trim()}`).concat(v.nodes.length > 4 ? [`${v.id}: ${v.nodes.length - 4} more`] : []));
  });
  await steps.shot(`accessibility/${engine}-${theme}-${screen}`);
  for (const line of found) console.error(`  ${screen}: ${line}`);
  check(found.length === 0, `${screen} (${engine}, ${theme}): no critical or serious finding`);
}

// part "library": the grid and list looks, the bookmark menu, the editor and a toast with Undo;
// part "dialogs": the add-link, import and new-collection dialogs, then triage (`addWaiting`
// puts two bookmarks in the Inbox first).
export async function auditScreens(steps, { engine, theme, part, addWaiting }) {
  const at = (screen) => audit(steps, { engine, theme, screen });
  if (part === "library") {
    for (const view of ["grid", "list"]) {
      await steps.run((v) => window.__ntLibrary.app.setView(v), view);
      await waitIn(steps, view === "list" ? ".nt-row" : ".nt-card");
      await at(`library-${view}`);
    }
    await steps.run(() => window.__ntLibrary.app.setView("grid"));
    await waitIn(steps, ".nt-card");
    await steps.contextClick(".nt-card");
    await waitIn(steps, "[role=menu]");
    await at("bookmark-menu");
    await steps.clickText("[role=menu] [role=menuitem]", "Edit");
    await waitIn(steps, ".nt-editor");
    await at("editor");
    await steps.press("Escape");
    await waitIn(steps, ".nt-editor", false, "the editor to close");
    // The toast of a change that can be undone, with its key hint beside Undo; then undone.
    await steps.contextClick(".nt-card");
    await waitIn(steps, "[role=menu]");
    await steps.clickText("[role=menu] [role=menuitem]", "Move to Trash");
    await waitIn(steps, ".nt-toast .nt-keycap");
    await at("undo-toast");
    await steps.clickText(".nt-toast button", "Undo");
    await waitIn(steps, ".nt-toast .nt-keycap", false, "the toast to go");
  }
  if (part === "dialogs") {
    for (const surface of ["add", "import", "collection"]) {
      await steps.run((s) => window.__ntLibrary.app.setSurface(s), surface);
      await waitIn(steps, "dialog[open]");
      await at(`dialog-${surface}`);
      await steps.press("Escape");
      await waitIn(steps, "dialog[open]", false, "the dialog to close");
    }
    await addWaiting();
    await steps.run(() => window.__ntLibrary.app.openTriage(2));
    await waitIn(steps, ".nt-triage-card");
    await at("triage");
    await steps.press("Escape");
    await waitIn(steps, ".nt-triage-card", false, "triage to end");
  }
}
