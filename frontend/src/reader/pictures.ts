// Pictures of reader articles: before extraction the lazy-loading tricks of pages are undone
// (placeholder sources, real addresses in data attributes, copies inside noscript, picture
// sources), after it every picture gets a safe absolute https address, and once an article is
// shown broken and tracking pictures are hidden, tiny ones flow with the text and the others
// open the picture viewer.
//
// The shown article lives in a document of its own (the reader frame), so nothing here may
// test `instanceof` against this window's classes: elements are told apart by their names.

export const LAZY_SOURCES = [
  "data-src",
  "data-lazy-src",
  "data-original",
  "data-original-src",
  "data-lazy",
  "data-hi-res-src",
  "data-full-url",
  "data-actualsrc",
  "data-echo",
  "data-orig-file",
  "data-url",
] as const;

export const LAZY_SOURCE_SETS = ["data-srcset", "data-lazy-srcset", "data-original-srcset"] as const;

const PICTURE_START = /^(?:https?:\/\/|\/\/|\/|\.\/|\.\.\/)/i;
const PICTURE_END = /\.(?:jpe?g|png|gif|webp|avif)(?:[?#].*)?$/i;
const PLACEHOLDER_FILE = /^(?:placeholder|blank|spacer|transparent|lazy|loading|pixel)[a-z0-9_-]*\.(?:gif|png|svg|jpe?g|webp)$/i;
const PICTURE_FILE = /\.(?:jpe?g|png|gif|webp|avif|bmp|svg)$/i;

export function looksLikePicture(address: string): boolean {
  const text = address.trim();
  return PICTURE_START.test(text) || PICTURE_END.test(text);
}

export function isPlaceholder(source: string | null | undefined): boolean {
  const text = (source ?? "").trim();
  if (text === "" || /^(?:data|about):/i.test(text)) return true;
  const path = text.split(/[?#]/, 1)[0]!;
  const name = path.slice(path.lastIndexOf("/") + 1);
  return PLACEHOLDER_FILE.test(name);
}

export interface SourceSetEntry {
  url: string;
  descriptor: string;
}

// Entries are separated by commas and white space; a URL runs to the next white space, and
// one that ends in commas loses them and has no descriptor.
export function parseSourceSet(text: string): SourceSetEntry[] {
  const entries: SourceSetEntry[] = [];
  const isSpace = (c: string) => c === " " || c === "\t" || c === "\n" || c === "\r" || c === "\f";
  let i = 0;
  while (i < text.length) {
    while (i < text.length && (isSpace(text[i]!) || text[i] === ",")) i++;
    if (i >= text.length) break;
    let end = i;
    while (end < text.length && !isSpace(text[end]!)) end++;
    let url = text.slice(i, end);
    i = end;
    if (url.endsWith(",")) {
      url = url.replace(/,+$/, "");
      if (url !== "") entries.push({ url, descriptor: "" });
      continue;
    }
    let stop = text.indexOf(",", i);
    if (stop < 0) stop = text.length;
    entries.push({ url, descriptor: text.slice(i, stop).trim() });
    i = stop + 1;
  }
  return entries;
}

export function writeSourceSet(entries: readonly SourceSetEntry[]): string {
  return entries.map((e) => (e.descriptor ? `${e.url} ${e.descriptor}` : e.url)).join(", ");
}

// The text trimmed, resolved against the page, http turned into https; anything else is none.
export function safePictureAddress(text: string | null | undefined, base: string): string | null {
  const trimmed = (text ?? "").trim();
  if (trimmed === "") return null;
  let url: URL;
  try {
    url = new URL(trimmed, base);
  } catch {
    return null;
  }
  if (url.protocol === "http:") url.protocol = "https:";
  return url.protocol === "https:" ? url.href : null;
}

// The name of a picture without its size endings, to tell whether two addresses show the same
// picture.
export function pictureNameKey(address: string, base: string): string {
  let url: URL;
  try {
    url = new URL(address.trim(), base);
  } catch {
    return "";
  }
  let path = url.pathname;
  for (const parameter of ["href", "url"]) {
    const inner = url.searchParams.get(parameter);
    if (inner && /^https?:\/\//i.test(inner)) {
      try {
        path = new URL(inner).pathname;
        break;
      } catch {
        // not an address after all
      }
    }
  }
  let name = path.slice(path.lastIndexOf("/") + 1);
  try {
    name = decodeURIComponent(name);
  } catch {
    // a broken escape stays as it is
  }
  return name
    .toLowerCase()
    .replace(/\.[^.]*$/, "")
    .replace(/(?:-\d+x\d+|@\d+x|-scaled)$/, "");
}

export function nameKeysMatch(a: string, b: string): boolean {
  if (a === b) return a !== "";
  return a.length >= 8 && b.length >= 8 && (a.endsWith(b) || b.endsWith(a));
}

const isNamed = (node: Node | null | undefined, name: string): node is Element =>
  !!node && node.nodeType === 1 && (node as Element).localName === name;

function hasLazySource(img: Element): boolean {
  return LAZY_SOURCES.some((name) => img.hasAttribute(name));
}

// ---- Before extraction --------------------------------------------------------------------------

function noscriptPicture(noscript: Element): Element | null {
  const direct = noscript.querySelector("img");
  if (direct) return direct;
  // Where the parser kept the content as text, it is read as inert markup.
  const text = noscript.textContent ?? "";
  if (!/<img/i.test(text)) return null;
  const template = noscript.ownerDocument.createElement("template");
  template.innerHTML = text;
  const img = template.content.querySelector("img");
  return img ? noscript.ownerDocument.importNode(img, true) : null;
}

export function preClean(doc: Document): void {
  for (const noscript of [...doc.querySelectorAll("noscript")]) {
    const before = noscript.previousElementSibling;
    if (!isNamed(before, "img") || !isPlaceholder(before.getAttribute("src")) || hasLazySource(before)) continue;
    const real = noscriptPicture(noscript);
    if (!real) continue;
    before.replaceWith(real);
    noscript.remove();
  }

  for (const img of [...doc.querySelectorAll("img")]) {
    let newSource: string | null = null;
    for (const name of LAZY_SOURCES) {
      const value = img.getAttribute(name);
      if (value !== null && looksLikePicture(value)) {
        newSource = value.trim();
        img.setAttribute("src", newSource);
        break;
      }
    }
    let lazySet = false;
    for (const name of LAZY_SOURCE_SETS) {
      const value = img.getAttribute(name);
      if (value !== null && value.trim() !== "") {
        img.setAttribute("srcset", value.trim());
        lazySet = true;
        break;
      }
    }
    if (!lazySet && newSource !== null && isPlaceholder(newSource)) img.removeAttribute("srcset");
  }

  for (const picture of [...doc.querySelectorAll("picture")]) {
    const img = picture.querySelector("img");
    if (!img) continue;
    const placeholder = isPlaceholder(img.getAttribute("src"));
    if (img.hasAttribute("srcset") && !placeholder) continue;
    const sources = [...picture.querySelectorAll("source")];
    const source = sources.find((s) => !s.hasAttribute("media")) ?? sources[sources.length - 1];
    if (!source) continue;
    let set = source.getAttribute("srcset");
    if (!set || set.trim() === "") set = LAZY_SOURCE_SETS.map((name) => source.getAttribute(name)).find((v) => v && v.trim() !== "") ?? null;
    if (!set) continue;
    img.setAttribute("srcset", set.trim());
    if (placeholder) {
      const entries = parseSourceSet(set);
      const last = entries[entries.length - 1];
      if (last) img.setAttribute("src", last.url);
    }
  }

  for (const img of [...doc.querySelectorAll("img")]) {
    const mark = `${img.getAttribute("class") ?? ""} ${img.getAttribute("src") ?? ""}`;
    if (!/emoji|smiley/i.test(mark)) continue;
    const alt = (img.getAttribute("alt") ?? "").trim();
    if (alt === "" || [...alt].length > 8 || !/\p{Extended_Pictographic}/u.test(alt)) continue;
    img.replaceWith(doc.createTextNode(alt));
  }
}

// ---- After extraction -----------------------------------------------------------------------------

// Whether the article's first content, before any text that is not blank, is a picture.
function startsWithPicture(root: Element): boolean {
  const doc = root.ownerDocument;
  const walker = doc.createTreeWalker(root, 0x1 | 0x4);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeType === 3) {
      if ((node.nodeValue ?? "").trim() !== "") return false;
    } else if (isNamed(node, "img")) {
      return true;
    }
  }
  return false;
}

export function addLeadPicture(root: Element, lead: string | null | undefined, pageUrl: string): void {
  const address = safePictureAddress(lead, pageUrl);
  if (!address) return;
  const key = pictureNameKey(address, pageUrl);
  if (key === "" || /logo|favicon|default|placeholder/.test(key) || address.includes("/share/")) return;
  if (startsWithPicture(root)) return;
  for (const img of root.querySelectorAll("img")) {
    const addresses = [img.getAttribute("src") ?? "", ...parseSourceSet(img.getAttribute("srcset") ?? "").map((e) => e.url)];
    if (addresses.some((a) => a.trim() !== "" && nameKeysMatch(key, pictureNameKey(a, pageUrl)))) return;
  }
  const doc = root.ownerDocument;
  const figure = doc.createElement("figure");
  const img = doc.createElement("img");
  img.setAttribute("src", address);
  img.setAttribute("alt", "");
  figure.append(img);
  root.prepend(figure);
}

const NO_SIZE = /^\s*[01]\s*(?:px)?\s*$/i;

export function normalisePictures(root: Element, pageUrl: string): void {
  for (const img of [...root.querySelectorAll("img")]) {
    const entries = parseSourceSet(img.getAttribute("srcset") ?? "").flatMap((entry) => {
      const url = safePictureAddress(entry.url, pageUrl);
      return url ? [{ url, descriptor: entry.descriptor }] : [];
    });
    const source = safePictureAddress(img.getAttribute("src"), pageUrl) ?? entries[entries.length - 1]?.url ?? null;
    const width = img.getAttribute("width");
    const height = img.getAttribute("height");
    if (!source || (width !== null && NO_SIZE.test(width)) || (height !== null && NO_SIZE.test(height))) {
      const figure = img.closest("figure");
      if (figure && root.contains(figure) && figure.querySelectorAll("img").length === 1) figure.remove();
      else img.remove();
      continue;
    }
    img.setAttribute("src", source);
    if (entries.length > 0) img.setAttribute("srcset", writeSourceSet(entries));
    else img.removeAttribute("srcset");
    img.setAttribute("loading", "lazy");
    img.setAttribute("decoding", "async");
    img.setAttribute("referrerpolicy", "no-referrer");
  }
  for (const picture of [...root.querySelectorAll("picture")]) {
    const img = picture.querySelector("img");
    if (img) picture.replaceWith(img);
    else picture.remove();
  }
}

// ---- Once shown ------------------------------------------------------------------------------------

export const INLINE_MARK = "data-nt-inline";
export const ZOOM_MARK = "data-nt-zoom";

function hiddenTarget(img: Element): Element {
  const figure = img.closest("figure");
  return figure && figure.querySelectorAll("img").length === 1 ? figure : img;
}

export function makeZoomable(img: HTMLImageElement, label: string): void {
  img.setAttribute(ZOOM_MARK, "");
  img.setAttribute("tabindex", "0");
  img.setAttribute("role", "button");
  img.setAttribute("aria-haspopup", "dialog");
  if ((img.getAttribute("alt") ?? "").trim() === "") {
    const caption = img.closest("figure")?.querySelector("figcaption")?.textContent?.replace(/\s+/g, " ").trim();
    img.setAttribute("aria-label", caption || label);
  }
}

export function unmakeZoomable(img: HTMLImageElement): void {
  for (const name of [ZOOM_MARK, "tabindex", "role", "aria-haspopup", "aria-label"]) img.removeAttribute(name);
}

function settle(img: HTMLImageElement, failed: boolean, label: string): void {
  const width = img.naturalWidth;
  const height = img.naturalHeight;
  if (failed || width === 0 || height === 0 || (width <= 1 && height <= 1)) {
    hiddenTarget(img).setAttribute("hidden", "");
    unmakeZoomable(img);
    return;
  }
  if (height <= 40 && width <= 240) {
    img.setAttribute(INLINE_MARK, "");
    unmakeZoomable(img);
    return;
  }
  if (!img.closest("a")) makeZoomable(img, label);
}

// How often pictures not yet loaded are looked at again: some engines run no listener of this
// page inside a frame that may run no script, so their load events never arrive here.
export const PICTURE_CHECK_MS = 400;

// Where the frame's listeners never run, its links are links to jumps of the frame's own
// document (about:srcdoc#name: the only navigation the frame may make), with the address they
// led to kept aside, so that a click or Enter on one is a navigation the window can hand back;
// a picture that opens the viewer gets such a link of its own. Articles cannot carry such
// jumps or data attributes: the sanitiser keeps only the article's own jumps and no data
// attributes.
export const PICTURE_LINK_MARK = "data-nt-picture";
export const LINK_ADDRESS = "data-nt-href";
export const FRAME_ADDRESS = "about:srcdoc#";

// Mail links keep their address in the jump: the window opens those in the mail program.
export function frameLinks(root: Element, name: () => string): void {
  for (const anchor of root.querySelectorAll("a[href]")) {
    if (anchor.hasAttribute(LINK_ADDRESS)) continue;
    const address = anchor.getAttribute("href") ?? "";
    anchor.setAttribute(LINK_ADDRESS, address);
    anchor.setAttribute("href", /^mailto:/i.test(address) ? `${FRAME_ADDRESS}${address}` : `${FRAME_ADDRESS}${name()}`);
  }
}

export function linkPicture(img: HTMLImageElement, name: string): void {
  const anchor = img.closest("a");
  if (!isZoomable(img)) {
    if (anchor?.hasAttribute(PICTURE_LINK_MARK)) anchor.replaceWith(...anchor.childNodes);
    return;
  }
  if (anchor) return;
  const link = img.ownerDocument.createElement("a");
  link.setAttribute("href", `${FRAME_ADDRESS}${name}`);
  link.setAttribute(PICTURE_LINK_MARK, "");
  link.setAttribute("role", "button");
  link.setAttribute("aria-haspopup", "dialog");
  const label = img.getAttribute("aria-label") ?? img.getAttribute("alt");
  if (label) link.setAttribute("aria-label", label);
  // The link takes the picture's place in the Tab order.
  img.removeAttribute("tabindex");
  img.removeAttribute("role");
  img.removeAttribute("aria-haspopup");
  img.replaceWith(link);
  link.append(img);
}

export function linkOfName(doc: Document, name: string): HTMLAnchorElement | null {
  for (const anchor of doc.querySelectorAll("a[href]")) {
    if (anchor.getAttribute("href") === `${FRAME_ADDRESS}${name}`) return anchor as HTMLAnchorElement;
  }
  return null;
}

// A frame that may run no script loads no picture lazily: the engines fetch every picture of
// an article while its HTML is set (two hundred requests for a long one, before anything is
// drawn). The reader therefore puts an article's pictures into the frame with their addresses
// held aside, and gives each its addresses back once it comes within reach of the view, as
// loading "lazy" would.
export const HELD_SOURCE = "data-nt-src";
export const HELD_SOURCE_SET = "data-nt-srcset";
// How far below (and above) the view a picture starts loading.
export const PICTURE_REACH_PX = 1500;

export function holdPictures(root: ParentNode): void {
  for (const img of root.querySelectorAll("img")) {
    for (const [name, held] of [["srcset", HELD_SOURCE_SET], ["src", HELD_SOURCE]] as const) {
      const value = img.getAttribute(name);
      if (value === null) continue;
      img.setAttribute(held, value);
      img.removeAttribute(name);
    }
  }
}

function releasePicture(img: Element): void {
  // The source set first: the picture is fetched once, when its source is given.
  for (const [name, held] of [["srcset", HELD_SOURCE_SET], ["src", HELD_SOURCE]] as const) {
    const value = img.getAttribute(held);
    if (value === null) continue;
    img.removeAttribute(held);
    img.setAttribute(name, value);
  }
}

const isHeld = (img: Element) => img.hasAttribute(HELD_SOURCE) || img.hasAttribute(HELD_SOURCE_SET);

// Gives the held pictures of `root` their addresses as they come within `reach` pixels of the
// view of root's document: those in reach once the current task's work is done (a new
// article's frame is scrolled to its top by then), later ones at the drawn frames in which the
// view moved or changed size (the frame's own scroll events do not reach this page in every
// engine).
export function loadPicturesInReach(root: Element, reach = PICTURE_REACH_PX): () => void {
  const win = root.ownerDocument.defaultView;
  let waiting = [...root.querySelectorAll("img")].filter(isHeld);
  const scroller = root.ownerDocument.scrollingElement ?? root.ownerDocument.documentElement;
  let seen = "";
  const check = () => {
    const height = win?.innerHeight ?? 0;
    const view = `${scroller.scrollTop} ${scroller.scrollHeight} ${height}`;
    if (view === seen) return;
    seen = view;
    waiting = waiting.filter((img) => img.isConnected && isHeld(img));
    // Every place is read before any picture is given back: a picture given its address
    // changes the layout, which each later reading would then do again.
    const far = waiting.map((img) => {
      const box = img.getBoundingClientRect();
      return box.top > height + reach || box.bottom < -reach;
    });
    waiting.forEach((img, at) => {
      if (!far[at]) releasePicture(img);
    });
    waiting = waiting.filter((_img, at) => far[at]);
  };
  let stopped = false;
  let frame = 0;
  // This page's frames: a frame that may run no script may also run no frame callbacks.
  const tick = () => {
    if (stopped) return;
    check();
    frame = waiting.length > 0 && typeof requestAnimationFrame === "function" ? requestAnimationFrame(tick) : 0;
  };
  queueMicrotask(tick);
  return () => {
    stopped = true;
    if (frame) cancelAnimationFrame(frame);
  };
}

export function watchPictures(root: Element, label = "Picture", settled?: (img: HTMLImageElement) => void): () => void {
  const stops: (() => void)[] = [];
  const pending = new Set<HTMLImageElement>();
  for (const img of root.querySelectorAll("img") as NodeListOf<HTMLImageElement>) {
    if (img.complete && img.getAttribute("src")) {
      settle(img, img.naturalWidth === 0, label);
      settled?.(img);
    } else pending.add(img);
    const loaded = () => {
      pending.delete(img);
      settle(img, false, label);
      settled?.(img);
    };
    const failed = () => {
      pending.delete(img);
      settle(img, true, label);
      settled?.(img);
    };
    img.addEventListener("load", loaded);
    img.addEventListener("error", failed);
    stops.push(() => {
      img.removeEventListener("load", loaded);
      img.removeEventListener("error", failed);
    });
  }
  const timer = pending.size > 0 && typeof setInterval === "function"
    ? setInterval(() => {
        for (const img of [...pending]) {
          if (!img.complete || isHeld(img)) continue;
          pending.delete(img);
          settle(img, img.naturalWidth === 0, label);
          settled?.(img);
        }
        if (pending.size === 0) clearInterval(timer);
      }, PICTURE_CHECK_MS)
    : undefined;
  return () => {
    if (timer !== undefined) clearInterval(timer);
    stops.forEach((stop) => stop());
  };
}

export interface PictureInfo {
  shown: string;
  large: string | null;
  largeWidth: number | null;
  link: string | null;
}

export function pictureInfo(img: HTMLImageElement): PictureInfo {
  const shown = img.currentSrc || img.getAttribute("src") || "";
  let large: string | null = null;
  let largeWidth: number | null = null;
  let best = 0;
  for (const entry of parseSourceSet(img.getAttribute("srcset") ?? "")) {
    const match = /^(\d+(?:\.\d+)?)w$/.exec(entry.descriptor);
    if (!match) continue;
    const width = Number(match[1]);
    const url = safePictureAddress(entry.url, shown || "https://invalid/");
    if (url && width > best) {
      best = width;
      large = url;
      largeWidth = width;
    }
  }
  if (large === shown) {
    large = null;
    largeWidth = null;
  }
  let link: string | null = null;
  const anchor = img.closest("a");
  const href = anchor?.hasAttribute(LINK_ADDRESS) ? anchor.getAttribute(LINK_ADDRESS) : anchor?.getAttribute("href");
  if (href) {
    try {
      const url = new URL(href);
      if (url.protocol === "http:" || url.protocol === "https:") {
        if (PICTURE_FILE.test(url.pathname)) {
          if (large === null && url.href !== shown) large = url.href;
        } else {
          link = url.href;
        }
      }
    } catch {
      // not an address
    }
  }
  return { shown, large, largeWidth, link };
}

export function pictureOfTarget(target: EventTarget | null): HTMLImageElement | null {
  const element = target && (target as Node).nodeType === 1 ? (target as Element) : null;
  if (!element) return null;
  if (element.localName === "img") return element as HTMLImageElement;
  const anchor = element.closest("a");
  if (anchor && (anchor.textContent ?? "").trim() === "") return anchor.querySelector("img");
  return null;
}

export function isZoomable(img: HTMLImageElement): boolean {
  return !img.hasAttribute(INLINE_MARK) && !img.closest("[hidden]") && img.naturalWidth > 1;
}
