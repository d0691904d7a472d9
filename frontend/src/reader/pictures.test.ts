import { afterEach, describe, expect, it, vi } from "vitest";
import {
  addLeadPicture,
  holdPictures,
  isPlaceholder,
  isZoomable,
  loadPicturesInReach,
  looksLikePicture,
  nameKeysMatch,
  normalisePictures,
  parseSourceSet,
  pictureInfo,
  pictureNameKey,
  pictureOfTarget,
  PICTURE_CHECK_MS,
  preClean,
  safePictureAddress,
  watchPictures,
} from "./pictures";

const PAGE = "https://news.example/2024/story.html";
const GIF = "data:image/gif;base64,R0lGODlhAQABAAAAACw=";

function doc(body: string): Document {
  return new DOMParser().parseFromString(`<!doctype html><body>${body}</body>`, "text/html");
}

function cleaned(body: string): string {
  const d = doc(body);
  preClean(d);
  return d.body.innerHTML;
}

function normalised(body: string): string {
  const d = doc(body);
  normalisePictures(d.body, PAGE);
  return d.body.innerHTML;
}

describe("addresses", () => {
  it.each([
    ["https://a.example/x", true],
    ["//cdn.example/x", true],
    ["/img/x", true],
    ["./x", true],
    ["../x", true],
    ["photo.JPG", true],
    ["photo.webp?w=200", true],
    ["photo.avif#top", true],
    ["photo.jpg.html", false],
    ["lazy", false],
    ["", false],
  ])("%s looks like a picture: %s", (address, expected) => expect(looksLikePicture(address)).toBe(expected));

  it.each([
    ["", true],
    ["  ", true],
    [GIF, true],
    ["about:blank", true],
    ["/assets/placeholder.gif", true],
    ["https://cdn.example/blank_1x1.png?v=2", true],
    ["spacer.svg", true],
    ["lazy-load.jpg", true],
    ["/pixel.webp", true],
    ["/real-photo.jpg", false],
    ["/placeholder.avif", false],
    ["/loading/photo.jpg", false],
  ])("%s is a placeholder: %s", (source, expected) => expect(isPlaceholder(source)).toBe(expected));

  it.each([
    ["a.jpg 1x, b.jpg 2x", [["a.jpg", "1x"], ["b.jpg", "2x"]]],
    ["a.jpg,b.jpg 2x", [["a.jpg,b.jpg", "2x"]]],
    ["  a.jpg   640w ,  b.jpg 1280w  ", [["a.jpg", "640w"], ["b.jpg", "1280w"]]],
    ["https://x.example/a,b.jpg 2x", [["https://x.example/a,b.jpg", "2x"]]],
    ["a.jpg,,, b.jpg", [["a.jpg", ""], ["b.jpg", ""]]],
    ["", []],
  ])("source set %j", (text, expected) =>
    expect(parseSourceSet(text).map((e) => [e.url, e.descriptor])).toEqual(expected),
  );

  it.each([
    ["http://a.example/p.jpg", "https://a.example/p.jpg"],
    ["  /p.jpg ", "https://news.example/p.jpg"],
    ["//cdn.example/p.jpg", "https://cdn.example/p.jpg"],
    [GIF, null],
    ["javascript:alert(1)", null],
    ["ftp://a.example/p.jpg", null],
    ["", null],
  ])("safe address of %s", (text, expected) => expect(safePictureAddress(text, PAGE)).toBe(expected));

  it.each([
    ["https://a.example/img/Photo-1024x768.JPG", "photo"],
    ["https://a.example/img/photo@2x.png", "photo"],
    ["https://a.example/img/big%20picture-scaled.jpg", "big picture"],
    ["https://a.example/resize?url=https://b.example/x/original-shot.png&w=300", "original-shot"],
    ["https://a.example/img/", ""],
  ])("name key of %s", (address, key) => expect(pictureNameKey(address, PAGE)).toBe(key));

  it.each([
    ["photo", "photo", true],
    ["", "", false],
    ["mountain-lake", "big-mountain-lake", true],
    ["lake", "big-lake", false],
    ["mountain-lake", "mountain-river", false],
  ])("keys %s and %s match: %s", (a, b, expected) => expect(nameKeysMatch(a, b)).toBe(expected));
});

