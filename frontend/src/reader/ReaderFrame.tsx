// The reader frame: shows one article, read through the pipeline, with a loading skeleton or a
// clear failure. The article's HTML never enters this page's document, which holds the command
// bridge: it is drawn inside a sandboxed frame that may run no script, submit no form, open no
// window and go nowhere. This page draws into the frame, watches its pictures, and turns its
// link clicks and keys into the reader's own actions.

import "./reader.css";
import frameCss from "./frame.css?inline";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { translate } from "../i18n/i18n";
import { readerLookStyle, type ReaderLook } from "../theme/theme";
import { isKey } from "../shared/view";
import { Button, HelpLink } from "../ui/primitives";
import { frameLinkFocus, hearsInside, relayFrame } from "./frameRelay";
import { frameLinks, holdPictures, isZoomable, LINK_ADDRESS, linkOfName, linkPicture, loadPicturesInReach, pictureInfo, pictureOfTarget, watchPictures, type PictureInfo } from "./pictures";
import { readBookmark, takePreparedNodes, type Failure, type ReaderArticle } from "./pipeline";
import { useReaderLookState } from "./look";
import { failureText, metaLine } from "./texts";

export type LoadState =
  | { url: string; kind: "loading" }
  | { url: string; kind: "article"; article: ReaderArticle; offlineAt: string | null }
  | { url: string; kind: "failed"; failure: Failure | null };

// The frame's own document: its policy lets in pictures and the application's fonts and
// styles, nothing else; it sends no referrer.
export const FRAME_POLICY = "default-src 'none'; img-src https: data: ntimg:; style-src 'self'; font-src 'self'";
export const FRAME_SKELETON =
  `<!doctype html><html><head><meta charset="utf-8">` +
  `<meta http-equiv="Content-Security-Policy" content="${FRAME_POLICY}">` +
  `<meta name="referrer" content="no-referrer"></head><body></body></html>`;
export const FRAME_SANDBOX = "allow-same-origin";
// The address of the skeleton's document (with a jump after it once a link of the frame was followed).
const SKELETON_ADDRESS = "about:srcdoc";

export interface PictureRequest {
  img: HTMLImageElement;
  info: PictureInfo;
  caption: string | null;
}

// Where the article scrolls: the frame's root element, with scroll events at its document and
// a signal when its content changes size (pictures arriving).
export interface Scroller {
  element: Element;
  events: EventTarget;
  watchSize(changed: () => void): () => void;
}

export interface ReaderFrameProps {
  url: string;
  title?: string;
  domain?: string;
  bookmarkId?: number | null;
  offlineAt?: string | null;
  attempt?: number;
  live?: boolean;
  article?: ReaderArticle | null;
  fetches?: boolean;
  saved?: string | null;
  header?: ReactNode;
  byline?: ReactNode;
  lead?: ReactNode;
  compact?: boolean;
  // The reader look; the window's shared one when not given.
  look?: ReaderLook;
  // Reading mode shows a help link under a failure.
  help?: boolean;
  className?: string;
  onOpen: (url: string) => void;
  onReady?: (article: ReaderArticle) => void;
  onStatus?: (state: LoadState) => void;
  failure?: (failure: Failure | null) => ReactNode;
  onLoadFull?: () => Promise<void>;
  onScroller?: (scroller: Scroller | null) => void;
  // A picture to show large; without it the frame opens its own picture viewer.
  onPicture?: (request: PictureRequest) => void;
}

let viewerOpener: ((request: PictureRequest, returnFocus: HTMLElement | null) => void) | null = null;

// The picture viewer registers itself here, so the frame does not depend on it.
export function setPictureViewer(open: typeof viewerOpener): void {
  viewerOpener = open;
}

function captionOf(img: Element): string | null {
  const figure = img.closest("figure");
  const text = figure?.querySelector("figcaption")?.textContent?.replace(/\s+/g, " ").trim();
  return text || null;
}

