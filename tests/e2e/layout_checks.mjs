// What the layout tests of both engines look for on a drawn screen, run inside the page (as
// a function for playwright, as its source for WebDriver): controls, rows and fields whose
// content is wider than their box, text cut without an ellipsis, single-line labels broken
// over lines, and the selection bar's place against its pane and the notice. Also the
// library both engines fill and the walk through its screens, driven through a small set of
// steps each engine's test gives (see `screenSteps` in screen_steps.mjs).

import { waitIn, waitSteady } from "./screen_steps.mjs";

export function layoutProblems() {
  const problems = [];
  const visible = (element) => {
    if (!(element instanceof HTMLElement) || element.closest("[hidden], [inert], .nt-visually-hidden")) return false;
    const box = element.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) return false;
    const style = getComputedStyle(element);
    return style.visibility !== "hidden" && style.display !== "none" && Number(style.opacity) > 0;
  };
  const name = (element) => {
    const text = (element.getAttribute("aria-label") || element.textContent || element.value || "").trim().slice(0, 40);
    return `${element.tagName.toLowerCase()}.${[...element.classList].join(".")} “${text}”`;
  };
  // Cut on purpose: the element or the child that overflows ends in an ellipsis, or scrolls.
  const cutOnPurpose = (element) => {
    const style = getComputedStyle(element);
    if (style.textOverflow === "ellipsis" || style.overflowX === "auto" || style.overflowX === "scroll") return true;
    if (style.webkitLineClamp && style.webkitLineClamp !== "none") return true;
    return [...element.children].some((child) => {
      const inner = getComputedStyle(child);
      return child.scrollWidth > child.clientWidth && (inner.textOverflow === "ellipsis" || inner.overflowX === "auto");
    });
  };
  const boxes = "button, [role=menuitem], [role=option], [role=toolbar], .nt-tree-row, .nt-row, .nt-card-meta, .nt-field, .nt-tags-field, .nt-editor-footer, .nt-dialog-inner, .nt-toolbar, .nt-selection-wrap, .nt-sidebar-row, .nt-tag-chip, .nt-toast, label";
  for (const element of document.querySelectorAll(boxes)) {
    if (!visible(element)) continue;
    if (element.scrollWidth > element.clientWidth + 1 && !cutOnPurpose(element)) problems.push(`${name(element)} is ${element.scrollWidth} px wide inside ${element.clientWidth} px`);
  }
  // A field narrower than the text it shows: selects show their chosen option and cannot
  // scroll, so a cut there loses words.
  const canvas = document.createElement("canvas").getContext("2d");
  for (const select of document.querySelectorAll("select")) {
    if (!visible(select)) continue;
    const style = getComputedStyle(select);
    canvas.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const text = select.selectedOptions[0]?.textContent ?? "";
    const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if (canvas.measureText(text).width > room + 1 && style.textOverflow !== "ellipsis") problems.push(`${name(select)} shows “${text}” in ${Math.round(room)} px`);
  }
  // Labels meant for one line.
  for (const element of document.querySelectorAll(".nt-days-left, .nt-btn > span, .nt-selection-count, .nt-count, .nt-badge, .nt-keycap")) {
    if (!visible(element)) continue;
    const lines = element.getClientRects().length;
    const style = getComputedStyle(element);
    const lineHeight = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.4;
    if (lines > 1 || (style.display.startsWith("inline") === false && element.getBoundingClientRect().height > lineHeight * 1.6 + parseFloat(style.paddingTop) + parseFloat(style.paddingBottom) + 2))
      problems.push(`${name(element)} breaks over lines`);
  }
  // Each panel holds its parts: nothing sticks out past the right edge of the editor, a
  // dialog, the library pane or the sidebar.
  for (const panel of document.querySelectorAll(".nt-editor, dialog[open] .nt-dialog-inner, .nt-library-page, .nt-sidebar")) {
    if (!visible(panel)) continue;
    const edge = panel.getBoundingClientRect();
    for (const part of panel.querySelectorAll("button, input, select, textarea, .nt-selection-bar, .nt-tags-field, .nt-keycap")) {
      if (!visible(part) || part.closest(".nt-library-scroll, [role=menu]")) continue;
      const box = part.getBoundingClientRect();
      if (box.right > edge.right + 1 || box.left < edge.left - 1) problems.push(`${name(part)} sticks out of ${name(panel).split(" ")[0]} (${Math.round(box.left)}–${Math.round(box.right)} past ${Math.round(edge.left)}–${Math.round(edge.right)})`);
    }
  }
  // Every control of the library's toolbar within reach: inside the toolbar and the window.
  const toolbar = document.querySelector(".nt-toolbar");
  if (toolbar && visible(toolbar)) {
    const edge = toolbar.getBoundingClientRect();
    const right = Math.min(edge.right, document.documentElement.clientWidth);
    for (const control of toolbar.querySelectorAll("button, input")) {
      if (!visible(control) || control.closest("[role=menu]")) continue;
      const box = control.getBoundingClientRect();
      if (box.right > right + 1 || box.left < edge.left - 1) problems.push(`the toolbar's ${name(control)} stands past its edge (${Math.round(box.left)}–${Math.round(box.right)} past ${Math.round(edge.left)}–${Math.round(right)})`);
    }
  }
  // A generated cover's parts (the domain at the top, the site tile in the middle, the site's
  // name at the bottom) stand clear of one another at every card size.
  for (const cover of document.querySelectorAll(".nt-cover")) {
    if (!visible(cover)) continue;
    const parts = [...cover.querySelectorAll(".nt-cover-chip, .nt-cover-tile, .nt-cover-name")].filter(visible).map((part) => [part, part.getBoundingClientRect()]);
    for (let i = 0; i < parts.length; i++)
      for (let j = i + 1; j < parts.length; j++) {
        const [a, one] = parts[i];
        const [b, two] = parts[j];
        if (one.left < two.right - 0.5 && one.right > two.left + 0.5 && one.top < two.bottom - 0.5 && one.bottom > two.top + 0.5)
          problems.push(`a cover's ${a.className.replace("nt-cover-", "")} and ${b.className.replace("nt-cover-", "")} overlap on ${Math.round(cover.getBoundingClientRect().width)} × ${Math.round(cover.getBoundingClientRect().height)} px`);
      }
  }
  // The selection bar inside its pane, and any notice clear of its buttons.
  const bar = document.querySelector(".nt-selection-bar");
  if (bar && visible(bar)) {
    const box = bar.getBoundingClientRect();
    const pane = bar.closest(".nt-library-page")?.getBoundingClientRect();
    if (pane && (box.left < pane.left || box.right > pane.right)) problems.push(`the selection bar (${Math.round(box.left)}–${Math.round(box.right)}) passes its pane (${Math.round(pane.left)}–${Math.round(pane.right)})`);
    for (const toast of document.querySelectorAll(".nt-toast")) {
      if (!visible(toast)) continue;
      const over = toast.getBoundingClientRect();
      if (over.left < box.right && over.right > box.left && over.top < box.bottom && over.bottom > box.top) problems.push(`a notice (${Math.round(over.top)}–${Math.round(over.bottom)}) covers the selection bar (${Math.round(box.top)}–${Math.round(box.bottom)})`);
    }
  }
  return problems;
}