describe("pre-clean", () => {
  it.each([
    ["a data-src behind a one-pixel GIF", `<img src="${GIF}" data-src="https://a.example/real.jpg">`, `<img src="https://a.example/real.jpg" data-src="https://a.example/real.jpg">`],
    ["the first lazy attribute that looks like a picture", `<img data-src="nothing" data-original="/o.png" data-url="/u.png">`, `<img data-src="nothing" data-original="/o.png" data-url="/u.png" src="/o.png">`],
    ["a lazy source set", `<img src="/x.jpg" data-srcset="a.jpg 1x, b.jpg 2x">`, `<img src="/x.jpg" data-srcset="a.jpg 1x, b.jpg 2x" srcset="a.jpg 1x, b.jpg 2x">`],
    ["a placeholder from a lazy attribute drops the old set", `<img src="/p.jpg" srcset="/p.jpg 1x" data-src="/blank.gif">`, `<img src="/blank.gif" data-src="/blank.gif">`],
    ["noscript copy replaces a placeholder", `<img src="${GIF}"><noscript><img src="/real.jpg" alt="Real"></noscript>`, `<img src="/real.jpg" alt="Real">`],
    ["noscript copy leaves a lazy img alone", `<img src="${GIF}" data-lazy="x"><noscript><img src="/real.jpg"></noscript>`, `<img src="${GIF}" data-lazy="x"><noscript><img src="/real.jpg"></noscript>`],
    ["noscript copy leaves a real img alone", `<img src="/shown.jpg"><noscript><img src="/real.jpg"></noscript>`, `<img src="/shown.jpg"><noscript><img src="/real.jpg"></noscript>`],
    ["picture source without media", `<picture><source media="(min-width: 9px)" srcset="m.jpg"><source srcset="a.jpg 1x, b.jpg 2x"><img src="${GIF}"></picture>`, `<picture><source media="(min-width: 9px)" srcset="m.jpg"><source srcset="a.jpg 1x, b.jpg 2x"><img src="b.jpg" srcset="a.jpg 1x, b.jpg 2x"></picture>`],
    ["picture with only media sources takes the last", `<picture><source media="a" srcset="one.jpg"><source media="b" data-srcset="two.jpg 2x"><img src="/keep.jpg"></picture>`, `<picture><source media="a" srcset="one.jpg"><source media="b" data-srcset="two.jpg 2x"><img src="/keep.jpg" srcset="two.jpg 2x"></picture>`],
    ["emoji picture becomes its text", `<p>Hi <img class="wp-smiley" src="/s.png" alt="🙂"> there</p>`, `<p>Hi 🙂 there</p>`],
    ["emoji with long alt text stays", `<img class="emoji" src="/e.png" alt="a big smiling face 🙂">`, `<img class="emoji" src="/e.png" alt="a big smiling face 🙂">`],
    ["emoji source without pictograph stays", `<img src="/emoji/x.png" alt=":)">`, `<img src="/emoji/x.png" alt=":)">`],
  ])("%s", (_name, input, output) => expect(cleaned(input)).toBe(output));
});

