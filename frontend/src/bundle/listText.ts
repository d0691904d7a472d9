// What the bundle makes of its list: the file name and id, the size lines, the private-key mark
// and the Markdown copy.

export const LIST_LIMIT = 2_097_152;
export const LIST_WARNING = LIST_LIMIT * 0.8;
const MEGABYTE = 1_048_576;

// Lower case, letters and digits (with the marks after them), every other run one "-".
export function listFileStem(title: string): string {
  const text = title.normalize("NFC").toLowerCase();
  let out = "";
  let dash = false;
  for (const char of text) {
    if (/[\p{L}\p{N}]/u.test(char) || (/\p{M}/u.test(char) && out !== "" && !dash)) {
      out += char;
      dash = false;
    } else if (!dash) {
      out += "-";
      dash = true;
    }
  }
  out = [...out].slice(0, 64).join("").replace(/-+$/, "");
  return out;
}

export function listFileName(title: string, word = "list"): string {
  return `${listFileStem(title) || word}.ntac`;
}

export function listId(title: string): string {
  const out = title
    .normalize("NFC")
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .slice(0, 64)
    .replace(/-+$/, "");
  return out || "list";
}

export function megabytes(bytes: number, locale?: string): string {
  return `${new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(bytes / MEGABYTE)} MB`;
}

const SECRET_WORDS = new Set(["token", "key", "apikey", "secret", "auth", "password", "passwd", "sig", "signature", "session"]);

// An address whose query names something like a key: access_token, apiKey, X-Amz-Signature.
export function secretLooking(address: string | null | undefined): boolean {
  if (!address) return false;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  for (const name of url.searchParams.keys()) {
    const words = name
      .replace(/([a-z0-9])([A-Z])/g, "$1 $2")
      .split(/[^\p{L}\p{N}]+/u)
      .map((word) => word.toLowerCase())
      .filter(Boolean);
    if (words.some((word) => SECRET_WORDS.has(word))) return true;
  }
  return false;
}

// ---- Markdown ----------------------------------------------------------------------------

interface ListItem {
  type?: string;
  url?: string;
  title?: string;
  description?: string;
  site?: string;
}

interface ListDocument {
  title?: string;
  description?: string;
  sections?: { name?: string; items?: ListItem[] }[];
  items?: ListItem[];
}

const SPECIAL = /[\\`[\]()<>*_]/g;

export function escapeMarkdown(text: string): string {
  return text.replace(SPECIAL, (char) => `\\${char}`);
}

function oneLine(text: string): string {
  return text.replace(/\s+/gu, " ").trim();
}

// Each line escaped, and a leading block marker escaped too.
function escapeLines(text: string): string[] {
  return text.split(/\r\n|\r|\n/).map((line) => escapeMarkdown(line).replace(/^(\s*)(#|\+|\*|-|1\.)/, (_all, space: string, marker: string) => `${space}\\${marker}`));
}

function host(address: string): string {
  try {
    return new URL(address).hostname.replace(/^www\./, "");
  } catch {
    return address;
  }
}

// The address as a link target: http and https only, without the user's name and password,
// with the characters that would end the target encoded. Anything else is no link.
export function markdownTarget(address: string): string | null {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  url.username = "";
  url.password = "";
  return url.href.replace(/[()<>\\\s]/g, (char) => (char === "(" ? "%28" : char === ")" ? "%29" : char === "<" ? "%3C" : char === ">" ? "%3E" : char === "\\" ? "%5C" : encodeURIComponent(char)));
}

function link(text: string, address: string): string {
  const target = markdownTarget(address);
  if (target === null) return `${text} · ${escapeMarkdown(oneLine(address))}`;
  return `[${text}](${target})`;
}

function itemLine(item: ListItem, feedWord: string): string | null {
  const address = item.url ?? "";
  if (!address) return null;
  const title = escapeMarkdown(oneLine(item.title ?? "") || host(address));
  if (item.type === "feed") {
    if (item.site) return `- ${link(title, item.site)} · ${link(feedWord, address)}`;
    return `- ${link(title, address)}`;
  }
  let line = `- ${link(title, address)}`;
  const description = (item.description ?? "").trim();
  if (description) line += ` — ${escapeLines(description).join("\n  ")}`;
  return line;
}

export function listMarkdown(text: string, feedWord = "feed"): { markdown: string; count: number } {
  const list = JSON.parse(text) as ListDocument;
  const lines: string[] = [`# ${escapeMarkdown(oneLine(list.title ?? ""))}`, ""];
  const description = (list.description ?? "").trim();
  if (description) lines.push(...escapeLines(description), "");
  let count = 0;
  const group = (name: string | null, items: readonly ListItem[] | undefined) => {
    const written = (items ?? []).map((item) => itemLine(item, feedWord)).filter((line): line is string => line !== null);
    if (written.length === 0) return;
    if (name !== null) lines.push(`## ${escapeMarkdown(oneLine(name))}`, "");
    lines.push(...written, "");
    count += written.length;
  };
  group(null, list.items);
  for (const section of list.sections ?? []) group(section.name ?? "", section.items);
  return { markdown: `${lines.join("\n").replace(/\n+$/, "")}\n`, count };
}