// The library the layout walk draws: a collection with a long name, 24 bookmarks with long
// and short titles, five of them in the Trash and one with a tag no field could hold, and
// two pairs of bookmarks saved twice.
// `call(command, args)` answers the command's value. Answers the bookmark that carries the tag.
export async function fillLayoutLibrary(call) {
  const made = await call("create_collection", { name: "A collection with a rather long name", parent: null });
  // Two pairs saved twice, for the Duplicates page, older than the rest.
  const pairs = ["a", "b"].flatMap((x) => [`<DT><A HREF="https://twice.example/${x}">Saved twice ${x}</A>`, `<DT><A HREF="https://twice.example/${x}?utm_source=again">Saved twice ${x}, again</A>`]);
  await call("import_html_bookmarks", { htmlContent: ["<!DOCTYPE NETSCAPE-Bookmark-file-1>", "<DL><p>", ...pairs, "</DL><p>"].join("\n"), toInbox: false });
  for (let i = 0; i < 24; i++)
    await call("add_bookmark", { url: `https://layout${i % 5}.example/${"page/".repeat(i % 4)}${i}`, title: i % 3 === 0 ? `A title long enough to need both of its lines on the card ${i}` : `Title ${i}`, collectionId: i % 2 ? made.id : null, tags: ["one", `tag-${i}`] });
  const first = (await call("get_bookmarks", { query: { search: null, limit: 1 } })).items[0];
  const trashed = (await call("get_bookmarks", { query: { search: null, limit: 6 } })).items.slice(1, 6);
  for (const bookmark of trashed) await call("trash_bookmark", { id: bookmark.id });
  await call("update_bookmark", { id: first.id, patch: { tags: ["a-tag-so-long-that-nothing-in-the-editor-could-hold-it-on-one-line-of-its-own"] } }).catch(() => undefined);
  return first;
}

