// From a saved link to a clean article: the native side fetches the page, the page cleans it,
// cuts out the main content, sanitises it, measures it and judges whether it is worth showing.
// Feed posts and offline copies come through the same cleaning. Nothing here draws.

import { Readability } from "@mozilla/readability";
import { commands } from "../api/api";
import { addLeadPicture, holdPictures, normalisePictures, preClean } from "./pictures";
import { ID_PREFIX, sanitise, sanitisedBody } from "./sanitise";

// What `save_offline_copy` keeps.
export interface StoredArticle {
  url: string;
  title: string;
  author: string | null;
  site: string | null;
  published: string | null;
  description: string | null;
  language: string | null;
  html: string;
  words: number;
}

export interface ReaderArticle extends StoredArticle {
  linkDensity: number;
  onTopic: boolean;
  // The writing direction the extractor found ("ltr", "rtl"); null draws as "auto".
  dir?: string | null;
}

export interface OfflineCopy {
  bookmark_id: number;
  saved_at: string;
  url: string;
  bytes: number;
  images: number;
  words: number;
}

export type Failure =
  | { reason: "status"; status: number }
  | { reason: "not_html"; contentType: string }
  | { reason: "refused" | "timeout" | "network" | "empty" }
  | { reason: "too_short" | "off_topic"; words: number }
  | { reason: "links"; words: number; linkDensity: number };

export type ReadOutcome = { ok: true; article: ReaderArticle; offlineAt: string | null } | { ok: false; failure: Failure };

export type PageAnswer =
  | { kind: "page"; url: string; status: number; charset: string; html: string; truncated: boolean }
  | { kind: "status"; url?: string; status: number }
  | { kind: "not_html"; url?: string; content_type: string }
  | { kind: "refused" | "timeout" | "failed" };

export interface ReadableBookmark {
  id: number;
  url: string;
  offline_at: string | null;
}

export const WORDS_PER_MINUTE = 230;
export const CACHE_SIZE = 20;

// ---- Measuring ---------------------------------------------------------------------------------

function segmenter(language: string | null): Intl.Segmenter | null {
  if (typeof Intl.Segmenter !== "function") return null;
  try {
    return new Intl.Segmenter(language ?? undefined, { granularity: "word" });
  } catch {
    return new Intl.Segmenter(undefined, { granularity: "word" });
  }
}

// Runs of spaces are one segment that is no word, whatever their length, and the segmenter is
// slow on long ones (pages indent their markup): each is counted as one space.
export function countWords(text: string, language: string | null = null): number {
  const words = segmenter(language);
  if (!words) return text.split(/\s+/).filter(Boolean).length;
  let count = 0;
  for (const segment of words.segment(text.replace(/ {2,}/g, " "))) if (segment.isWordLike) count++;
  return count;
}

const nonSpaceLength = (text: string) => text.replace(/\s+/g, "").length;

export function linkDensityOf(root: Element): number {
  const all = nonSpaceLength(root.textContent ?? "");
  if (all === 0) return 0;
  let inLinks = 0;
  for (const link of root.querySelectorAll("a")) if (!link.parentElement?.closest("a")) inLinks += nonSpaceLength(link.textContent ?? "");
  return Math.min(1, inLinks / all);
}

const WORD_RUN = /[\p{L}\p{N}]{4,}/gu;
// The first five characters of a run; five code points never take more than ten code units.
const startOf = (run: string) => [...run.slice(0, 10)].slice(0, 5).join("");

// Whether a word of four or more characters in the title starts a word of the text the same
// way (their first five characters). The text's words are found by one pass of the engine's own
// matcher: a word of the text that starts with one of the title's five-character starts, or is
// one of its four-character words.
export function isOnTopic(title: string, text: string): boolean {
  const fromTitle = new Set<string>();
  for (const [run] of title.toLowerCase().matchAll(WORD_RUN)) fromTitle.add(startOf(run));
  if (fromTitle.size === 0) return false;
  // A start holds letters and digits only: nothing in it means anything to a pattern.
  const starts = [...fromTitle].map((start) => ([...start].length === 5 ? start : `${start}(?![\\p{L}\\p{N}])`));
  return new RegExp(`(?<![\\p{L}\\p{N}])(?:${starts.join("|")})`, "u").test(text.toLowerCase());
}

export function minutesForWords(words: number): number {
  return Math.max(1, Math.round(words / WORDS_PER_MINUTE));
}

export type Verdict = { ok: true } | { ok: false; failure: Failure };