describe("lead picture", () => {
  function lead(body: string, address: string | null): string {
    const d = doc(body);
    addLeadPicture(d.body, address, PAGE);
    return d.body.innerHTML;
  }
  it.each([
    ["added when missing", `<p>Text</p>`, "/img/hero.jpg", `<figure><img src="https://news.example/img/hero.jpg" alt=""></figure><p>Text</p>`],
    ["not added twice up to a size ending", `<p>Text</p><img src="https://cdn.example/hero-shot-800x600.jpg">`, "https://cdn.example/hero-shot.jpg", `<p>Text</p><img src="https://cdn.example/hero-shot-800x600.jpg">`],
    ["not added when a source-set URL matches", `<p>x</p><img src="/a.jpg" srcset="/sunset-over-sea@2x.jpg 2x">`, "/sunset-over-sea.jpg", `<p>x</p><img src="/a.jpg" srcset="/sunset-over-sea@2x.jpg 2x">`],
    ["not added before an article that opens with a picture", `  <div> <img src="/first.jpg"></div><p>Text</p>`, "/other.jpg", `  <div> <img src="/first.jpg"></div><p>Text</p>`],
    ["added when text comes before the first picture", `<p>Text</p><img src="/first.jpg">`, "/other.jpg", `<figure><img src="https://news.example/other.jpg" alt=""></figure><p>Text</p><img src="/first.jpg">`],
    ["no logos", `<p>x</p>`, "/site-logo.png", `<p>x</p>`],
    ["no share pictures", `<p>x</p>`, "/share/card.png", `<p>x</p>`],
    ["no unsafe address", `<p>x</p>`, GIF, `<p>x</p>`],
    ["none given", `<p>x</p>`, null, `<p>x</p>`],
  ])("%s", (_name, body, address, output) => expect(lead(body, address)).toBe(output));
});

describe("settling pictures", () => {
  it.each([
    ["http turned into https", `<img src="http://a.example/p.jpg">`, `<img src="https://a.example/p.jpg" loading="lazy" decoding="async" referrerpolicy="no-referrer">`],
    ["a data: picture is dropped with its figure", `<figure><img src="${GIF}"><figcaption>c</figcaption></figure><p>t</p>`, `<p>t</p>`],
    ["a figure with another picture stays", `<figure><img src="${GIF}"><img src="/b.jpg"></figure>`, `<figure><img src="https://news.example/b.jpg" loading="lazy" decoding="async" referrerpolicy="no-referrer"></figure>`],
    ["width 1 removed", `<img src="/t.gif" width="1" height="1"><p>x</p>`, `<p>x</p>`],
    ["height 0px removed", `<img src="/t.gif" height="0px">`, ``],
    ["32 by 32 stays", `<img src="/i.png" width="32" height="32">`, `<img src="https://news.example/i.png" width="32" height="32" loading="lazy" decoding="async" referrerpolicy="no-referrer">`],
    ["source from the source set", `<img srcset="javascript:x 1x, /a.jpg 1x, http://b.example/b.jpg 2x">`, `<img srcset="https://news.example/a.jpg 1x, https://b.example/b.jpg 2x" src="https://b.example/b.jpg" loading="lazy" decoding="async" referrerpolicy="no-referrer">`],
    ["a picture element gives way to its img", `<picture><source srcset="/a.jpg"><img src="/b.jpg"></picture>`, `<img src="https://news.example/b.jpg" loading="lazy" decoding="async" referrerpolicy="no-referrer">`],
    ["an empty picture goes", `<picture><source srcset="/a.jpg"></picture><p>x</p>`, `<p>x</p>`],
  ])("%s", (_name, input, output) => expect(normalised(input)).toBe(output));
});

