// What a drop from another program will do, decided while it is held over the window, and
// where a dropped file goes once the intake has read it. Pure, so the tables can test it.

import { isForeignFile, kindOfDrag, type IntakeResult, type Kind } from "./intake";

export type DragKind =
  | { what: "link" }
  | { what: "file"; name: string; kind: Kind | null; foreign: boolean }
  | { what: "internal" }
  | { what: "none" };

// The kind of a drag, decided on its first enter.
export function dragKindOf(transfer: Pick<DataTransfer, "types" | "files" | "items"> | null): DragKind {
  if (!transfer) return { what: "none" };
  const types = Array.from(transfer.types);
  if (types.includes("application/x-noral-tac-drag")) return { what: "internal" };
  if (types.includes("Files")) {
    // While a drag is held the browser may hide the files' names; then only the media type
    // of the first item speaks.
    const name = transfer.files[0]?.name ?? "";
    return { what: "file", name, kind: kindOfDrag(transfer), foreign: name !== "" && isForeignFile(name) && kindOfDrag(transfer) === null };
  }
  if (types.includes("text/uri-list") || types.includes("text/plain")) return { what: "link" };
  return { what: "none" };
}

export interface VeilText {
  title: string;
  lines: string[];
}

type Translate = (key: string, values?: Record<string, unknown>) => string;

export type Veil =
  | { what: "link"; inbox: boolean; place: string }
  | { what: "file"; name: string; kind: Kind | null; foreign: boolean; busy: boolean };

export function veilText(veil: Veil, t: Translate): VeilText {
  if (veil.what === "link") return { title: t("add.dropTitle"), lines: [veil.inbox ? t("add.dropHintInbox") : t("add.dropHint", { place: veil.place })] };
  if (veil.busy) return { title: t("add.dropBusy"), lines: [] };
  if (veil.foreign) return { title: t("add.dropImportNot"), lines: [t("add.dropImportOther")] };
  if (veil.kind) return { title: t(`add.dropImportTitle_${veil.kind}`), lines: [veil.name, t("add.dropConfirm")].filter((line) => line !== "") };
  return { title: t("add.dropAnything"), lines: [t("add.dropAnythingLine"), t("add.dropConfirm")] };
}

// Where a file read by the intake goes.
export type FileRoute =
  | { go: "alert"; key: "add.dropImportOther" }
  | { go: "alert"; key: "add.dropImportTooBig"; size: number }
  | { go: "list"; name: string; text: string }
  | { go: "importFeeds" | "importFile" | "restore"; name: string; text: string };

const MIB = 1024 * 1024;

export function routeFile(result: IntakeResult): FileRoute {
  if ("refused" in result) {
    return result.refused === "tooBig" ? { go: "alert", key: "add.dropImportTooBig", size: Math.round(result.cap / MIB) } : { go: "alert", key: "add.dropImportOther" };
  }
  const file = { name: result.name, text: result.text };
  switch (result.kind) {
    case "ntac":
      return { go: "list", ...file };
    case "opml":
      return { go: "importFeeds", ...file };
    case "backup":
      return { go: "restore", ...file };
    default:
      return { go: "importFile", ...file };
  }
}

// The drop area: the main area's drop region from the bottom of its lowest visible header
// down. Headers mark themselves with `data-drop-header`.
export function dropArea(region: Element | null): DOMRect | null {
  if (!region) return null;
  const box = region.getBoundingClientRect();
  let top = box.top;
  for (const header of region.querySelectorAll("[data-drop-header]")) {
    const own = header.getBoundingClientRect();
    if (own.height > 0 && own.bottom > top && own.bottom < box.bottom) top = own.bottom;
  }
  return new DOMRect(box.left, top, box.width, Math.max(0, box.bottom - top));
}

export function inside(area: DOMRect | null, x: number, y: number): boolean {
  return area !== null && x >= area.left && x <= area.right && y >= area.top && y <= area.bottom;
}

// A link held over a text field is left to the field.
export function takesText(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  const field = target.closest("input, textarea, [contenteditable=''], [contenteditable=true]");
  if (!field) return false;
  if (field instanceof HTMLInputElement) return !["checkbox", "radio", "range", "color", "file", "button", "submit"].includes(field.type);
  return true;
}