export function verdict(words: number, linkDensity: number, onTopic: boolean): Verdict {
  if (words === 0) return { ok: false, failure: { reason: "empty" } };
  if (words < 50) return { ok: false, failure: { reason: "too_short", words } };
  if (linkDensity > 0.5) return { ok: false, failure: { reason: "links", words, linkDensity } };
  if (words < 200 && !onTopic) return { ok: false, failure: { reason: "off_topic", words } };
  return { ok: true };
}

// ---- Page facts ---------------------------------------------------------------------------------

const MONTHS = "jan|feb|mar|apr|may|jun|jul|aug|sep|sept|oct|nov|dec|january|february|march|april|june|july|august|september|october|november|december";
const WEEKDAYS = "mon|tue|wed|thu|fri|sat|sun|monday|tuesday|wednesday|thursday|friday|saturday|sunday";
const NUMERIC_DATE = /^\d{4}[-/.]\d{1,2}[-/.]\d{1,2}(?:[T\s]\d{1,2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:Z|[+-]\d{2}:?\d{2})?)?$/i;
const SHORT_DATE = /^\d{1,2}[-/]\d{1,2}[-/]\d{2,4}$/;
const WORD_DATE = new RegExp(`^(?:(?:${WEEKDAYS})\\.?,?\\s+)?(?:\\d{1,2}(?:st|nd|rd|th)?\\.?\\s+(?:${MONTHS})\\.?,?\\s+\\d{4}|(?:${MONTHS})\\.?\\s+\\d{1,2}(?:st|nd|rd|th)?,?\\s+\\d{4}|(?:${MONTHS})\\.?\\s+\\d{4})$`, "i");

// Whether a by-line is really a date. The browsers' own date parsers take nearly any text with a
// number in it, so only the usual written forms of a date count.
export function readsAsDate(text: string): boolean {
  let value = text.trim();
  if (!/\d/.test(value)) return false;
  const dmy = /^(\d{1,2})\.(\d{1,2})\.(\d{4})$/.exec(value);
  if (dmy) value = `${dmy[3]}-${dmy[2]!.padStart(2, "0")}-${dmy[1]!.padStart(2, "0")}`;
  if (NUMERIC_DATE.test(value)) {
    const [year, month, day] = value.split(/[-/.T\s]/).map(Number) as [number, number, number];
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && year > 0;
  }
  return SHORT_DATE.test(value) || WORD_DATE.test(value);
}

export function cleanAuthor(author: string | null | undefined): string | null {
  const text = (author ?? "").trim();
  if (text === "" || readsAsDate(text)) return null;
  return text;
}

const compactText = (text: string) => text.toLowerCase().replace(/[^\p{L}\p{N}]/gu, "");

export function cleanDescription(description: string | null | undefined, root: Element): string | null {
  const text = (description ?? "").replace(/\s+/g, " ").trim();
  if ([...text].length < 20) return null;
  const wanted = compactText(text.replace(/(?:\.\.\.|…)$/, "")).slice(0, 60);
  const first = root.querySelector("p");
  const start = compactText(first ? first.textContent ?? "" : root.textContent ?? "").slice(0, 600);
  if (wanted !== "" && start.includes(wanted)) return null;
  return text;
}

function imageOfJson(value: unknown): string | null {
  if (typeof value === "string") return value;
  if (Array.isArray(value)) {
    for (const item of value) {
      const found = imageOfJson(item);
      if (found) return found;
    }
    return null;
  }
  if (value && typeof value === "object") {
    const record = value as Record<string, unknown>;
    if (typeof record.url === "string") return record.url;
    if (typeof record.contentUrl === "string") return record.contentUrl;
  }
  return null;
}

function jsonLdImage(value: unknown, depth = 0): string | null {
  if (depth > 4 || !value || typeof value !== "object") return null;
  if (Array.isArray(value)) {
    for (const item of value) {
      const found = jsonLdImage(item, depth + 1);
      if (found) return found;
    }
    return null;
  }
  const record = value as Record<string, unknown>;
  if ("image" in record) {
    const found = imageOfJson(record.image);
    if (found) return found;
  }
  return jsonLdImage(record["@graph"], depth + 1);
}

// The page's lead picture, read before extraction (the extractor drops the scripts that carry
// structured data and names no picture itself).
export function leadPictureOf(doc: Document): string | null {
  const meta = (selector: string) => doc.querySelector(selector)?.getAttribute("content")?.trim() || null;
  const found =
    meta('meta[property="og:image"]') ??
    meta('meta[property="og:image:url"]') ??
    meta('meta[name="twitter:image"]') ??
    meta('meta[property="twitter:image"]') ??
    meta('meta[name="twitter:image:src"]');
  if (found) return found;
  for (const script of doc.querySelectorAll('script[type="application/ld+json"]')) {
    try {
      const image = jsonLdImage(JSON.parse(script.textContent ?? ""));
      if (image) return image;
    } catch {
      // broken structured data is no picture
    }
  }
  return null;
}