// The pages and dialogs of the "pages" walk beside the library: how to open each, what shows
// once it is drawn, and how it is left (a dialog with Escape, a page for the library).
const WALK_PAGES = [
  ["settings", () => {
    localStorage.setItem("noraltac.settingsGroups", "connections,reading,feeds,backups,storage,support");
    window.__ntLibrary.app.openSettings();
  }, ".nt-settings-page"],
  ["duplicates", () => window.__ntLibrary.app.openDuplicates(), "[data-page=duplicates] .nt-dup-group"],
  ["link-check", () => window.__ntLibrary.app.openLinks(), "[data-page=links]"],
  ["feeds", () => window.__ntLibrary.app.switchMode("feeds"), "[data-feeds-page]"],
];
const WALK_DIALOGS = ["import", "collection", "follow", "connect", "feedback", "restore"];

// Walks the screens at each width and answers every problem found, each with the first width
// it showed at. `steps` drives the engine; `engine` and `theme` name the screenshots.
//   part "screens": the three looks, the Trash, the editor, the add-link dialog and triage
//     (`addWaiting` puts two bookmarks in the Inbox first) at each of `widths`;
//   part "selection": the selection bar with a notice above it at every width from 800 px,
//     with and without the editor column beside it;
//   part "pages": Settings, Duplicates, Link check, Feeds and six dialogs at each of `widths`.
// `height` is the window's height; `editLabel` the card menu's Edit entry in the page's language.
export async function walkLayoutScreens(steps, { engine, theme, part, first, widths = [800, 1100, 1600], height = 900, addWaiting, editLabel = "Edit" }) {
  const seen = new Map();
  const look = async (screen, width) => {
    await steps.settle();
    const found = await steps.run(layoutProblems);
    await steps.shot(`layout/${engine}-${theme}-${screen}-${width}`);
    for (const problem of found) {
      const key = `${screen}: ${problem}`;
      if (!seen.has(key)) seen.set(key, width);
    }
  };
  const openEditor = async () => {
    // The first card, at the top of the list: only the rows on screen exist.
    await steps.run(() => (document.querySelector(".nt-library-scroll").scrollTop = 0));
    await waitIn(steps, `.nt-card[data-id="${first.id}"]`);
    await steps.contextClick(`.nt-card[data-id="${first.id}"]`);
    await steps.clickText("[role=menu] [role=menuitem]", editLabel);
    await waitIn(steps, ".nt-editor");
  };
  const closeWith = async (what, selector) => {
    await steps.press("Escape");
    await waitIn(steps, selector, false, what);
  };

  for (const width of part === "screens" ? widths : []) {
    await steps.resize(width, height);
    await steps.run(() => window.__ntLibrary.app.navigate({}));
    for (const view of ["grid", "dense", "list"]) {
      await steps.run((v) => window.__ntLibrary.app.setView(v), view);
      await waitIn(steps, view === "list" ? ".nt-row" : ".nt-card");
      await look(`library-${view}`, width);
    }
    await steps.run(() => window.__ntLibrary.app.setView("grid"));
    await steps.run(() => window.__ntLibrary.app.navigate({ onlyTrash: true }));
    await waitIn(steps, ".nt-days-left");
    await look("trash", width);
    await steps.run(() => window.__ntLibrary.app.navigate({}));
    await waitIn(steps, `.nt-card[data-id="${first.id}"]`);
    await openEditor();
    await look("editor", width);
    await closeWith("the editor to close", ".nt-editor");
    await steps.run(() => window.__ntLibrary.app.setSurface("add"));
    await waitIn(steps, "dialog[open] .nt-add");
    await look("add-link", width);
    await closeWith("the dialog to close", "dialog[open]");
  }

  // The toolbar at every width from 800 px under the collection's long name, where the
  // window is just too wide for the narrow layout and the heading, the search field and the
  // reading button's label all want their room.
  for (let width = 800; width <= 1300 && part === "screens"; width += 100) {
    await steps.resize(width, height);
    await steps.run((id) => window.__ntLibrary.app.navigate({ collectionId: id }), first.collection_id);
    await waitIn(steps, `.nt-card[data-id="${first.id}"]`);
    await look("toolbar-collection", width);
  }

  for (const editor of part === "selection" ? [false, true] : []) {
    for (let width = 800; width <= 1600; width += 100) {
      await steps.resize(width, 900);
      await steps.run(() => window.__ntLibrary.selection.clear());
      await steps.run(() => window.__ntLibrary.app.navigate({}));
      if (editor) {
        await openEditor();
        if (await steps.run(() => document.querySelector("dialog[open] .nt-editor") !== null)) {
          // A drawer below the wide width: the bar is under its backdrop, nothing to check.
          await closeWith("the drawer to close", ".nt-editor");
          continue;
        }
      }
      // On the pictures: the middle of a whole card can fall on its site's name, which filters.
      // Two cards chosen, the second with Control. The driver clicks at coordinates, so the
      // cards must have stopped moving; a sweep that still finds no bar then says what the
      // page had chosen and tries once more.
      for (let attempt = 1; ; attempt++) {
        await waitSteady(steps, ".nt-card .nt-card-frame", [1, 2]);
        await steps.click(".nt-card .nt-card-frame", 1);
        await steps.click(".nt-card .nt-card-frame", 2, { control: true });
        try {
          await waitIn(steps, ".nt-selection-bar", true, "the selection bar", attempt === 1 ? 10000 : 30000);
          break;
        } catch (error) {
          if (attempt > 1) throw error;
          const chosen = await steps.run(() => window.__ntLibrary.selection.ids.size);
          console.error(`the selection bar did not show at ${width} px with ${chosen} chosen; choosing again`);
          await steps.run(() => window.__ntLibrary.selection.clear());
        }
      }
      // A notice while the bar is up: starring the selection.
      await steps.click(".nt-selection-bar button", 2);
      await waitIn(steps, ".nt-toast");
      await look(editor ? "selection-with-editor" : "selection", width);
      await steps.run(() => window.__ntLibrary.selection.clear());
      if (editor) await closeWith("the editor to close", ".nt-editor");
    }
  }

  // part "pages": Settings with every group open, Duplicates, Link check, Feeds and the
  // dialogs beside add-link at each width.
  for (const width of part === "pages" ? widths : []) {
    await steps.resize(width, height);
    for (const [name, open, drawn] of WALK_PAGES) {
      await steps.run(open);
      await waitIn(steps, drawn);
      await look(name, width);
      await steps.run(() => window.__ntLibrary.app.switchMode("bookmarks"));
      await steps.run(() => window.__ntLibrary.app.navigate({}));
      await waitIn(steps, ".nt-library");
    }
    for (const surface of WALK_DIALOGS) {
      await steps.run((s) => window.__ntLibrary.app.setSurface(s), surface);
      await waitIn(steps, "dialog[open] .nt-dialog-inner", true, `the ${surface} dialog to show`);
      await look(`dialog-${surface}`, width);
      await closeWith(`the ${surface} dialog to close`, "dialog[open]");
    }
  }

  if (part === "screens") {
    await addWaiting();
    for (const width of widths) {
      await steps.resize(width, height);
      await steps.run(() => window.__ntLibrary.app.openTriage(2));
      await waitIn(steps, ".nt-triage-card");
      await look("triage", width);
      await closeWith("triage to end", ".nt-triage-card");
    }
  }
  return seen;
}