describe("shown pictures", () => {
  function loaded(img: HTMLImageElement, width: number, height: number) {
    Object.defineProperty(img, "naturalWidth", { value: width, configurable: true });
    Object.defineProperty(img, "naturalHeight", { value: height, configurable: true });
    img.dispatchEvent(new Event("load"));
  }

  it("hides tracking and broken pictures, inlines tiny ones and makes the rest zoomable", () => {
    const d = doc(
      `<figure><img id="pixel" src="https://t.example/p.gif"></figure>` +
        `<img id="broken" src="https://x.example/gone.jpg">` +
        `<p>An <img id="icon" src="https://x.example/i.png"> icon and a <img id="wide" src="https://x.example/w.png"> strip</p>` +
        `<figure><img id="photo" src="https://x.example/photo.jpg"><figcaption>  A  quiet
         lake </figcaption></figure>` +
        `<a href="https://x.example/page"><img id="linked" src="https://x.example/l.jpg"></a>`,
    );
    const stop = watchPictures(d.body, "Picture");
    const img = (id: string) => d.getElementById(id) as HTMLImageElement;
    loaded(img("pixel"), 1, 1);
    img("broken").dispatchEvent(new Event("error"));
    loaded(img("icon"), 32, 32);
    loaded(img("wide"), 200, 30);
    loaded(img("photo"), 1200, 800);
    loaded(img("linked"), 1200, 800);

    expect(img("pixel").parentElement!.hasAttribute("hidden")).toBe(true);
    expect(img("broken").hasAttribute("hidden")).toBe(true);
    expect(img("icon").hasAttribute("data-nt-inline")).toBe(true);
    expect(img("wide").hasAttribute("data-nt-inline")).toBe(true);
    expect(isZoomable(img("wide"))).toBe(false);
    expect(isZoomable(img("pixel"))).toBe(false);
    expect(img("photo").getAttribute("role")).toBe("button");
    expect(img("photo").getAttribute("tabindex")).toBe("0");
    expect(img("photo").getAttribute("aria-label")).toBe("A quiet lake");
    expect(isZoomable(img("photo"))).toBe(true);
    expect(img("linked").hasAttribute("role")).toBe(false);
    stop();
    loaded(img("icon"), 1, 1);
    expect(img("icon").hasAttribute("hidden")).toBe(false);
  });

  it("labels pictures without alt text or caption with the given label", () => {
    const d = doc(`<img id="p" src="https://x.example/p.jpg"><img id="q" alt="Bridge" src="https://x.example/q.jpg">`);
    watchPictures(d.body, "Bild");
    for (const id of ["p", "q"]) loaded(d.getElementById(id) as HTMLImageElement, 800, 600);
    expect(d.getElementById("p")!.getAttribute("aria-label")).toBe("Bild");
    expect(d.getElementById("q")!.hasAttribute("aria-label")).toBe(false);
  });

  it.each([
    ["largest width descriptor", `<img src="https://x.example/s.jpg" srcset="https://x.example/s.jpg 400w, https://x.example/l.jpg 1600w, https://x.example/m.jpg 800w">`, { shown: "https://x.example/s.jpg", large: "https://x.example/l.jpg", largeWidth: 1600, link: null }],
    ["largest is the shown one", `<img src="https://x.example/l.jpg" srcset="https://x.example/l.jpg 1600w">`, { shown: "https://x.example/l.jpg", large: null, largeWidth: null, link: null }],
    ["link to a picture file", `<a href="https://x.example/full.png"><img src="https://x.example/s.jpg"></a>`, { shown: "https://x.example/s.jpg", large: "https://x.example/full.png", largeWidth: null, link: null }],
    ["link to a page", `<a href="https://x.example/about"><img src="https://x.example/s.jpg"></a>`, { shown: "https://x.example/s.jpg", large: null, largeWidth: null, link: "https://x.example/about" }],
    ["mail link is no page", `<a href="mailto:a@x.example"><img src="https://x.example/s.jpg"></a>`, { shown: "https://x.example/s.jpg", large: null, largeWidth: null, link: null }],
  ])("picture info: %s", (_name, body, info) => {
    expect(pictureInfo(doc(body).querySelector("img")!)).toEqual(info);
  });

  it("finds the picture a click landed on", () => {
    const d = doc(`<a id="bare" href="https://x.example/"> <img id="a" src="https://x.example/a.jpg"> </a><a id="text" href="https://x.example/">Read <img src="https://x.example/b.jpg"></a><p id="p">x</p>`);
    expect(pictureOfTarget(d.getElementById("a"))?.id).toBe("a");
    expect(pictureOfTarget(d.getElementById("bare"))?.id).toBe("a");
    expect(pictureOfTarget(d.getElementById("text"))).toBeNull();
    expect(pictureOfTarget(d.getElementById("p"))).toBeNull();
  });
});