// ---- Links ------------------------------------------------------------------------------------------

export function rewriteLinks(root: Element, base: string, dropReferrerPolicy = true): void {
  let page: string | null = null;
  try {
    const url = new URL(base);
    url.hash = "";
    page = url.href;
  } catch {
    page = null;
  }
  for (const link of root.querySelectorAll("a")) {
    for (const name of ["target", "ping", "download", ...(dropReferrerPolicy ? ["referrerpolicy"] : [])]) link.removeAttribute(name);
    const href = link.getAttribute("href");
    if (href === null || href.trim() === "") {
      link.removeAttribute("href");
      continue;
    }
    const text = href.trim();
    if (text.startsWith("#")) {
      link.setAttribute("href", `#${ID_PREFIX}${text.slice(1)}`);
      continue;
    }
    let url: URL | null = null;
    try {
      url = new URL(text, base);
    } catch {
      url = null;
    }
    if (!url || !["http:", "https:", "mailto:"].includes(url.protocol)) {
      link.removeAttribute("href");
      continue;
    }
    // The extractor writes the page's own jumps as full addresses of the page.
    if (url.hash.length > 1 && page !== null && url.href.slice(0, url.href.length - url.hash.length) === page) {
      link.setAttribute("href", `#${ID_PREFIX}${url.hash.slice(1)}`);
      continue;
    }
    link.setAttribute("href", url.href);
    link.setAttribute("rel", "noopener noreferrer");
  }
}

// ---- Extraction -------------------------------------------------------------------------------------

const parser = () => new DOMParser();

function parseWithBase(html: string, base: string): Document {
  const doc = parser().parseFromString(html, "text/html");
  // Relative addresses belong to the page, not to the application that parsed it.
  for (const element of doc.querySelectorAll("base")) element.remove();
  const element = doc.createElement("base");
  element.setAttribute("href", base);
  doc.head.prepend(element);
  return doc;
}

// Whether the element's HTML would be empty after trimming: nothing in it but text of the white
// space that trimming removes (a no-break space is written out as an entity).
const TRIMMED_SPACE = /^[\t\n\v\f\r \ufeff\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]*$/;
function isBlank(element: Element): boolean {
  for (const node of element.childNodes) if (node.nodeType !== 3 || !TRIMMED_SPACE.test((node as Text).data)) return false;
  return true;
}

// Text of white space alone draws as one space or none, outside preformatted text; pages carry
// much of it (indented markup), and every later step would copy, parse and write it out again.
// A long run keeps its first and its last character, and a line break when it had one, so that
// what stands beside it reads and counts the same.
const SPACE_ONLY = /^[ \t\n\f\r]+$/;
export function shortenSpaceRuns(root: Element): void {
  const walker = root.ownerDocument.createTreeWalker(root, 0x4);
  for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
    const data = node.data;
    if (data.length <= 3 || !SPACE_ONLY.test(data) || node.parentElement?.closest("pre, listing, xmp, plaintext, textarea")) continue;
    node.data = `${data[0]}${data.includes("\n") ? "\n" : ""}${data[data.length - 1]}`;
  }
}

export function extractArticle(html: string, url: string): ReadOutcome {
  const page = parseWithBase(html, url);
  const pageLanguage = page.documentElement.getAttribute("lang")?.trim() || null;
  const pageTitle = page.title.trim();
  const lead = leadPictureOf(page);
  preClean(page);
  let extracted: ReturnType<Readability<Element>["parse"]>;
  try {
    // The extracted content as it stands in the page's document: it moves into the second
    // document as it is, not written out as HTML and parsed again.
    extracted = new Readability<Element>(page, { serializer: (node) => node as Element }).parse();
  } catch {
    return { ok: false, failure: { reason: "empty" } };
  }
  if (!extracted || !extracted.content || isBlank(extracted.content)) return { ok: false, failure: { reason: "empty" } };

  const content = parseWithBase("", url);
  content.body.append(...content.adoptNode(extracted.content).childNodes);
  for (const element of content.body.querySelectorAll("base")) element.remove();
  shortenSpaceRuns(content.body);
  rewriteLinks(content.body, url);
  addLeadPicture(content.body, lead, url);
  normalisePictures(content.body, url);
  // The sanitiser's own document is read for the measures, not its HTML parsed again.
  const shown = sanitisedBody(content.body.innerHTML);
  const clean = shown.innerHTML;
  const text = shown.textContent ?? "";

  const language = extracted.lang?.trim() || pageLanguage;
  const title = extracted.title?.trim() || pageTitle || url;
  const words = countWords(text, language);
  const linkDensity = linkDensityOf(shown);
  const onTopic = isOnTopic(title, text);
  const judged = verdict(words, linkDensity, onTopic);
  if (!judged.ok) return judged;
  const dir = extracted.dir?.trim().toLowerCase();
  const article: ReaderArticle = {
    url,
    title,
    author: cleanAuthor(extracted.byline),
    site: extracted.siteName?.trim() || null,
    published: extracted.publishedTime?.trim() || null,
    description: cleanDescription(extracted.excerpt, shown),
    language,
    html: clean,
    words,
    linkDensity,
    onTopic,
    dir: dir === "rtl" || dir === "ltr" ? dir : null,
  };
  prepare(article, shown);
  return { ok: true, offlineAt: null, article };
}

