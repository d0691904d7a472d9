// How typed tags and typed, pasted or dropped addresses are read, wherever they are entered.

import { currentLanguage } from "../i18n/i18n";

// ---- Tags ------------------------------------------------------------------------------------

// The comma, the full-width comma and the ideographic comma.
const SEPARATORS = /[,，、]/;

export function hasSeparator(text: string): boolean {
  return SEPARATORS.test(text);
}

// Each part trimmed and lower-cased in the interface language; empty parts dropped.
export function splitTags(text: string, locale: string = currentLanguage()): string[] {
  return text
    .split(SEPARATORS)
    .map((part) => part.trim().toLocaleLowerCase(locale))
    .filter((part) => part !== "");
}

// The tags with the typed parts added after them; a tag is never there twice.
export function addTags(tags: readonly string[], text: string, locale?: string): string[] {
  const out = [...tags];
  for (const tag of splitTags(text, locale)) if (!out.includes(tag)) out.push(tag);
  return out;
}

// The single-tag field takes only the first non-empty part.
export function firstTag(text: string, locale?: string): string | undefined {
  return splitTags(text, locale)[0];
}

export interface TagSuggestion {
  id: number;
  name: string;
  count: number;
}

export const SUGGESTION_LIMIT = 6;

function folded(text: string, locale?: string): string {
  return text.toLocaleLowerCase(locale).replaceAll("ё", "е");
}

// Library tags whose name holds the typed text, in the order given, at most six.
export function matchSuggestions(suggestions: readonly TagSuggestion[], typed: string, locale: string = currentLanguage()): TagSuggestion[] {
  const wanted = folded(typed.trim(), locale);
  return suggestions.filter((tag) => folded(tag.name, locale).includes(wanted)).slice(0, SUGGESTION_LIMIT);
}

// ---- Addresses -------------------------------------------------------------------------------

const SCHEME = /^[a-z][a-z0-9+.-]*:/i;
// "example.com:8080/…" starts like a scheme but is a host and a port.
const HOST_AND_PORT = /^[^/:]+:\d+(?:[/?#]|$)/;
const HOST = /^(?:localhost|[^\s/?#:.]+(?:\.[^\s/?#:.]+)+)(?::\d+)?(?:[/?#]|$)/i;

// The text as the person meant it: "https://" goes in front of what looks like a bare host.
export function addressAsTyped(text: string): string {
  const trimmed = text.trim();
  if (trimmed === "" || /\s/.test(trimmed)) return trimmed;
  if (SCHEME.test(trimmed) && !HOST_AND_PORT.test(trimmed)) return trimmed;
  if (HOST.test(trimmed)) return `https://${trimmed}`;
  return trimmed;
}

function parsed(text: string): URL | undefined {
  try {
    return new URL(text);
  } catch {
    return undefined;
  }
}

function isWebAddress(url: URL | undefined): url is URL {
  return url !== undefined && (url.protocol === "http:" || url.protocol === "https:") && url.hostname !== "";
}

// The typed text as an address, or nothing when it is not an http or https address.
export function typedAddress(text: string): string | undefined {
  const address = addressAsTyped(text);
  return isWebAddress(parsed(address)) ? address : undefined;
}

const withoutFinalSlash = (text: string) => (text.endsWith("/") ? text.slice(0, -1) : text);

export function sameAddress(a: string, b: string): boolean {
  const first = parsed(a);
  const second = parsed(b);
  if (!first || !second) return false;
  return withoutFinalSlash(first.href) === withoutFinalSlash(second.href);
}

// A link dropped or pasted: a URI list gives its first line, plain text must be one line;
// either way one http or https address without white space.
export function addressFromTransfer(text: string, uriList: boolean): string | undefined {
  let lines = text
    .split(/\r?\n|\r/)
    .map((line) => line.trim())
    .filter((line) => line !== "");
  if (uriList) lines = lines.filter((line) => !line.startsWith("#"));
  else if (lines.length !== 1) return undefined;
  const line = lines[0];
  if (line === undefined || /\s/.test(line)) return undefined;
  return isWebAddress(parsed(line)) ? line : undefined;
}

// The host of the address without "www.", for the same-site lookup.
export function siteOf(address: string): string | undefined {
  const url = parsed(address);
  return isWebAddress(url) ? url.hostname.replace(/^www\./, "") : undefined;
}

// "example.com/path?q" for the clipboard offer: no scheme and no "www.".
export function bareAddress(address: string): string {
  return address.replace(/^https?:\/\//i, "").replace(/^www\./i, "");
}

// Host without "www.", path and query, without a final "/"; the text as it stands when it
// does not parse.
export function shortAddress(address: string): string {
  const url = parsed(address);
  if (!url) return address;
  return withoutFinalSlash(`${url.hostname.replace(/^www\./, "")}${url.pathname}${url.search}`);
}
