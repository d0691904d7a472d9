// Saving the open post: S to the library, R to Reading, F to Favorites, each with its notice
// and its undo.

import { errorText } from "../api/errors";
import { translate } from "../i18n/i18n";
import type { Notice } from "../layout/notices";
import type { Post } from "./feedTexts";

export interface HeldBookmark {
  id: number;
  revision: number;
  reading_at: string | null;
  is_favorite: boolean;
}

export interface SaveAnswer {
  bookmark: HeldBookmark;
  created: boolean;
  command: number | null;
}

export interface SaveDeps {
  saveFeedItem: (id: number, place: "library" | "reading", favorite: boolean) => Promise<SaveAnswer>;
  bulkUpdate: (ids: number[], change: unknown) => Promise<{ command?: number | null } | null>;
  trashBookmark: (id: number) => Promise<HeldBookmark | null>;
  deleteForever: (id: number) => Promise<unknown>;
  undo: (command: number) => void;
  notice: (notice: Notice | null) => void;
  // The held bookmark of the post changed (saved, sent to Reading, made a favourite).
  held: (bookmark: HeldBookmark) => void;
  showBookmark: (id: number) => void;
}

export type SaveKey = "S" | "R" | "F";

// Takes back a bookmark the save created. It goes for good only while nobody changed it since
// the save (its revision is the saved one plus the move to the Trash); an edited one, for one
// made through "Show it", stays in the Trash and the notice says so.
export async function unsaveCreated(saved: HeldBookmark, deps: Pick<SaveDeps, "trashBookmark" | "deleteForever" | "notice">): Promise<void> {
  deps.notice(null);
  try {
    const trashed = await deps.trashBookmark(saved.id);
    if (trashed && trashed.revision !== saved.revision + 1) {
      deps.notice({ text: translate("feeds.notice.keptInTrash") });
      return;
    }
    await deps.deleteForever(saved.id);
  } catch (failure) {
    deps.notice({ text: errorText(failure), alert: true });
    return;
  }
  deps.notice({ text: translate("add.removed") });
}

export async function savePost(key: SaveKey, post: Pick<Post, "id" | "url" | "bookmark_id">, held: HeldBookmark | null, deps: SaveDeps): Promise<void> {
  if (!post.url) {
    deps.notice({ text: translate("feeds.notice.noLink"), alert: true });
    return;
  }
  if (key === "S" && post.bookmark_id !== null) {
    deps.notice({ text: translate("feeds.notice.alreadySaved") });
    return;
  }
  const undoWith = (command: number | null | undefined) => (command === null || command === undefined ? {} : { undo: () => deps.undo(command) });
  try {
    if (key === "R" && held && held.id === post.bookmark_id && held.reading_at) {
      const reply = await deps.bulkUpdate([held.id], { action: "reading", reading: false });
      deps.held({ ...held, reading_at: null });
      deps.notice({ text: translate("notice.fromReading"), ...undoWith(reply?.command) });
      return;
    }
    if (key === "F" && held && held.id === post.bookmark_id && held.is_favorite) {
      const reply = await deps.bulkUpdate([held.id], { action: "favorite", favorite: false });
      deps.held({ ...held, is_favorite: false });
      deps.notice({ text: translate("feeds.notice.unfavorited"), ...undoWith(reply?.command) });
      return;
    }
    const answer = await deps.saveFeedItem(post.id, key === "R" ? "reading" : "library", key === "F");
    let bookmark = answer.bookmark;
    let second: number | null | undefined;
    let changed = false;
    if (key === "R" && !bookmark.reading_at) {
      second = (await deps.bulkUpdate([bookmark.id], { action: "reading", reading: true }))?.command;
      bookmark = { ...bookmark, reading_at: new Date().toISOString() };
      changed = true;
    } else if (key === "F" && !bookmark.is_favorite) {
      second = (await deps.bulkUpdate([bookmark.id], { action: "favorite", favorite: true }))?.command;
      bookmark = { ...bookmark, is_favorite: true };
      changed = true;
    }
    deps.held(bookmark);
    if (!answer.created && answer.command === null && !changed) {
      deps.notice({ text: translate("feeds.notice.alreadySaved") });
      return;
    }
    const text = key === "R" ? translate("notice.toReading") : key === "F" ? translate("feeds.notice.favorited") : translate("add.savedTo", { place: translate("nav.all") });
    const saved = answer.bookmark;
    const undo = answer.created && !changed ? { undo: () => void unsaveCreated(saved, deps) } : undoWith(second ?? answer.command);
    deps.notice({
      text,
      ...undo,
      ...(answer.created ? { glass: true } : {}),
      ...(answer.created && key === "S" ? { show: () => deps.showBookmark(saved.id) } : {}),
    });
  } catch (failure) {
    deps.notice({ text: errorText(failure), alert: true });
  }
}