// The clean article as the sanitiser left it, ready for the reader frame: the frame shows the
// last article read from its nodes, moved over once, instead of parsing its HTML again. One
// article only, taken once (later showings parse the HTML), so that articles read ahead and
// kept in the cache hold no document.
let prepared: { article: ReaderArticle; nodes: DocumentFragment } | null = null;

function prepare(article: ReaderArticle, body: HTMLElement): void {
  const nodes = body.ownerDocument.createDocumentFragment();
  while (body.firstChild) nodes.append(body.firstChild);
  // Still in the sanitiser's document, which loads nothing: the frame gives the pictures
  // their addresses as they come near the view.
  holdPictures(nodes);
  prepared = { article, nodes };
}

// The nodes of the article, with their pictures held, when they were not taken yet.
export function takePreparedNodes(article: ReaderArticle): DocumentFragment | null {
  if (prepared?.article !== article) return null;
  const { nodes } = prepared;
  prepared = null;
  return nodes;
}

export function outcomeOfAnswer(answer: PageAnswer): ReadOutcome {
  switch (answer.kind) {
    case "page":
      return extractArticle(answer.html, answer.url);
    case "status":
      return { ok: false, failure: { reason: "status", status: answer.status } };
    case "not_html":
      return { ok: false, failure: { reason: "not_html", contentType: answer.content_type } };
    case "refused":
      return { ok: false, failure: { reason: "refused" } };
    case "timeout":
      return { ok: false, failure: { reason: "timeout" } };
    default:
      return { ok: false, failure: { reason: "network" } };
  }
}

// ---- Reading ------------------------------------------------------------------------------------------

export async function readLivePage(url: string): Promise<ReadOutcome> {
  const answer = (await commands.fetchReaderPage(url)) as PageAnswer;
  return outcomeOfAnswer(answer);
}

const cache = new Map<string, Promise<ReadOutcome>>();
const wordCounts = new Map<string, number>();
const wordListeners = new Set<() => void>();

function rememberWords(url: string, words: number): void {
  if (wordCounts.get(url) === words) return;
  wordCounts.set(url, words);
  for (const listener of [...wordListeners]) listener();
}

// The reading times shown in queues follow new word counts.
export function onWordCounts(listener: () => void): () => void {
  wordListeners.add(listener);
  return () => wordListeners.delete(listener);
}

// A lasting answer is kept; one that may change soon (a busy or failing site, a slow or lost
// connection) is asked again at the next read.
function lasting(outcome: ReadOutcome): boolean {
  if (outcome.ok) return true;
  const failure = outcome.failure;
  if (failure.reason === "status") return failure.status === 404 || failure.status === 410;
  return ["empty", "too_short", "links", "off_topic"].includes(failure.reason);
}

export function cachedPage(url: string): Promise<ReadOutcome> {
  const hit = cache.get(url);
  if (hit) return hit;
  const read = readLivePage(url);
  cache.set(url, read);
  if (cache.size > CACHE_SIZE) cache.delete(cache.keys().next().value!);
  read.then(
    (outcome) => {
      if (cache.get(url) !== read) return;
      if (!lasting(outcome)) cache.delete(url);
      else if (outcome.ok) rememberWords(url, outcome.article.words);
    },
    () => {
      if (cache.get(url) === read) cache.delete(url);
    },
  );
  return read;
}

// A read started by the click that opens a reader, while the reader's frame is still being
// drawn: the frame's read of the same page takes it, also when it failed in a way that is not
// kept (the page is asked once). One taking only, and only soon after the click.
let started: { url: string; read: Promise<ReadOutcome> } | null = null;
export const READ_AHEAD_MS = 2000;

