// The unfinished contents of a shareable list, gathered while the person works.

export interface BundleBookmark {
  id: number;
  title?: string;
  deleted_at?: string | null;
  [field: string]: unknown;
}

export interface BundleFeed {
  uid: string;
  [field: string]: unknown;
}

export type Origin = { kind: "collection"; id: number } | { kind: "tag"; name: string } | { kind: "links" } | { kind: "feeds" };

export type Entry = { kind: "bookmark"; bookmark: BundleBookmark; useNote: boolean } | { kind: "feed"; feed: BundleFeed };

export interface Section {
  key: string;
  origin: Origin;
  name: string;
  entries: Entry[];
}

export interface BundleContents {
  sections: Section[];
  title: string;
  titleEdited: boolean;
  description: string;
  author: string;
  hidden: boolean;
  open: boolean;
  left: number;
  flash: { key: string; nonce: number } | null;
}

export type Translate = (key: string, values?: Record<string, unknown>) => string;

const TITLE_LIMIT = 120;

export function sectionKey(origin: Origin): string {
  if (origin.kind === "collection") return `collection:${origin.id}`;
  if (origin.kind === "tag") return `tag:${origin.name}`;
  return origin.kind;
}

export function entryKey(entry: Entry): string {
  return entry.kind === "bookmark" ? `b:${entry.bookmark.id}` : `f:${entry.feed.uid}`;
}

function empty(author = ""): BundleContents {
  return { sections: [], title: "", titleEdited: false, description: "", author, hidden: false, open: false, left: 0, flash: null };
}

// Links first, then collections and tags in the order added, then feeds.
function ordered(sections: Section[]): Section[] {
  const rank = (section: Section) => (section.origin.kind === "links" ? 0 : section.origin.kind === "feeds" ? 2 : 1);
  return [...sections].sort((a, b) => rank(a) - rank(b));
}

export class BundleStore {
  private contents: BundleContents;
  private added = new Map<string, number>();
  private counter = 0;
  private nonce = 0;
  private listeners = new Set<() => void>();

  constructor(private readonly t: Translate, author = "") {
    this.contents = empty(author);
  }

