// Links and files brought in from other programs: dropped on the window or pasted outside the
// text fields. A veil over the library says what a drop will do; a file goes through the
// intake and on to the import it belongs to, a link is saved (Shift sends it to the Inbox).

import { useEffect, useRef, useState, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { addressFromTransfer } from "../add/rules";
import type { Destination, SaveRecord } from "../add/AddLinkDialog";
import { errorText } from "../api/errors";
import { translate } from "../i18n/i18n";
import { dragKindOf, dropArea, inside, routeFile, takesText, veilText, type DragKind, type Veil } from "../intake/drops";
import { openRequests, readDropped } from "../intake/intake";
import type { NavigationState, Surface } from "../library/appState";
import type { Notice } from "./notices";

// The surfaces during which another file cannot be taken.
const IMPORT_SURFACES: readonly Surface[] = ["import", "importFeeds", "importFile", "restore", "backup"];

export interface WindowDropDeps {
  nav: NavigationState;
  editorOpen: boolean;
  // The name of the open collection, for the veil's "It goes to …".
  collectionName: string | null;
  saveLink: (record: SaveRecord) => Promise<unknown>;
  setNotice: (notice: Notice | null) => void;
  announce: (text: string) => void;
  openFile: (surface: Surface, name: string, text: string) => void;
}

function overlayOpen(): boolean {
  return document.querySelector("dialog[open]") !== null || document.querySelector("[role=menu]") !== null;
}

// An open dialog that takes drops itself (the import dialog while it waits for a file).
function dialogTakesDrops(): boolean {
  return document.querySelector("dialog[open] [data-accepts-drops]") !== null;
}

function linkOf(transfer: DataTransfer): string | undefined {
  const uriList = transfer.getData("text/uri-list");
  return uriList ? addressFromTransfer(uriList, true) : addressFromTransfer(transfer.getData("text/plain"), false);
}

export function useWindowDrops(deps: WindowDropDeps): { veil: Veil | null; area: DOMRect | null; region: RefObject<HTMLElement | null> } {
  const { t } = useTranslation();
  const region = useRef<HTMLElement | null>(null);
  const [shown, setShown] = useState<{ veil: Veil; area: DOMRect } | null>(null);
  const live = useRef(deps);
  live.current = deps;

  useEffect(() => {
    let depth = 0;
    let kind: DragKind = { what: "none" };
    let announced = false;
    let shift = false;
    let reading = false;

    const libraryReady = () => {
      const { nav, editorOpen } = live.current;
      return nav.page === "library" && !nav.triage && !editorOpen && !overlayOpen();
    };
    const busy = () => openRequests.current() !== null || (live.current.nav.surface !== null && IMPORT_SURFACES.includes(live.current.nav.surface));
    const destinationFor = (withShift: boolean): Destination => {
      const filters = live.current.nav.filters;
      return withShift || filters.onlyInbox ? "inbox" : filters.onlyReading ? "reading" : "library";
    };
    const placeText = () => {
      const { nav, collectionName } = live.current;
      if (nav.filters.onlyReading) return t("nav.reading");
      return collectionName ?? t("nav.all");
    };
    const hide = () => {
      setShown(null);
    };
    const reset = () => {
      depth = 0;
      kind = { what: "none" };
      announced = false;
      hide();
    };
    const alert = (text: string) => live.current.setNotice({ text, alert: true });

    const save = (url: string, withShift: boolean) => {
      const place = destinationFor(withShift);
      const collectionId = place === "inbox" ? null : live.current.nav.filters.collectionId;
      live.current.saveLink({ url, collectionId, tags: [], destination: place }).catch((failure: unknown) => alert(errorText(failure)));
    };

    // What the veil would say for this drag at this point, or null when the window leaves it.
    const veilAt = (event: DragEvent): Veil | null => {
      if (kind.what === "file") {
        if (dialogTakesDrops()) return null;
        const isBusy = busy();
        if (overlayOpen() && !isBusy) return null;
        return { what: "file", name: kind.name, kind: kind.kind, foreign: kind.foreign, busy: isBusy };
      }
      if (kind.what === "link") {
        if (!libraryReady() || takesText(event.target)) return null;
        const inbox = destinationFor(event.shiftKey) === "inbox";
        return { what: "link", inbox, place: placeText() };
      }
      return null;
    };

    const onEnter = (event: DragEvent) => {
      if (depth === 0) kind = dragKindOf(event.dataTransfer);
      depth += 1;
    };
    const onLeave = () => {
      depth = Math.max(0, depth - 1);
      if (depth === 0) reset();
    };
    const onOver = (event: DragEvent) => {
      shift = event.shiftKey;
      if (kind.what === "none" && depth === 0) kind = dragKindOf(event.dataTransfer);
      if (kind.what !== "file" && kind.what !== "link") return;
      const veil = veilAt(event);
      const area = dropArea(region.current);
      if (!veil) {
        hide();
        // A file never opens in the window's place, even where it cannot be taken.
        if (kind.what === "file" && !dialogTakesDrops() && event.dataTransfer) {
          event.preventDefault();
          event.dataTransfer.dropEffect = "none";
        }
        return;
      }
      event.preventDefault();
      const within = inside(area, event.clientX, event.clientY);
      const refused = veil.what === "file" && (veil.busy || veil.foreign);
      const takes = within && !refused;
      if (event.dataTransfer) event.dataTransfer.dropEffect = takes ? "copy" : "none";
      if (!area) return;
      setShown((before) => (before && sameVeil(before.veil, veil) && sameRect(before.area, area) ? before : { veil, area }));
      if (!announced) {
        announced = true;
        const text = veilText(veil, translate);
        live.current.announce([text.title, ...text.lines].join(". "));
      }
    };
    const onDrop = (event: DragEvent) => {
      const held = kind.what === "none" ? dragKindOf(event.dataTransfer) : kind;
      const veil = held.what === "file" || held.what === "link" ? ((kind = held), veilAt(event)) : null;
      reset();
      const transfer = event.dataTransfer;
      if (!transfer || event.defaultPrevented) return;
      if (held.what === "file") {
        if (dialogTakesDrops()) return;
        event.preventDefault();
        if (!veil) return;
        if (veil.what === "file" && veil.busy) return alert(t("add.dropImportBusy"));
        const files = [...transfer.files];
        if (files.length === 0 || reading) return;
        reading = true;
        readDropped(files)
          .then((result) => {
            if (!result) return;
            const route = routeFile(result);
            if (route.go === "alert") return alert(route.key === "add.dropImportTooBig" ? t(route.key, { size: route.size }) : t(route.key));
            if (busy()) return alert(t("add.dropImportBusy"));
            if (route.go === "list") {
              if (!openRequests.push({ kind: "ntac", name: route.name, text: route.text })) return alert(t("add.dropImportBusy"));
            } else live.current.openFile(route.go, route.name, route.text);
            if (result.more) live.current.setNotice({ text: t("add.dropImportOne", { name: route.name }), long: true });
          })
          .catch((failure: unknown) => alert(errorText(failure)))
          .finally(() => (reading = false));
        return;
      }
      if (held.what !== "link" || !veil) return;
      const url = linkOf(transfer);
      if (!url) return;
      event.preventDefault();
      save(url, event.shiftKey);
    };
    const onPaste = (event: ClipboardEvent) => {
      if (takesText(event.target) || !libraryReady() || !event.clipboardData) return;
      const url = linkOf(event.clipboardData);
      if (!url) return;
      event.preventDefault();
      save(url, shift);
    };
    const track = (event: KeyboardEvent) => (shift = event.shiftKey);
    const onBlur = () => reset();

    window.addEventListener("keydown", track, true);
    window.addEventListener("keyup", track, true);
    window.addEventListener("paste", onPaste);
    window.addEventListener("dragenter", onEnter);
    window.addEventListener("dragleave", onLeave);
    window.addEventListener("dragover", onOver);
    window.addEventListener("drop", onDrop);
    window.addEventListener("dragend", reset);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", track, true);
      window.removeEventListener("keyup", track, true);
      window.removeEventListener("paste", onPaste);
      window.removeEventListener("dragenter", onEnter);
      window.removeEventListener("dragleave", onLeave);
      window.removeEventListener("dragover", onOver);
      window.removeEventListener("drop", onDrop);
      window.removeEventListener("dragend", reset);
      window.removeEventListener("blur", onBlur);
    };
  }, [t]);

  return { veil: shown?.veil ?? null, area: shown?.area ?? null, region };
}

function sameVeil(a: Veil, b: Veil): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

function sameRect(a: DOMRect, b: DOMRect): boolean {
  return a.left === b.left && a.top === b.top && a.width === b.width && a.height === b.height;
}

export function DropVeil({ veil, area }: { veil: Veil; area: DOMRect }) {
  useTranslation();
  const text = veilText(veil, translate);
  return (
    <div
      className="nt-drop-veil"
      data-drop-veil=""
      data-refused={veil.what === "file" && (veil.busy || veil.foreign) ? "" : undefined}
      aria-hidden
      style={{ left: area.left, top: area.top, width: area.width, height: area.height }}
    >
      <div className="nt-drop-veil-card">
        <strong>{text.title}</strong>
        {text.lines.map((line, index) => (
          <span key={index}>{line}</span>
        ))}
      </div>
    </div>
  );
}
