// What a browser bookmark export holds, worked out in the page before anything is sent: the
// links with their folder paths and tags, and what is skipped and why.

export interface PreviewLink {
  url: string;
  title: string;
  path: string[];
  tags: string[];
  addedAt: number | null;
}

export type SkipReason = "not_web" | "invalid" | "repeated";

export interface BookmarkPreview {
  links: PreviewLink[];
  skipped: { address: string; reason: SkipReason }[];
  folders: number;
}

const NAMED: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: "\u00a0" };

export function decodeEntities(text: string): string {
  return text.replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (whole, name: string) => {
    if (name[0] === "#") {
      const code = name[1] === "x" || name[1] === "X" ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return Number.isFinite(code) && code >= 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
    }
    return NAMED[name.toLowerCase()] ?? whole;
  });
}

function cleanText(raw: string): string {
  return decodeEntities(raw.replace(/<[^>]*>/g, "")).replace(/\s+/g, " ").trim();
}

function attributes(raw: string): Map<string, string> {
  const out = new Map<string, string>();
  for (const match of raw.matchAll(/([^\s=/>]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))?/g)) {
    const name = match[1]!.toLowerCase();
    if (!out.has(name)) out.set(name, decodeEntities(match[2] ?? match[3] ?? match[4] ?? ""));
  }
  return out;
}

const MICROS = 100_000_000_000_000;
const MILLIS = 100_000_000_000;
const EARLIEST = Date.UTC(1990, 0, 1);
const DAY = 86_400_000;

// Milliseconds since 1970, or null when the date is missing, unreadable or out of range.
export function readAddDate(text: string | undefined, now: number = Date.now()): number | null {
  if (text === undefined) return null;
  const value = text.trim();
  let time: number;
  if (/^\d+$/.test(value)) {
    const number = Number(value);
    time = number >= MICROS ? number / 1000 : number >= MILLIS ? number : number * 1000;
  } else if (/^\d{4}-\d{2}-\d{2}T/.test(value)) time = Date.parse(value);
  else return null;
  if (!Number.isFinite(time) || time < EARLIEST || time > now + DAY) return null;
  return Math.floor(time);
}

function addressProblem(address: string): SkipReason | null {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return "invalid";
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return "not_web";
  if (!url.hostname || address.length > 8192) return "invalid";
  return null;
}

interface Folder {
  name: string;
  toolbar: boolean;
  unfiled: boolean;
}

export function previewBookmarks(html: string, now: number = Date.now()): BookmarkPreview {
  const tags = [...html.matchAll(/<(\/?)(dl|dt|dd|h3|a|p)\b([^>]*)>/gi)];
  const candidates: { address: string; title: string; path: Folder[]; tags: string[]; added: string | undefined }[] = [];
  const topLevel: Folder[] = [];
  // The folders the open lists belong to; null for a list no heading named.
  const open: (Folder | null)[] = [];
  let pending: Folder | null = null;
  const textAfter = (index: number) => {
    const here = tags[index]!;
    const start = here.index! + here[0].length;
    const end = index + 1 < tags.length ? tags[index + 1]!.index! : html.length;
    return cleanText(html.slice(start, end));
  };
  tags.forEach((tag, index) => {
    const closing = tag[1] === "/";
    const name = tag[2]!.toLowerCase();
    if (name === "dl") {
      if (closing) open.pop();
      else {
        open.push(pending);
        pending = null;
      }
      return;
    }
    if (closing) return;
    const attrs = attributes(tag[3] ?? "");
    if (name === "h3") {
      pending = {
        name: textAfter(index),
        toolbar: (attrs.get("personal_toolbar_folder") ?? "").toLowerCase() === "true",
        unfiled: (attrs.get("unfiled_bookmarks_folder") ?? "").toLowerCase() === "true",
      };
      // A heading directly inside the outermost list is a top-level folder.
      if (open.filter((folder) => folder !== null).length === 0) topLevel.push(pending);
      return;
    }
    if (name === "a" && attrs.has("href")) {
      candidates.push({
        address: (attrs.get("href") ?? "").trim(),
        title: textAfter(index),
        path: open.filter((folder): folder is Folder => folder !== null),
        tags: (attrs.get("tags") ?? "").split(","),
        added: attrs.get("add_date"),
      });
    }
  });

  const unfiledRoot = topLevel.some((folder) => folder.unfiled);
  const toolbarRoot = !unfiledRoot && topLevel.some((folder) => folder.toolbar);
  const seen = new Set<string>();
  const folderPaths = new Set<string>();
  const preview: BookmarkPreview = { links: [], skipped: [], folders: 0 };
  for (const candidate of candidates) {
    const problem = addressProblem(candidate.address);
    if (problem) {
      preview.skipped.push({ address: candidate.address, reason: problem });
      continue;
    }
    if (seen.has(candidate.address)) {
      preview.skipped.push({ address: candidate.address, reason: "repeated" });
      continue;
    }
    seen.add(candidate.address);
    let path = candidate.path;
    if (unfiledRoot) path = path.filter((folder, depth) => !(depth === 0 && (folder.toolbar || folder.unfiled)));
    else if (toolbarRoot) path = path.slice(1);
    const names = path.map((folder) => folder.name);
    const kept = names.slice(0, 3);
    const linkTags: string[] = [];
    for (const tag of [...names.slice(3), ...candidate.tags]) {
      const clean = tag.trim().toLowerCase();
      if (clean !== "" && !linkTags.includes(clean)) linkTags.push(clean);
    }
    if (kept.length > 0) folderPaths.add(JSON.stringify(kept));
    preview.links.push({ url: candidate.address, title: candidate.title, path: kept, tags: linkTags, addedAt: readAddDate(candidate.added, now) });
  }
  preview.folders = folderPaths.size;
  return preview;
}

// The feeds of an OPML text: outlines that carry an xmlUrl attribute.
export function opmlFeedCount(text: string): number {
  let count = 0;
  for (const match of text.matchAll(/<outline\b([^>]*)>/gi)) if (attributes(match[1] ?? "").has("xmlurl")) count += 1;
  return count;
}
