// The library actions the layout, the dialogs and the editor run: saving a link and taking it
// back, editor saves, trash, undo, and the confirmed deletions. Nothing changes on the page
// before the native side confirms; every failure becomes an alert notice (or stays in the
// dialog that ran it).

import { commands } from "../api/api";
import { errorReason, errorText } from "../api/errors";
import { translate } from "../i18n/i18n";
import type { Bookmark } from "../library/types";
import { safeHref } from "../library/actions";
import { clipTitle, undoText, type UndoReply } from "../shared/view";
import type { Destination, SaveRecord } from "../add/AddLinkDialog";
import type { EditorChanges } from "../editor/EditorPanel";
import type { Collection } from "../shared/tree";
import type { Notice } from "./notices";

export const READING_MEMORY_MS = 3000;

export interface ActionDeps {
  setNotice: (notice: Notice | null) => void;
  collections: () => readonly Collection[];
  refresh: () => void;
  refreshCatalog: () => void;
  openEditor: (bookmark: Bookmark) => void;
  // Closes the editor when it shows one of these ids.
  closeEditorFor: (ids: readonly number[]) => void;
  clearSelection: () => void;
}

export type BulkChange =
  | { action: "move"; collection_id: number | null }
  | { action: "trash" }
  | { action: "restore" }
  | { action: "reading"; reading: boolean }
  | { action: "read"; read: boolean }
  | { action: "tag"; name: string }
  | { action: "favorite"; favorite: boolean }
  | { action: "new_collection"; name: string };

// The keys of the notice after a bulk change and after its failure.
export function bulkTexts(change: BulkChange, collections: readonly Collection[]): { done: string; failed: string; values: Record<string, unknown> } {
  switch (change.action) {
    case "move": {
      const target = change.collection_id === null ? undefined : collections.find((c) => c.id === change.collection_id);
      return target
        ? { done: "bulk.moved", failed: "bulk.failed.move", values: { name: clipTitle(target.name) } }
        : { done: "bulk.movedOut", failed: "bulk.failed.moveOut", values: {} };
    }
    case "trash":
      return { done: "bulk.trashed", failed: "bulk.failed.trash", values: {} };
    case "restore":
      return { done: "bulk.restored", failed: "bulk.failed.restore", values: {} };
    case "tag":
      return { done: "bulk.tagged", failed: "bulk.failed.tag", values: { tag: clipTitle(change.name) } };
    case "favorite":
      return change.favorite ? { done: "bulk.starred", failed: "bulk.failed.star", values: {} } : { done: "bulk.unstarred", failed: "bulk.failed.unstar", values: {} };
    case "new_collection":
      return { done: "bulk.moved", failed: "bulk.failed.newCollection", values: { name: clipTitle(change.name) } };
    case "reading":
      return change.reading ? { done: "bulk.toReading", failed: "bulk.failed.toReading", values: {} } : { done: "bulk.fromReading", failed: "bulk.failed.fromReading", values: {} };
    case "read":
      return change.read ? { done: "bulk.markedRead", failed: "bulk.failed.markRead", values: {} } : { done: "bulk.markedUnread", failed: "bulk.failed.markUnread", values: {} };
  }
}

interface AddReply {
  bookmark: Bookmark;
  restored: boolean;
  existing: boolean;
}

interface ChangeReply {
  bookmark?: Bookmark;
  command?: number | null;
}

export function placeName(destination: Destination, collectionId: number | null, collections: readonly Collection[]): string {
  if (destination === "inbox") return translate("nav.inbox");
  if (destination === "reading") return translate("nav.reading");
  const collection = collectionId === null ? undefined : collections.find((c) => c.id === collectionId);
  return collection ? collection.name : translate("nav.all");
}

