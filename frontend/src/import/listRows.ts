// The preview rows of a list being imported: its groups as the person sees them, which of
// their new items are taken, and what the group check boxes do.

export interface ListItem {
  kind: "link" | "feed";
  url: string;
  title?: string | null;
  host?: string | null;
  status: "new" | "saved" | "in_trash" | "followed";
  bookmark_id?: number | null;
  feed_uid?: string | null;
}

export interface ListGroup {
  name?: string | null;
  tag?: string | null;
  items: ListItem[];
}

export interface ShownGroup {
  key: string;
  // null: the unnamed group's links ("Links") or feeds ("Feeds").
  name: string | null;
  part: "links" | "feeds" | "named";
  tag: string | null;
  items: ListItem[];
  header: boolean;
}

// More than this many items: the first few and a "more" row until the group is opened.
export const FOLD_OVER = 8;
export const FOLDED_SHOWN = 5;

// A named group as it is; an unnamed one split into its links and its feeds. No header when
// the list is one unnamed group with nothing new in it.
export function shownGroups(groups: readonly ListGroup[]): ShownGroup[] {
  const out: ShownGroup[] = [];
  groups.forEach((group, index) => {
    if (group.name) {
      out.push({ key: `g${index}`, name: group.name, part: "named", tag: group.tag ?? null, items: group.items, header: true });
      return;
    }
    const links = group.items.filter((item) => item.kind === "link");
    const feeds = group.items.filter((item) => item.kind === "feed");
    if (links.length > 0) out.push({ key: `g${index}l`, name: null, part: "links", tag: group.tag ?? null, items: links, header: true });
    if (feeds.length > 0) out.push({ key: `g${index}f`, name: null, part: "feeds", tag: group.tag ?? null, items: feeds, header: true });
  });
  const single = groups.length === 1 && !groups[0]!.name && !groups[0]!.items.some((item) => item.status === "new");
  if (single) for (const group of out) group.header = false;
  return out;
}

export interface Choices {
  // Links left out (at first none) and feeds chosen to follow (at first every new one).
  leftOut: ReadonlySet<string>;
  follow: ReadonlySet<string>;
}

export function taken(item: ListItem, choices: Choices): boolean {
  if (item.status !== "new") return false;
  return item.kind === "link" ? !choices.leftOut.has(item.url) : choices.follow.has(item.url);
}

export function toggleItem(item: ListItem, choices: Choices): Choices {
  if (item.status !== "new") return choices;
  if (item.kind === "link") {
    const leftOut = new Set(choices.leftOut);
    if (leftOut.has(item.url)) leftOut.delete(item.url);
    else leftOut.add(item.url);
    return { ...choices, leftOut };
  }
  const follow = new Set(choices.follow);
  if (follow.has(item.url)) follow.delete(item.url);
  else follow.add(item.url);
  return { ...choices, follow };
}

// The group box over the group's new items: "all", "some", or null when it has none new.
export function groupState(group: ShownGroup, choices: Choices): "all" | "some" | "none" | null {
  const fresh = group.items.filter((item) => item.status === "new");
  if (fresh.length === 0) return null;
  const count = fresh.filter((item) => taken(item, choices)).length;
  return count === fresh.length ? "all" : count === 0 ? "none" : "some";
}

// Checked: leaves out all its new links and unfollows all its new feeds; else takes them all.
export function toggleGroup(group: ShownGroup, choices: Choices): Choices {
  const all = groupState(group, choices) === "all";
  const leftOut = new Set(choices.leftOut);
  const follow = new Set(choices.follow);
  for (const item of group.items) {
    if (item.status !== "new") continue;
    if (item.kind === "link") {
      if (all) leftOut.add(item.url);
      else leftOut.delete(item.url);
    } else if (all) follow.delete(item.url);
    else follow.add(item.url);
  }
  return { leftOut, follow };
}

// The new links still taken and the new feeds chosen, over every group.
export function takenCounts(groups: readonly ListGroup[], choices: Choices): { links: number; feeds: number } {
  let links = 0;
  let feeds = 0;
  for (const group of groups)
    for (const item of group.items)
      if (taken(item, choices)) {
        if (item.kind === "link") links += 1;
        else feeds += 1;
      }
  return { links, feeds };
}

export type RowEntry =
  | { kind: "notice"; key: string }
  | { kind: "header"; key: string; group: ShownGroup }
  | { kind: "item"; key: string; group: ShownGroup; item: ListItem }
  | { kind: "more"; key: string; group: ShownGroup; hidden: number };

// The preview's rows in order, as the virtualised list draws them: the notice of a newer list,
// then each group's header, its items (five and a "more" row while a long group is folded).
export function rowEntries(groups: readonly ShownGroup[], opened: ReadonlySet<string>, newer: boolean): RowEntry[] {
  const rows: RowEntry[] = [];
  if (newer) rows.push({ kind: "notice", key: "notice" });
  for (const group of groups) {
    if (group.header) rows.push({ kind: "header", key: `${group.key}:h`, group });
    const folded = group.items.length > FOLD_OVER && !opened.has(group.key);
    const items = folded ? group.items.slice(0, FOLDED_SHOWN) : group.items;
    items.forEach((item, index) => rows.push({ kind: "item", key: `${group.key}:${index}`, group, item }));
    if (folded) rows.push({ kind: "more", key: `${group.key}:more`, group, hidden: group.items.length - FOLDED_SHOWN });
  }
  return rows;
}

export const ROW_ESTIMATES = { notice: 64, header: 36, item: 32, more: 32 } as const;

// The list's updated date as day, short month and year; the raw text when it is not a date.
export function updatedText(updated: string | null | undefined, locale?: string): string | null {
  if (!updated) return null;
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(updated.trim());
  if (!match) return updated;
  const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const date = new Date(Date.UTC(year, month - 1, day));
  if (date.getUTCFullYear() !== year || date.getUTCMonth() !== month - 1 || date.getUTCDate() !== day) return updated;
  return new Intl.DateTimeFormat(locale, { day: "numeric", month: "short", year: "numeric", timeZone: "UTC" }).format(date);
}