describe("held pictures", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  // Pictures 1,000 px apart from the top of the article, in a view of 800 px scrolled by
  // `scroll.top`, reached by the drawn frames the test runs.
  function article() {
    // This window's document: the view's height is its window's.
    const d = document;
    d.body.innerHTML = (
      [0, 1, 2, 3, 4, 5].map((i) => `<figure><img id="p${i}" src="https://x.example/${i}.jpg"${i === 1 ? ` srcset="https://x.example/${i}.jpg 1x, https://x.example/${i}-2.jpg 2x"` : ""} width="640" height="400"></figure>`).join("")
    );
    const scroll = { top: 0 };
    Object.defineProperty(window, "innerHeight", { value: 800, configurable: true });
    const scroller = d.scrollingElement ?? d.documentElement;
    Object.defineProperty(scroller, "scrollTop", { get: () => scroll.top, configurable: true });
    for (const img of d.querySelectorAll("img")) {
      const at = 1000 * Number(img.id.slice(1));
      img.getBoundingClientRect = () => ({ top: at - scroll.top, bottom: at + 400 - scroll.top }) as DOMRect;
    }
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal("cancelAnimationFrame", () => frames.splice(0));
    const drawFrame = () => frames.splice(0).forEach((callback) => callback(0));
    const requested = () => [...d.querySelectorAll("img[src]")].map((img) => img.id);
    return { d, scroll, drawFrame, requested };
  }

  it("keeps every address aside until its picture comes within reach of the view, then gives it back once", async () => {
    const { d, scroll, drawFrame, requested } = article();
    holdPictures(d.body);
    expect(d.body.innerHTML).not.toMatch(/ src=| srcset=/);
    const stop = loadPicturesInReach(d.body, 1500);
    expect(requested()).toEqual([]);
    await Promise.resolve();
    // The view ends at 800 px: pictures starting before 2,300 px are in reach.
    expect(requested()).toEqual(["p0", "p1", "p2"]);
    expect(d.getElementById("p1")!.getAttribute("srcset")).toBe("https://x.example/1.jpg 1x, https://x.example/1-2.jpg 2x");
    expect(d.querySelector("[data-nt-src], [data-nt-srcset]")?.id).toBe("p3");
    drawFrame();
    expect(requested()).toEqual(["p0", "p1", "p2"]);
    // A jump far down gives back those near the view, not those passed over.
    scroll.top = 4200;
    d.getElementById("p3")!.getBoundingClientRect = () => ({ top: -3000, bottom: -2600 }) as DOMRect;
    drawFrame();
    expect(requested()).toEqual(["p0", "p1", "p2", "p4", "p5"]);
    stop();
    scroll.top = 3000;
    drawFrame();
    expect(requested()).toEqual(["p0", "p1", "p2", "p4", "p5"]);
  });

  it("judges a held picture only once it was given its address", async () => {
    vi.useFakeTimers();
    const { d, scroll, drawFrame } = article();
    holdPictures(d.body);
    watchPictures(d.body, "Picture");
    const stop = loadPicturesInReach(d.body, 0);
    await Promise.resolve();
    vi.advanceTimersByTime(PICTURE_CHECK_MS * 3);
    const far = d.getElementById("p5") as HTMLImageElement;
    expect(far.closest("[hidden]")).toBeNull();
    scroll.top = 5000;
    drawFrame();
    expect(far.getAttribute("src")).toBe("https://x.example/5.jpg");
    Object.defineProperty(far, "naturalWidth", { value: 640, configurable: true });
    Object.defineProperty(far, "naturalHeight", { value: 400, configurable: true });
    far.dispatchEvent(new Event("load"));
    expect(isZoomable(far)).toBe(true);
    stop();
  });
});