export function libraryActions(deps: ActionDeps) {
  const alert = (failure: unknown) => deps.setNotice({ text: errorText(failure), alert: true });

  const undo = async (command?: number | null) => {
    deps.setNotice(null);
    try {
      const reply = (await commands.undo(command)) as UndoReply & { bookmarks?: Bookmark[] };
      const ids = (reply.bookmarks ?? []).map((bookmark) => bookmark.id);
      if (reply.outcome === "undone") deps.closeEditorFor(ids);
      const title = reply.title ?? reply.bookmarks?.[0]?.title;
      const { text, alert: isAlert } = undoText({ ...reply, ...(title !== undefined ? { title } : {}), count: reply.count ?? (ids.length || 1) });
      deps.setNotice({ text, alert: isAlert });
    } catch (failure) {
      alert(failure);
    }
  };

  const undoing = (command: number | null | undefined) => (command === null || command === undefined ? undefined : () => void undo(command));

  // Takes a saved link back: to the Trash, and out of the library unless it had come back
  // from there.
  const unsave = async (id: number, restored: boolean) => {
    deps.setNotice(null);
    try {
      await commands.trashBookmark(id);
      if (!restored) await commands.deleteForever(id);
    } catch (failure) {
      alert(failure);
      deps.refresh();
      return;
    }
    deps.refresh();
    deps.setNotice({ text: translate("add.removed") });
  };

  // Answers the bookmark already saved under the address, else nothing.
  const saveLink = async (record: SaveRecord): Promise<Bookmark | undefined> => {
    const inbox = record.destination === "inbox";
    const reply = (await commands.addBookmark(record.url, record.title ?? null, inbox ? null : record.collectionId, record.tags)) as AddReply;
    if (reply.existing) {
      deps.setNotice({ text: translate("notice.linkExisting"), show: () => deps.openEditor(reply.bookmark) });
      return reply.bookmark;
    }
    const id = reply.bookmark.id;
    const collectionId = record.collectionId ?? reply.bookmark.collection_id ?? null;
    try {
      // A new link lands in the Inbox; any other place takes it out of there.
      if (!inbox) await commands.bulkUpdate([id], { action: "move", collection_id: collectionId });
      if (record.destination === "reading") await commands.bulkUpdate([id], { action: "reading", reading: true });
    } catch (failure) {
      alert(failure);
      deps.refresh();
      return undefined;
    }
    deps.refresh();
    const place = placeName(record.destination, collectionId, deps.collections());
    const text = reply.restored ? (inbox ? translate("notice.restoredLink") : translate("add.restoredTo", { place })) : translate("add.savedTo", { place });
    deps.setNotice({ text, glass: true, undo: () => void unsave(id, reply.restored) });
    return undefined;
  };

  // Rejects on failure, so that the editor keeps its values and shows why.
  const saveEdit = async (bookmark: Bookmark, changes: EditorChanges): Promise<void> => {
    const reply = (await commands.updateBookmark(bookmark.id, {
      title: changes.title,
      notes: changes.notes,
      tags: changes.tags,
      collection: changes.collection_id,
    })) as ChangeReply;
    const undoFn = undoing(reply.command);
    deps.setNotice({ text: translate("notice.saved"), ...(undoFn ? { undo: undoFn } : {}) });
  };

  const trash = async (bookmark: Pick<Bookmark, "id">) => {
    try {
      const reply = (await commands.trashBookmark(bookmark.id)) as ChangeReply;
      deps.closeEditorFor([bookmark.id]);
      const undoFn = undoing(reply.command);
      deps.setNotice({ text: translate("notice.trashed"), ...(undoFn ? { undo: undoFn } : {}) });
    } catch (failure) {
      alert(failure);
    }
  };

  const restore = async (bookmark: Pick<Bookmark, "id">) => {
    try {
      const reply = (await commands.restoreBookmark(bookmark.id)) as ChangeReply;
      const undoFn = undoing(reply.command);
      deps.setNotice({ text: translate("notice.restored"), ...(undoFn ? { undo: undoFn } : {}) });
    } catch (failure) {
      alert(failure);
    }
  };

  const move = async (bookmark: Pick<Bookmark, "id">, collectionId: number | null) => {
    try {
      const reply = (await commands.updateBookmark(bookmark.id, { collection: collectionId })) as ChangeReply;
      const undoFn = undoing(reply.command);
      const target = collectionId === null ? undefined : deps.collections().find((c) => c.id === collectionId);
      const text = target ? translate("notice.moved", { name: clipTitle(target.name) }) : translate("notice.movedOut");
      deps.setNotice({ text, ...(undoFn ? { undo: undoFn } : {}) });
    } catch (failure) {
      alert(failure);
    }
  };

  // One change to many bookmarks; a failure offers to run the same change on the same ids.
  const runBulk = async (ids: readonly number[], change: BulkChange): Promise<boolean> => {
    deps.setNotice(null);
    const list = [...ids];
    const texts = bulkTexts(change, deps.collections());
    try {
      const reply = (await commands.bulkUpdate(list, change)) as { count?: number; changed?: number; command?: number | null };
      if (change.action === "trash" || change.action === "restore") {
        deps.clearSelection();
        deps.closeEditorFor(list);
      }
      if (change.action === "new_collection") deps.refreshCatalog();
      const count = reply.count ?? reply.changed ?? list.length;
      const undoFn = undoing(reply.command);
      deps.setNotice({ text: translate(texts.done, { ...texts.values, count }), ...(undoFn ? { undo: undoFn } : {}) });
      return true;
    } catch (failure) {
      deps.setNotice({ text: translate(texts.failed, { ...texts.values, count: list.length, reason: errorReason(failure) }), alert: true, retry: () => void runBulk(list, change) });
      return false;
    }
  };

  const deleteSelectedForever = async (ids: readonly number[]) => {
    const answer = (await commands.deleteForeverMany([...ids])) as number | { count?: number } | null;
    const count = typeof answer === "number" ? answer : answer?.count ?? ids.length;
    deps.clearSelection();
    deps.closeEditorFor(ids);
    deps.refresh();
    deps.setNotice({ text: translate("bulk.purged", { count }) });
  };

  const createCollection = async (name: string, parent: number | null) => {
    await commands.createCollection(name, parent);
    deps.refreshCatalog();
  };

  // The confirmed deletions reject, so that their dialog shows the error and stays.
  const deleteCollection = async (collection: Collection) => {
    await commands.deleteCollection(collection.id);
    deps.refresh();
    deps.refreshCatalog();
    deps.setNotice({ text: translate("notice.deleted") });
  };

  const emptyTrash = async () => {
    const answer = (await commands.emptyTrash()) as number | { count?: number; deleted?: number } | null;
    const count = typeof answer === "number" ? answer : answer?.count ?? answer?.deleted ?? 0;
    deps.refresh();
    deps.refreshCatalog();
    deps.setNotice({ text: translate("notice.emptied", { count }) });
  };

  const deleteForever = async (bookmark: Pick<Bookmark, "id">) => {
    await commands.deleteForever(bookmark.id);
    deps.closeEditorFor([bookmark.id]);
    deps.refresh();
    deps.setNotice({ text: translate("notice.purged") });
  };

  // The Reading and read toggles: a second press within 3 seconds asks for the opposite of
  // what the first asked, whatever the record said when it was drawn.
  const memory = new Map<string, { asked: boolean; at: number }>();
  const toggleState = async (bookmark: Pick<Bookmark, "id" | "reading_at" | "read_at">, which: "reading" | "read", wanted?: boolean) => {
    const key = `${which}:${bookmark.id}`;
    const remembered = memory.get(key);
    const now = Date.now();
    const current = remembered && now - remembered.at < READING_MEMORY_MS ? remembered.asked : (which === "reading" ? bookmark.reading_at : bookmark.read_at) !== null;
    const asked = wanted ?? !current;
    const entry = { asked, at: now };
    memory.set(key, entry);
    try {
      const reply = (await commands.bulkUpdate([bookmark.id], which === "reading" ? { action: "reading", reading: asked } : { action: "read", read: asked })) as { command?: number | null };
      const undoFn = undoing(reply?.command);
      const text = which === "reading" ? (asked ? "notice.toReading" : "notice.fromReading") : asked ? "notice.markedRead" : "notice.markedUnread";
      deps.setNotice({ text: translate(text), ...(undoFn ? { undo: undoFn } : {}) });
    } catch (failure) {
      if (memory.get(key) === entry) memory.delete(key);
      alert(failure);
    }
  };

  const favorite = async (bookmark: Pick<Bookmark, "id" | "is_favorite">) => {
    try {
      await commands.updateBookmark(bookmark.id, { is_favorite: !bookmark.is_favorite });
    } catch (failure) {
      alert(failure);
    }
  };

  const copy = async (text: string) => {
    try {
      if (!navigator.clipboard) throw new Error("no clipboard");
      await navigator.clipboard.writeText(text);
      deps.setNotice({ text: translate("notice.copied") });
    } catch {
      deps.setNotice({ text: translate("notice.copyFailed"), alert: true });
    }
  };

  const open = async (url: string) => {
    const href = safeHref(url);
    if (!href) return;
    try {
      await commands.openUrlExternal(href);
    } catch (failure) {
      alert(failure);
    }
  };

  const refresh = async (bookmark: Pick<Bookmark, "id" | "image_url" | "favicon_url" | "site_name">) => {
    try {
      const reply = (await commands.refreshPreview(bookmark.id)) as { bookmark?: Bookmark; changed?: boolean } | Bookmark | null;
      const after = reply && "bookmark" in reply && reply.bookmark ? reply.bookmark : (reply as Bookmark | null);
      const changed =
        reply && "changed" in reply && typeof reply.changed === "boolean"
          ? reply.changed
          : Boolean(after && (after.image_url !== bookmark.image_url || after.favicon_url !== bookmark.favicon_url || after.site_name !== bookmark.site_name));
      const picture = after?.image_url ?? bookmark.image_url;
      deps.setNotice({ text: translate(changed ? "notice.previewRefreshed" : picture ? "notice.previewUnchanged" : "notice.noPicture") });
    } catch (failure) {
      alert(failure);
    }
  };

  return { undo, undoing, saveLink, unsave, saveEdit, trash, restore, move, runBulk, deleteSelectedForever, createCollection, deleteCollection, emptyTrash, deleteForever, alert, toggleState, favorite, copy, open, refresh };
}

export type LibraryActions = ReturnType<typeof libraryActions>;

export function deleteForeverTitle(bookmark: Pick<Bookmark, "title" | "url">): string {
  return clipTitle(bookmark.title || bookmark.url);
}
