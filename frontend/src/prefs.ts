// The page's own choices, kept in the web view's local storage under "noraltac." keys.
// Storage may be missing or full: reads then give the fallback, writes are dropped quietly.

const PREFIX = "noraltac.";

export function readPref(key: string): string | undefined {
  try {
    const value = window.localStorage.getItem(PREFIX + key);
    return value === null ? undefined : value;
  } catch {
    return undefined;
  }
}

export function writePref(key: string, value: string): void {
  try {
    window.localStorage.setItem(PREFIX + key, value);
  } catch {
    // Full or unavailable storage: the choice lasts for this session only.
  }
}

export function readChoice<T extends string>(key: string, allowed: readonly T[], fallback: T): T {
  const value = readPref(key);
  return value !== undefined && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;
}

export function readNumberChoice(key: string, allowed: readonly number[], fallback: number): number {
  const value = readPref(key);
  if (value === undefined || value.trim() === "") return fallback;
  const number = Number(value);
  return allowed.includes(number) ? number : fallback;
}

function readJson(key: string): unknown {
  const text = readPref(key);
  if (text === undefined) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function readNumberList(key: string): number[] {
  const value = readJson(key);
  return Array.isArray(value) ? value.filter((item): item is number => typeof item === "number") : [];
}

export function readTextList(key: string): string[] {
  const value = readJson(key);
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];
}

export interface FeedsLast {
  feed: string | null;
  item: number | null;
  today: boolean;
}

export function readFeedsLast(): FeedsLast | undefined {
  const value = readJson("feeds.last");
  if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
  const record = value as { feed?: unknown; item?: unknown; today?: unknown };
  const feed = typeof record.feed === "string" ? record.feed : null;
  const item = typeof record.item === "number" ? record.item : null;
  return { feed, item, today: feed === null && record.today === true };
}

// The keys with a closed set of values, their values and defaults.
export const THEMES = ["light", "dark", "system"] as const;
export type ThemeChoice = (typeof THEMES)[number];
export const VIEWS = ["grid", "dense", "list"] as const;
export const SORTS = ["newest", "oldest", "title", "site"] as const;
export const MODES = ["bookmarks", "feeds"] as const;
export const OPEN_LINKS = ["browser", "reader"] as const;
export const READER_THEMES = ["auto", "white", "dark", "paper", "sepia"] as const;
export const READER_FONTS = ["serif", "sans"] as const;
export const READER_SIZES = [15, 16, 17, 18, 19, 20, 22, 24] as const;
export const READER_COLUMNS = ["narrow", "medium", "wide"] as const;
export const FEEDS_SHOW = ["unread", "all"] as const;
export const SETTINGS_GROUPS = ["connections", "reading", "feeds", "backups", "storage", "support"] as const;

export const readTheme = () => readChoice("theme", THEMES, "system");
export const readView = () => readChoice("view", VIEWS, "dense");
export const readSort = () => readChoice("sort", SORTS, "newest");
export const readMode = () => readChoice("mode", MODES, "bookmarks");
export const readOpenLinks = () => readChoice("openLinks", OPEN_LINKS, "reader");
export const readFeedsShow = () => readChoice("feeds.show", FEEDS_SHOW, "all");
export const readReaderSize = () => readNumberChoice("readerSize", READER_SIZES, 18);

export function readSettingsGroups(): string[] {
  const text = readPref("settingsGroups");
  if (text === undefined) return [];
  return text.split(",").filter((name) => (SETTINGS_GROUPS as readonly string[]).includes(name));
}

export function readSidebarFolded(section: "feeds" | "collections" | "tags"): boolean {
  return readChoice(`sidebar.${section}`, ["folded", "open"], "open") === "folded";
}
