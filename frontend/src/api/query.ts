// The bookmark query and patch records, built from what the views hold.

export interface BookmarkFilters {
  search?: string;
  collectionId?: number | null;
  onlyCollection?: boolean;
  tag?: string | null;
  domain?: string | null;
  favorites?: boolean;
  inbox?: boolean;
  trash?: boolean;
  reading?: boolean;
  offline?: boolean;
  feed?: boolean;
  read?: boolean | null;
}

export type QueryExtra = Record<string, unknown>;

export function bookmarkQuery(filters: BookmarkFilters, extra: QueryExtra = {}) {
  const query: Record<string, unknown> = {};
  const search = filters.search?.trim() ?? "";
  if (search !== "") query.search = search;
  if (filters.collectionId !== undefined && filters.collectionId !== null) {
    query.collection_id = filters.collectionId;
  }
  query.only_collection = filters.onlyCollection ?? false;
  if (filters.tag) query.tag = filters.tag;
  if (filters.domain) query.domain = filters.domain;
  query.only_favorites = filters.favorites ?? false;
  query.only_inbox = filters.inbox ?? false;
  query.only_trash = filters.trash ?? false;
  query.only_reading = filters.reading ?? false;
  query.only_offline = filters.offline ?? false;
  query.only_feed = filters.feed ?? false;
  if (filters.read !== undefined && filters.read !== null) query.read = filters.read;
  for (const [key, value] of Object.entries(extra)) {
    if (value !== undefined) query[key] = value;
  }
  return query;
}

// What the editor changed. `collection` undefined: untouched; null: no collection.
export interface BookmarkEdit {
  title?: string;
  notes?: string;
  is_favorite?: boolean;
  tags?: string[];
  collection?: number | null;
}

export type CollectionAction = { action: "keep" } | { action: "clear" } | { action: "set"; id: number };

export function bookmarkPatch(edit: BookmarkEdit) {
  const patch: Record<string, unknown> = {};
  if (edit.title !== undefined) patch.title = edit.title;
  if (edit.notes !== undefined) patch.notes = edit.notes;
  if (edit.is_favorite !== undefined) patch.is_favorite = edit.is_favorite;
  if (edit.tags !== undefined) patch.tags = edit.tags;
  let collection: CollectionAction;
  if (!("collection" in edit) || edit.collection === undefined) collection = { action: "keep" };
  else if (edit.collection === null) collection = { action: "clear" };
  else collection = { action: "set", id: edit.collection };
  patch.collection = collection;
  return patch;
}