  get(): BundleContents {
    return this.contents;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(next: BundleContents): void {
    this.contents = next;
    for (const listener of [...this.listeners]) listener();
  }

  get generation(): number {
    return this.counter;
  }

  tracked(): number {
    return this.added.size;
  }

  private known(): Set<string> {
    const keys = new Set<string>();
    for (const section of this.contents.sections) for (const entry of section.entries) keys.add(entryKey(entry));
    return keys;
  }

  // New entries only: none already in any section, none twice, no deleted bookmark.
  private fresh(entries: Entry[]): Entry[] {
    const seen = this.known();
    const out: Entry[] = [];
    for (const entry of entries) {
      if (entry.kind === "bookmark" && entry.bookmark.deleted_at) continue;
      const key = entryKey(entry);
      if (seen.has(key)) continue;
      seen.add(key);
      out.push(entry);
      this.counter += 1;
      this.added.set(key, this.counter);
    }
    return out;
  }

  private appendTo(origin: Origin, name: string, entries: Entry[]): number {
    const additions = this.fresh(entries);
    const key = sectionKey(origin);
    const sections = this.contents.sections.map((section) => ({ ...section }));
    let section = sections.find((s) => s.key === key);
    if (!section && additions.length > 0) {
      section = { key, origin, name, entries: [] };
      sections.push(section);
    }
    if (section) section.entries = [...section.entries, ...additions];
    this.set({ ...this.contents, sections: ordered(sections), left: 0 });
    return additions.length;
  }

  addBookmarks(bookmarks: BundleBookmark[]) {
    const added = this.appendTo({ kind: "links" }, this.t("bundle.links"), bookmarks.map((bookmark) => ({ kind: "bookmark", bookmark, useNote: false })));
    return { kind: "bookmarks" as const, added, total: bookmarks.length };
  }

  addFeeds(feeds: BundleFeed[]) {
    const added = this.appendTo({ kind: "feeds" }, this.t("bundle.feeds"), feeds.map((feed) => ({ kind: "feed", feed })));
    return { kind: "feeds" as const, added, total: feeds.length };
  }

  private addOwnSection(origin: Origin, name: string, bookmarks: BundleBookmark[]) {
    const key = sectionKey(origin);
    if (this.contents.sections.some((section) => section.key === key)) {
      this.nonce += 1;
      this.set({ ...this.contents, flash: { key, nonce: this.nonce } });
      return { kind: "already" as const, name };
    }
    const additions = this.fresh(bookmarks.map((bookmark) => ({ kind: "bookmark", bookmark, useNote: false })));
    const sections = ordered([...this.contents.sections, { key, origin, name, entries: additions }]);
    this.set({ ...this.contents, sections, left: 0 });
    return { kind: "section" as const, name, added: additions.length, total: bookmarks.length };
  }

  addCollection(collection: { id: number; name: string }, bookmarks: BundleBookmark[]) {
    return this.addOwnSection({ kind: "collection", id: collection.id }, collection.name, bookmarks);
  }

  addTag(tag: string, bookmarks: BundleBookmark[]) {
    return this.addOwnSection({ kind: "tag", name: tag }, tag, bookmarks);
  }

  private withoutEntries(sections: Section[]): Section[] {
    return sections.filter((section) => section.entries.length > 0);
  }

  removeEntry(key: string): void {
    this.added.delete(key);
    const sections = this.contents.sections.map((section) => ({ ...section, entries: section.entries.filter((entry) => entryKey(entry) !== key) }));
    this.set({ ...this.contents, sections: this.withoutEntries(sections) });
  }

  removeSection(key: string): void {
    const section = this.contents.sections.find((s) => s.key === key);
    for (const entry of section?.entries ?? []) this.added.delete(entryKey(entry));
    this.set({ ...this.contents, sections: this.contents.sections.filter((s) => s.key !== key) });
  }

  setUseNote(key: string, useNote: boolean): void {
    const sections = this.contents.sections.map((section) => ({
      ...section,
      entries: section.entries.map((entry) => (entry.kind === "bookmark" && entryKey(entry) === key ? { ...entry, useNote } : entry)),
    }));
    this.set({ ...this.contents, sections });
  }

  setTitle(title: string): void {
    this.set({ ...this.contents, title: [...title].slice(0, TITLE_LIMIT).join(""), titleEdited: true });
  }
  setDescription(description: string): void {
    this.set({ ...this.contents, description });
  }
  setAuthor(author: string): void {
    this.set({ ...this.contents, author });
  }
  setHidden(hidden: boolean): void {
    this.set({ ...this.contents, hidden });
  }
  setOpen(open: boolean): void {
    this.set({ ...this.contents, open });
  }

  // The title shown while the person has not written one.
  title(): string {
    if (this.contents.titleEdited) return this.contents.title;
    const named = this.contents.sections.filter((s) => s.origin.kind === "collection" || s.origin.kind === "tag");
    const first = named[0];
    let title: string;
    if (!first) title = this.t("bundle.untitled");
    else if (named.length === 1) title = first.name;
    else title = this.t("bundle.titleMore", { name: first.name, count: named.length - 1 });
    return [...title].slice(0, TITLE_LIMIT).join("");
  }

  clear() {
    const { sections, title, titleEdited, description, author } = this.contents;
    const snapshot = { sections, title, titleEdited, description, author, added: new Map(this.added) };
    this.added = new Map();
    this.set({ ...empty(this.contents.author), hidden: this.contents.hidden });
    return snapshot;
  }

  restore(snapshot: ReturnType<BundleStore["clear"]>): void {
    this.added = new Map(snapshot.added);
    this.set({
      ...this.contents,
      sections: snapshot.sections,
      title: snapshot.title,
      titleEdited: snapshot.titleEdited,
      description: snapshot.description,
      author: snapshot.author,
    });
  }

  // Drops entries that no longer exist; entries added after `upTo` stay regardless.
  prune(keptBookmarks: ReadonlySet<number>, keptFeeds: ReadonlySet<string> | null, upTo: number): number {
    let dropped = 0;
    const sections = this.contents.sections.map((section) => ({
      ...section,
      entries: section.entries.filter((entry) => {
        const key = entryKey(entry);
        if ((this.added.get(key) ?? 0) > upTo) return true;
        const gone = entry.kind === "bookmark" ? !keptBookmarks.has(entry.bookmark.id) : keptFeeds !== null && !keptFeeds.has(entry.feed.uid);
        if (gone) {
          dropped += 1;
          this.added.delete(key);
        }
        return !gone;
      }),
    }));
    if (dropped > 0) this.set({ ...this.contents, sections: this.withoutEntries(sections), left: this.contents.left + dropped });
    return dropped;
  }

  follow(collections: { id: number; name: string }[]): void {
    const names = new Map(collections.map((c) => [c.id, c.name]));
    const sections = this.contents.sections.map((section) =>
      section.origin.kind === "collection" && names.has(section.origin.id) ? { ...section, name: names.get(section.origin.id)! } : section,
    );
    this.set({ ...this.contents, sections });
  }

  reset(): void {
    this.added = new Map();
    this.counter = 0;
    this.set(empty(this.contents.author));
  }

  model() {
    const title = this.title().trim() || this.t("bundle.untitled");
    return {
      title,
      description: this.contents.description,
      author_name: this.contents.author,
      feeds_section: this.t("bundle.feeds"),
      links_word: this.t("bundle.linksWord"),
      sections: this.contents.sections.map((section) => ({
        name: section.origin.kind === "links" ? this.t("bundle.links") : section.origin.kind === "feeds" ? this.t("bundle.feeds") : section.name,
        origin: section.origin,
        items: section.entries.map((entry) =>
          entry.kind === "bookmark" ? { kind: "bookmark", id: entry.bookmark.id, use_note: entry.useNote } : { kind: "feed", uid: entry.feed.uid },
        ),
      })),
    };
  }
}