// The parent's font faces, copied into the frame (the fonts are the application's own files).
function fontFaces(): string {
  const rules: string[] = [];
  for (const sheet of [...document.styleSheets]) {
    let list: CSSRuleList;
    try {
      list = sheet.cssRules;
    } catch {
      continue;
    }
    const base = sheet.href ?? document.baseURI;
    for (const rule of [...list]) {
      if (rule.constructor.name !== "CSSFontFaceRule" && !rule.cssText.startsWith("@font-face")) continue;
      rules.push(
        rule.cssText.replace(/url\((["']?)([^"')]+)\1\)/g, (_all, quote: string, address: string) => {
          try {
            return `url(${quote}${new URL(address, base).href}${quote})`;
          } catch {
            return `url(${quote}${address}${quote})`;
          }
        }),
      );
    }
  }
  return rules.join("\n");
}

let faces: string | null = null;
let frameSerial = 0;

// The jumps that stand for a frame's links where it hears nothing: "nt-link-" with the frame's
// number and the link's.
const LINK_NAME = "nt-link-";

// An in-page jump: to the element of that id, or the anchor of that name.
function jumpTo(doc: Document, name: string): void {
  const goal = doc.getElementById(name) ?? doc.getElementsByName(name)[0];
  goal?.scrollIntoView({ block: "start" });
}

// The frame's selected text to the clipboard, through a field of this page: the frame's own
// copy command is out of reach while the focus is here.
function copyFrameSelection(doc: Document, holder: HTMLElement): void {
  const text = doc.getSelection()?.toString() ?? "";
  if (text === "") return;
  const field = document.createElement("textarea");
  field.value = text;
  field.readOnly = true;
  field.className = "nt-reader-copy";
  holder.append(field);
  field.select();
  try {
    document.execCommand("copy");
  } finally {
    field.remove();
    holder.focus({ preventScroll: true });
  }
}

// Only web and mail addresses leave the article.
function addressToOpen(href: string): string | null {
  try {
    const url = new URL(href);
    return ["http:", "https:", "mailto:"].includes(url.protocol) ? url.href : null;
  } catch {
    return null;
  }
}

// What the keys that scroll a page do to the frame's document, for keys that reach this page
// in place of the frame; false for any other key.
function scrollFrameWith(doc: Document, key: { key: string; shiftKey: boolean }): boolean {
  const scroller = doc.scrollingElement ?? doc.documentElement;
  const page = Math.max(40, scroller.clientHeight - 40);
  const by: Record<string, number> = { ArrowDown: 40, ArrowUp: -40, PageDown: page, PageUp: -page, " ": key.shiftKey ? -page : page };
  if (key.key in by) scroller.scrollBy({ top: by[key.key] });
  else if (key.key === "Home") scroller.scrollTo({ top: 0 });
  else if (key.key === "End") scroller.scrollTo({ top: scroller.scrollHeight });
  else return false;
  return true;
}

function dressFrame(frame: HTMLIFrameElement): Document | null {
  const doc = frame.contentDocument;
  const win = frame.contentWindow as (Window & typeof globalThis) | null;
  if (!doc || !win || !doc.body) return null;
  if (faces === null) faces = fontFaces();
  try {
    const sheet = new win.CSSStyleSheet();
    sheet.replaceSync(`${faces}\n${frameCss}`);
    doc.adoptedStyleSheets = [sheet];
  } catch (error) {
    console.error("The reader frame could not take its styles", error);
  }
  const root = getComputedStyle(document.documentElement);
  for (const name of ["--nt-font", "--reader-serif", "--nt-mono", "--nt-danger"]) {
    const value = root.getPropertyValue(name).trim();
    if (value) doc.documentElement.style.setProperty(name, value);
  }
  return doc;
}

function applyLook(doc: Document, look: ReaderLook): void {
  const style = doc.documentElement.style;
  for (const [name, value] of Object.entries(readerLookStyle(look))) {
    if (name.startsWith("--")) style.setProperty(name, value);
    else if (name === "colorScheme") style.setProperty("color-scheme", value);
  }
  style.setProperty("--reader-face", look.font === "sans" ? "var(--nt-font)" : "var(--reader-serif)");
  doc.documentElement.dataset.theme = look.dark ? "dark" : "light";
}

export function useArticleLoad(props: Pick<ReaderFrameProps, "url" | "bookmarkId" | "offlineAt" | "attempt" | "live" | "article" | "fetches">): LoadState {
  const { url, bookmarkId, offlineAt, attempt = 0, live = false, article, fetches = true } = props;
  const [state, setState] = useState<LoadState>(() => (article ? { url, kind: "article", article, offlineAt: null } : { url, kind: "loading" }));
  const request = useRef(0);
  const given = article ?? null;
  // A caller may build the same article anew at each render: its content is what counts.
  const givenKey = given ? `${given.url}\u0000${given.title}\u0000${given.html}` : null;
  useEffect(() => {
    const mine = ++request.current;
    if (given) {
      setState({ url, kind: "article", article: given, offlineAt: null });
      return;
    }
    setState({ url, kind: "loading" });
    if (!fetches) return;
    const id = bookmarkId ?? 0;
    readBookmark({ id, url, offline_at: bookmarkId ? offlineAt ?? null : null }, live).then(
      (outcome) => {
        if (mine !== request.current) return;
        setState(outcome.ok ? { url, kind: "article", article: outcome.article, offlineAt: outcome.offlineAt } : { url, kind: "failed", failure: outcome.failure });
      },
      (error: unknown) => {
        if (mine !== request.current) return;
        console.error("Reading the page failed", error);
        setState({ url, kind: "failed", failure: null });
      },
    );
    // The offline time matters only as the bookmark's; a new time with the same id, attempt
    // and flag is read at the next attempt.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [url, attempt, bookmarkId, live, givenKey, fetches]);
  return state;
}

export function ReaderFrame(given: ReaderFrameProps) {
  const shared = useReaderLookState();
  const props = { ...given, look: given.look ?? shared.look };
  const { look, compact = false, onOpen, onReady, onStatus, onScroller, onPicture } = props;
  const state = useArticleLoad(props);
  const frameRef = useRef<HTMLIFrameElement>(null);
  const [frameDoc, setFrameDoc] = useState<Document | null>(null);
  // Whether this page's listeners run inside the frame; where they do not, the window hands
  // back its links and keys.
  const [deaf, setDeaf] = useState(false);
  const serial = useRef(0);
  if (serial.current === 0) serial.current = ++frameSerial;

  const latest = useRef({ onOpen, onPicture });
  latest.current = { onOpen, onPicture };

  useEffect(() => {
    onStatus?.(state);
    if (state.kind === "article") onReady?.(state.article);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [state]);

  const frameLoaded = useCallback(() => {
    const frame = frameRef.current;
    // Only the skeleton's own document: a new frame holds an empty one first, complete and
    // with a body, which its skeleton replaces at once; dressed and drawn into, it was all
    // done twice while the sheet opened.
    if (!frame || frame.contentDocument?.URL.split("#", 1)[0] !== SKELETON_ADDRESS) return;
    const doc = dressFrame(frame);
    setDeaf(doc !== null && !hearsInside(doc));
    setFrameDoc(doc);
  }, []);

  // A frame already loaded before React saw its load event.
  useLayoutEffect(() => {
    const frame = frameRef.current;
    if (frame?.contentDocument?.readyState === "complete" && frame.contentDocument.body && !frameDoc) frameLoaded();
  });

  useEffect(() => {
    if (frameDoc) applyLook(frameDoc, look);
  }, [frameDoc, look]);

  const openPicture = useCallback((img: HTMLImageElement) => {
    const request = { img, info: pictureInfo(img), caption: captionOf(img) };
    if (latest.current.onPicture) latest.current.onPicture(request);
    else viewerOpener?.(request, frameRef.current);
  }, []);

  // Clicks and keys inside the frame.
  useEffect(() => {
    if (!frameDoc) return;
    const click = (event: MouseEvent) => {
      const target = event.target as Element | null;
      if (!target || target.nodeType !== 1) return;
      const picture = pictureOfTarget(target);
      if (picture && isZoomable(picture) && !picture.closest("a[href]:not([href^='#'])")?.textContent?.trim()) {
        if (event.button === 0) {
          event.preventDefault();
          openPicture(picture);
          return;
        }
      }
      const link = target.closest("a");
      if (!link) return;
      event.preventDefault();
      if (event.type !== "click" || event.button !== 0) return;
      const href = link.getAttribute("href") ?? "";
      if (href.startsWith("#")) {
        jumpTo(frameDoc, decodeURIComponent(href.slice(1)));
        return;
      }
      const address = addressToOpen(href);
      if (address) latest.current.onOpen(address);
    };
    const key = (event: KeyboardEvent) => {
      const target = event.target as Element | null;
      if ((event.key === "Enter" || event.key === " ") && !event.ctrlKey && !event.metaKey && !event.altKey && target && target.nodeType === 1) {
        const picture = pictureOfTarget(target);
        if (picture && isZoomable(picture)) {
          event.preventDefault();
          if (!event.repeat) openPicture(picture);
          return;
        }
      }
      // The window's own keys (reading mode, quick look) work from inside the frame too.
      const frame = frameRef.current;
      if (!frame) return;
      const copy = new KeyboardEvent(event.type, {
        key: event.key,
        code: event.code,
        ctrlKey: event.ctrlKey,
        shiftKey: event.shiftKey,
        altKey: event.altKey,
        metaKey: event.metaKey,
        repeat: event.repeat,
        isComposing: event.isComposing,
        bubbles: true,
        cancelable: true,
      });
      if (!frame.dispatchEvent(copy)) event.preventDefault();
    };
    const stopSubmit = (event: Event) => event.preventDefault();
    frameDoc.addEventListener("click", click);
    frameDoc.addEventListener("auxclick", click);
    frameDoc.addEventListener("keydown", key);
    frameDoc.addEventListener("submit", stopSubmit, true);
    return () => {
      frameDoc.removeEventListener("click", click);
      frameDoc.removeEventListener("auxclick", click);
      frameDoc.removeEventListener("keydown", key);
      frameDoc.removeEventListener("submit", stopSubmit, true);
    };
  }, [frameDoc, openPicture]);

  // Where the frame hears nothing: its links and picture links come back from the window as
  // the addresses and jumps they lead to, and its unhandled keys as keys of the frame element.
  // Mail links the window opens itself.
  useEffect(() => {
    const frame = frameRef.current;
    if (!frameDoc || !deaf || !frame) return;
    const own = `${LINK_NAME}${serial.current}-`;
    return relayFrame({
      frame,
      owns: (name) => name.startsWith(own),
      address: (name) => {
        const link = name.startsWith(own) ? linkOfName(frameDoc, name) : null;
        const address = link?.getAttribute(LINK_ADDRESS);
        return address ? addressToOpen(address) : null;
      },
      unhandled: (key) => {
        if (!key.ctrlKey && !key.altKey && !key.metaKey) scrollFrameWith(frameDoc, key);
      },
      fragment: (name) => {
        const link = name.startsWith(own) ? linkOfName(frameDoc, name) : null;
        if (!link) return;
        // A link that holds only a picture opens the viewer, as where the frame hears clicks.
        const picture = pictureOfTarget(link);
        if (picture && isZoomable(picture)) {
          openPicture(picture);
          return;
        }
        const address = link.getAttribute(LINK_ADDRESS) ?? "";
        if (address.startsWith("#")) jumpTo(frameDoc, decodeURIComponent(address.slice(1)));
        else {
          const url = addressToOpen(address);
          if (url) latest.current.onOpen(url);
        }
      },
    });
  }, [frameDoc, deaf, openPicture]);

  // Space on a picture link there comes back as a key of the frame element (the window hands
  // it over while a link has the focus): it opens the viewer, as Enter does.
  useEffect(() => {
    const frame = frameRef.current;
    if (!frameDoc || !deaf || !frame) return;
    const key = (event: KeyboardEvent) => {
      if (event.key !== " " || event.defaultPrevented || event.ctrlKey || event.metaKey || event.altKey) return;
      const picture = pictureOfTarget(frameDoc.activeElement);
      if (!picture || !isZoomable(picture)) return;
      event.preventDefault();
      if (!event.repeat) openPicture(picture);
    };
    frame.addEventListener("keydown", key);
    return () => frame.removeEventListener("keydown", key);
  }, [frameDoc, deaf, openPicture]);

  // There the keys pressed in the article's text would stay in the frame, so the focus comes
  // back to the frame's holder, which scrolls the frame itself and copies its selection; on
  // a link or a picture inside, the focus stays, and the window is told so: it hands back
  // what the link leaves, and hands over first the keys the reader takes there.
  const holderRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const frame = frameRef.current;
    const holder = holderRef.current;
    if (!frameDoc || !deaf || !frame || !holder) return;
    const keep = () => {
      const inside = document.activeElement === frame;
      const inner = inside ? frameDoc.activeElement : null;
      const onLink = !!inner && inner !== frameDoc.body && inner !== frameDoc.documentElement;
      frameLinkFocus(frame, onLink);
      if (inside && !onLink) holder.focus({ preventScroll: true });
    };
    let soon = 0;
    const blurred = () => {
      window.clearTimeout(soon);
      soon = window.setTimeout(keep, 0);
    };
    window.addEventListener("blur", blurred);
    document.addEventListener("focusin", keep);
    const check = window.setInterval(keep, 250);
    return () => {
      window.removeEventListener("blur", blurred);
      document.removeEventListener("focusin", keep);
      window.clearTimeout(soon);
      window.clearInterval(check);
      frameLinkFocus(frame, false);
    };
  }, [frameDoc, deaf]);
  const holderKeys = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    const holder = holderRef.current;
    if (!deaf || !frameDoc || !holder || event.target !== holder || event.defaultPrevented || event.altKey || event.metaKey) return;
    if (event.ctrlKey) {
      if (isKey(event, "C") || event.key === "Insert") copyFrameSelection(frameDoc, holder);
      return;
    }
    if (scrollFrameWith(frameDoc, event)) event.preventDefault();
  };

  const links = useRef(0);
  const watch = useCallback(
    (body: Element) => {
      if (!deaf) return watchPictures(body, translate("viewer.label"));
      const name = () => `${LINK_NAME}${serial.current}-${++links.current}`;
      frameLinks(body, name);
      return watchPictures(body, translate("viewer.label"), (img) => linkPicture(img, name()));
    },
    [deaf],
  );

  useEffect(() => {
    if (!frameDoc || !onScroller) return;
    const element = frameDoc.scrollingElement ?? frameDoc.documentElement;
    const win = frameDoc.defaultView;
    // Scrolls reach the tracker from the frame's own events where the engine runs this page's
    // listeners there, and from a check of the position at each drawn frame where it does not.
    const events = new EventTarget();
    let last = element.scrollTop;
    const moved = () => {
      last = element.scrollTop;
      events.dispatchEvent(new Event("scroll"));
    };
    frameDoc.addEventListener("scroll", moved, { passive: true });
    let frame = 0;
    const look = () => {
      if (element.scrollTop !== last) moved();
      frame = requestAnimationFrame(look);
    };
    frame = requestAnimationFrame(look);
    onScroller({
      element,
      events,
      watchSize(changed) {
        const loaded = () => changed();
        frameDoc.addEventListener("load", loaded, true);
        win?.addEventListener("resize", loaded);
        return () => {
          frameDoc.removeEventListener("load", loaded, true);
          win?.removeEventListener("resize", loaded);
        };
      },
    });
    return () => {
      cancelAnimationFrame(frame);
      frameDoc.removeEventListener("scroll", moved);
      onScroller(null);
    };
  }, [frameDoc, onScroller]);

  const shown = state.kind === "article" ? state : null;
  // A new article starts at its top.
  useLayoutEffect(() => {
    if (frameDoc && shown) (frameDoc.scrollingElement ?? frameDoc.documentElement).scrollTop = 0;
  }, [frameDoc, shown?.article]); // eslint-disable-line react-hooks/exhaustive-deps

  const compactLoading = compact && state.kind === "loading";
  const failed = state.kind === "failed";
  // The frame stays in place under a failure, so its document outlives the next attempt.
  return (
    <div
      ref={holderRef}
      className={`nt-reader-frame${props.className ? ` ${props.className}` : ""}`}
      data-state={state.kind}
      tabIndex={deaf ? -1 : undefined}
      onKeyDown={deaf ? holderKeys : undefined}
    >
      {failed &&
        (props.failure ? (
          props.failure(state.failure)
        ) : (
          <FailureCard failure={state.failure} url={props.url} help={props.help ?? false} onOpen={onOpen} compact={compact} />
        ))}
      {compactLoading && (
        <div className="nt-reader-pulse" role="status">
          <p className="nt-reader-pulse-title" dir="auto">
            {props.title || props.url}
          </p>
          <p className="nt-reader-pulse-text">{translate("reader.loading")}</p>
        </div>
      )}
      <iframe
        ref={frameRef}
        className="nt-reader-doc"
        title={shown?.article.title || props.title || props.url}
        sandbox={FRAME_SANDBOX}
        srcDoc={FRAME_SKELETON}
        referrerPolicy="no-referrer"
        hidden={compactLoading || failed}
        onLoad={frameLoaded}
      />
      {frameDoc &&
        createPortal(
          <ArticleView
            key={state.url}
            state={state}
            props={props}
            watch={watch}
          />,
          frameDoc.body,
        )}
    </div>
  );
}

function ArticleView({ state, props, watch }: { state: LoadState; props: ReaderFrameProps & { look: ReaderLook }; watch: (body: Element) => () => void }) {
  const body = useRef<HTMLDivElement>(null);
  const article = state.kind === "article" ? state.article : null;
  const html = article?.html ?? null;
  useLayoutEffect(() => {
    const element = body.current;
    if (!element || article === null || html === null) return;
    // The article just read comes as the sanitiser's nodes; any other is parsed in a document
    // of no window, where nothing can run and no picture is fetched. Either way the pictures
    // load as they come near the view.
    const nodes = takePreparedNodes(article);
    if (nodes) element.replaceChildren(nodes);
    else {
      const inert = element.ownerDocument.implementation.createHTMLDocument("");
      inert.body.innerHTML = html;
      holdPictures(inert.body);
      element.replaceChildren(...inert.body.childNodes);
    }
    const stopWatching = watch(element);
    const stopLoading = loadPicturesInReach(element);
    return () => {
      stopLoading();
      stopWatching();
    };
  }, [html]); // eslint-disable-line react-hooks/exhaustive-deps

  const offlineAt = state.kind === "article" && props.offlineAt ? state.offlineAt : null;
  const meta =
    article && !props.header
      ? metaLine({ article, domain: props.domain, offlineAt, saved: state.kind === "article" && state.offlineAt ? state.offlineAt : props.saved })
      : null;
  const loadingMeta = !article && !props.header && props.domain ? props.domain : null;
  const dir = article?.dir ?? "auto";
  return (
    <article className="nt-article" lang={article?.language ?? undefined} dir={dir} data-font={props.look.font} data-compact={props.compact ? "" : undefined}>
      {props.header}
      {(meta ?? loadingMeta) && <p className="nt-article-meta">{meta ?? loadingMeta}</p>}
      <h1 className="nt-article-title" dir="auto">
        {article?.title || props.title || props.url}
      </h1>
      {props.byline}
      {article?.description && (
        <p className="nt-article-description" dir="auto">
          {article.description}
        </p>
      )}
      {props.lead}
      {article ? (
        <div ref={body} className="nt-article-body" />
      ) : (
        <div className="nt-skeleton" role="status" aria-label={translate("reader.loading")}>
          {[100, 96, 88, 100, 72].map((width, index) => (
            <span key={index} style={{ width: `${width}%` }} />
          ))}
        </div>
      )}
      {article && props.onLoadFull && <LoadFull load={props.onLoadFull} />}
    </article>
  );
}

function LoadFull({ load }: { load: () => Promise<void> }) {
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  return (
    <div className="nt-article-more">
      <button
        type="button"
        disabled={busy}
        onClick={() => {
          setBusy(true);
          setProblem(null);
          load()
            .catch((error: unknown) => setProblem(error instanceof Error ? error.message : String(error)))
            .finally(() => setBusy(false));
        }}
      >
        {translate(busy ? "reader.loading" : "feeds.loadFull")}
      </button>
      {problem && <p role="alert">{problem}</p>}
    </div>
  );
}

export function FailureCard({ failure, url, help, onOpen, compact }: { failure: Failure | null; url: string; help: boolean; onOpen: (url: string) => void; compact: boolean }) {
  return (
    <div className="nt-reader-failure" data-compact={compact ? "" : undefined} role="alert">
      <h2 className="nt-reader-failure-title">{translate("reader.failure.title")}</h2>
      <p className="nt-reader-failure-text">{failureText(failure)}</p>
      <div className="nt-reader-failure-actions">
        <Button look="primary" onClick={() => onOpen(url)}>
          {translate("reader.openInBrowser")}
        </Button>
        {help && <HelpLink topic="readingMode" onFailure={(text) => console.error(text)} />}
      </div>
    </div>
  );
}