// The pages the language walk looks at beside the library: how to open each, and what shows
// once it is drawn.
const LANGUAGE_PAGES = [
  ["settings", () => window.__ntLibrary.app.openSettings(), ".nt-settings-page"],
  ["duplicates", () => window.__ntLibrary.app.openDuplicates(), "[data-page=duplicates]"],
  ["link-check", () => window.__ntLibrary.app.openLinks(), "[data-page=links]"],
  ["feeds", () => window.__ntLibrary.app.switchMode("feeds"), "[data-feeds-page] [data-post]"],
];

// The screens of the "screens" walk at one size in each language of `tables` ([code, table]
// pairs of the front end's translation tables): the choice is stored, the page loaded again
// (`reload` answers once cards show), and the page must then be marked with the language and
// show the table's words in its sidebar; then the `pages` beside the library (Settings, the
// clean-up pages and Feeds, whose posts the caller has written) are looked at.
// `afterChoice(code, table)` may check more. Answers
// the problems found, each named by its language, with the width it showed at.
export async function walkLanguages(steps, { engine, tables, reload, first, width = 1280, height = 800, addWaiting, afterChoice, pages = LANGUAGE_PAGES }) {
  const seen = new Map();
  await steps.resize(width, height);
  for (const [code, texts] of tables) {
    await steps.run((choice) => localStorage.setItem("noraltac.language", choice), code);
    await reload();
    const shown = await steps.run(() => ({ lang: document.documentElement.lang, sidebar: document.querySelector(".nt-sidebar")?.textContent ?? "" }));
    if (shown.lang !== code) seen.set(`${code}: the page is marked “${shown.lang}”`, width);
    if (!shown.sidebar.includes(texts.nav.inbox) || !shown.sidebar.includes(texts.nav.trash)) seen.set(`${code}: the sidebar lacks “${texts.nav.inbox}” or “${texts.nav.trash}”`, width);
    if (afterChoice) await afterChoice(code, texts);
    const found = await walkLayoutScreens(steps, { engine: `${engine}-${code}`, theme: "light", part: "screens", first, widths: [width], height, addWaiting, editLabel: texts.card.edit });
    for (const [problem, at] of found) seen.set(`${code}: ${problem}`, at);
    // The pages beside the library.
    for (const [name, open, drawn] of pages) {
      await steps.run(open);
      await waitIn(steps, drawn);
      await steps.settle();
      for (const problem of await steps.run(layoutProblems)) seen.set(`${code}: ${name}: ${problem}`, width);
      await steps.shot(`layout/${engine}-${code}-light-${name}-${width}`);
    }
    await steps.run(() => window.__ntLibrary.app.switchMode("bookmarks"));
    await steps.run(() => window.__ntLibrary.app.navigate({}));
  }
  return seen;
}