export function readAhead(url: string): void {
  const read = cachedPage(url);
  read.catch(() => undefined);
  const mine = { url, read };
  started = mine;
  setTimeout(() => {
    if (started === mine) started = null;
  }, READ_AHEAD_MS);
}

function takeStarted(url: string): Promise<ReadOutcome> | null {
  if (started?.url !== url) return null;
  const { read } = started;
  started = null;
  return read;
}

// For tests: a page starts with an empty cache.
export function forgetReads(): void {
  started = null;
  prepared = null;
  cache.clear();
  wordCounts.clear();
}

interface CopyReply {
  copy: OfflineCopy;
  article: StoredArticle;
}

export async function readOfflineCopy(bookmark: ReadableBookmark): Promise<ReadOutcome | null> {
  let reply: CopyReply | null;
  try {
    reply = (await commands.getOfflineCopy(bookmark.id)) as CopyReply | null;
  } catch {
    return null;
  }
  if (!reply || !reply.article || !reply.copy) return null;
  const stored = reply.article;
  const clean = sanitisedBody(stored.html ?? "");
  const article: ReaderArticle = {
    url: stored.url,
    title: stored.title,
    author: stored.author ?? null,
    site: stored.site ?? null,
    published: stored.published ?? null,
    description: stored.description ?? null,
    language: stored.language ?? null,
    html: clean.innerHTML,
    words: stored.words,
    linkDensity: 0,
    onTopic: true,
    dir: null,
  };
  prepare(article, clean);
  rememberWords(bookmark.url, stored.words);
  return { ok: true, article, offlineAt: reply.copy.saved_at };
}

export async function readBookmark(bookmark: ReadableBookmark, fresh = false): Promise<ReadOutcome> {
  if (!bookmark.offline_at) return takeStarted(bookmark.url) ?? cachedPage(bookmark.url);
  if (!fresh) return (await readOfflineCopy(bookmark)) ?? cachedPage(bookmark.url);
  let live: ReadOutcome | null = null;
  let thrown: unknown = null;
  let threw = false;
  try {
    live = await cachedPage(bookmark.url);
    if (live.ok) return live;
  } catch (error) {
    threw = true;
    thrown = error;
  }
  const copy = await readOfflineCopy(bookmark);
  if (copy) return copy;
  if (threw) throw thrown;
  return live!;
}

export function storedArticle(article: ReaderArticle | StoredArticle): StoredArticle {
  const { url, title, author, site, published, description, language, html, words } = article;
  return { url, title, author, site, published, description, language, html, words };
}

export type SaveOutcome = { ok: true; copy: OfflineCopy } | { ok: false; failure: Failure };

export async function saveArticleOffline(bookmark: { id: number; url: string }, article?: ReaderArticle | StoredArticle | null): Promise<SaveOutcome> {
  let chosen = article ?? null;
  if (!chosen) {
    const outcome = await readLivePage(bookmark.url);
    if (!outcome.ok) return outcome;
    chosen = outcome.article;
  }
  const copy = (await commands.saveOfflineCopy(bookmark.id, storedArticle(chosen))) as OfflineCopy;
  return { ok: true, copy };
}

export function readingMinutes(url: string): number | null {
  const words = wordCounts.get(url);
  return words === undefined ? null : minutesForWords(words);
}

// ---- Feed posts -----------------------------------------------------------------------------------------

export interface FeedArticle {
  url?: string | null;
  title?: string | null;
  author?: string | null;
  published_at?: string | null;
  language?: string | null;
  html?: string | null;
}

export function feedArticleToReader(article: FeedArticle, site: string | null): ReaderArticle {
  const base = article.url || "about:blank";
  const doc = parser().parseFromString(article.html ?? "", "text/html");
  rewriteLinks(doc.body, base, false);
  preClean(doc);
  normalisePictures(doc.body, base);
  const clean = sanitisedBody(doc.body.innerHTML);
  const html = clean.innerHTML;
  const text = clean.textContent ?? "";
  return {
    url: article.url ?? "",
    title: article.title ?? "",
    author: article.author ?? null,
    site,
    published: article.published_at ?? null,
    description: null,
    language: article.language ?? null,
    html,
    words: countWords(text),
    linkDensity: 0,
    onTopic: true,
    dir: null,
  };
}

// The pipeline's parts by themselves, for the browser benchmarks: the extractor, the sanitiser
// and the page cache.
export const readerParts = { Readability, sanitise, cachedPage, forgetReads };
