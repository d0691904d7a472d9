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
