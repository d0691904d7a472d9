// What the layout tests of both engines look for on a drawn screen, run inside the page (as
// a function for playwright, as its source for WebDriver): controls, rows and fields whose
// content is wider than their box, text cut without an ellipsis, single-line labels broken
// over lines, and the selection bar's place against its pane and the notice.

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
  // dialog or the library pane.
  for (const panel of document.querySelectorAll(".nt-editor, dialog[open] .nt-dialog-inner, .nt-library-page")) {
    if (!visible(panel)) continue;
    const edge = panel.getBoundingClientRect();
    for (const part of panel.querySelectorAll("button, input, select, textarea, .nt-selection-bar, .nt-tags-field, .nt-keycap")) {
      if (!visible(part) || part.closest(".nt-library-scroll, [role=menu]")) continue;
      const box = part.getBoundingClientRect();
      if (box.right > edge.right + 1 || box.left < edge.left - 1) problems.push(`${name(part)} sticks out of ${name(panel).split(" ")[0]} (${Math.round(box.left)}–${Math.round(box.right)} past ${Math.round(edge.left)}–${Math.round(edge.right)})`);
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
