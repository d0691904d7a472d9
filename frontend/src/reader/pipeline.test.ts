import { beforeEach, describe, expect, it, vi } from "vitest";

const fetchReaderPage = vi.fn();
const getOfflineCopy = vi.fn();
const saveOfflineCopy = vi.fn();
vi.mock("../api/api", () => ({ commands: { fetchReaderPage, getOfflineCopy, saveOfflineCopy } }));

const pipeline = await import("./pipeline");
const {
  cachedPage,
  cleanAuthor,
  cleanDescription,
  countWords,
  extractArticle,
  feedArticleToReader,
  forgetReads,
  isOnTopic,
  leadPictureOf,
  minutesForWords,
  readAhead,
  READ_AHEAD_MS,
  readBookmark,
  readingMinutes,
  rewriteLinks,
  saveArticleOffline,
  takePreparedNodes,
  verdict,
} = pipeline;

const PAGE = "https://blog.example/posts/lakes.html";

function words(count: number, word = "water"): string {
  return Array.from({ length: count }, () => word).join(" ");
}

function page(body: string, head = "", lang = "en"): string {
  return `<!doctype html><html lang="${lang}"><head><title>Mountain lakes in winter</title>${head}</head><body><main><article>${body}</article></main></body></html>`;
}

const LONG = `<h1>Mountain lakes in winter</h1>${Array.from({ length: 8 }, (_, i) => `<p>Paragraph ${i} about mountain lakes: ${words(40, "quiet")} and the frozen shore.</p>`).join("")}`;

beforeEach(() => {
  forgetReads();
  fetchReaderPage.mockReset();
  getOfflineCopy.mockReset();
  saveOfflineCopy.mockReset();
});

describe("measuring the text", () => {
  // The platform's word segmenter on the text with each run of spaces made one space.
  const segmented = (text: string, language: string) =>
    [...new Intl.Segmenter(language, { granularity: "word" }).segment(text.replace(/ +/g, " "))].filter((s) => s.isWordLike).length;
  it.each([
    ["mountain" + " ".repeat(5000) + "lake", "en", 2],
    ["a  b\n\n   c \u00a0 d\ufeff  e", "en", 5],
    ["ทะเลสาบ    บนภูเขา   ในฤดูหนาว", "th", null],
    ["山の湖は    冬に凍る", "ja", null],
    ["  ", "en", 0],
  ])("words of %j (%s)", (text, language, expected) => {
    expect(countWords(text, language)).toBe(expected ?? segmented(text, language));
    if (expected !== null) expect(segmented(text, language)).toBe(expected);
  });

  it.each([
    ["Mountain lakes in winter", "high in the mountains", true],
    ["Alpine notes", "mountain lake winter", false],
    ["A to Z", "anything at all", false],
    ["𝔘𝔫𝔦𝔠𝔬𝔡𝔢 pages", "about 𝔘𝔫𝔦𝔠𝔬𝔫 text", true],
    ["𝔘𝔫𝔦𝔠𝔬𝔡𝔢 pages", "about 𝔘𝔫𝔦𝔠𝔞𝔫 text", false],
    ["Lake", "by the lakes", false],
    ["Lake", "by the lake.", true],
    ["Lakes", "the lakeside path", true],
    ["Alpine", "subalpine meadows", false],
    ["ALPINE ROUTES", "an alpine pass", true],
    ["2026 notes", "in 2026, or 20261", true],
    ["Notes", "", false],
  ])("%j on topic of %j: %s", (title, text, expected) => {
    expect(isOnTopic(title, text)).toBe(expected);
  });
});

describe("verdicts", () => {
  it.each([
    [0, 0, true, "empty"],
    [49, 0, true, "too_short"],
    [50, 0, true, null],
    [60, 0.5, true, null],
    [60, 0.51, true, "links"],
    [199, 0, false, "off_topic"],
    [200, 0, false, null],
  ])("%i words, link density %f, on topic %s", (count, density, onTopic, reason) => {
    const result = verdict(count, density, onTopic);
    expect(result.ok ? null : result.failure.reason).toBe(reason);
    if (reason === "too_short" && !result.ok) expect(result.failure).toEqual({ reason, words: 49 });
  });

  it.each([
    [0, 1],
    [344, 1],
    [345, 2],
    [2300, 10],
  ])("%i words read in %i minutes", (count, minutes) => expect(minutesForWords(count)).toBe(minutes));
});

describe("article facts", () => {
  const body = (html: string) => new DOMParser().parseFromString(html, "text/html").body;

  it.each([
    ["Nineteen characters", `<p>Some text</p>`, null],
    ["A description of twenty", `<p>Some text</p>`, "A description of twenty"],
    ["The lake froze early this year, and the…", `<p>The lake froze early this year, and the skaters came in December.</p>`, null],
    ["  The lake   froze early this year...", `<p>The lake froze early this year, and more.</p>`, null],
    ["An entirely different summary of the piece", `<p>The lake froze early.</p>`, "An entirely different summary of the piece"],
  ])("description %j", (description, html, expected) => expect(cleanDescription(description, body(html))).toBe(expected));

  it.each([
    ["12.03.2024", null],
    ["2024-03-12", null],
    ["2024-03-12T08:00:00Z", null],
    ["March 12, 2024", null],
    ["12 March 2024", null],
    ["  ", null],
    ["Anna Berg 3", "Anna Berg 3"],
    ["Team 42", "Team 42"],
    ["Jane Doe", "Jane Doe"],
  ])("author %j", (author, expected) => expect(cleanAuthor(author)).toBe(expected));

  it("rewrites links to absolute web and mail addresses and the article's own jumps", () => {
    const root = body(
      `<a id="x" href="javascript:alert(1)" target="_blank" ping="https://p.example/" download>j</a>` +
        `<a id="notes" href="#notes">n</a><a id="about" href="../about"> a</a><a id="blank" href="  ">b</a>` +
        `<a id="mail" href="mailto:me@blog.example">m</a><a id="self" href="${PAGE}#part-2">s</a><a id="ftp" href="ftp://x.example/">f</a>`,
    );
    rewriteLinks(root, PAGE);
    const attr = (id: string, name: string) => root.querySelector(`#${id}`)!.getAttribute(name);
    expect(attr("x", "href")).toBeNull();
    expect(attr("x", "target")).toBeNull();
    expect(attr("x", "ping")).toBeNull();
    expect(attr("x", "download")).toBeNull();
    expect(attr("notes", "href")).toBe("#user-content-notes");
    expect(attr("about", "href")).toBe("https://blog.example/about");
    expect(attr("about", "rel")).toBe("noopener noreferrer");
    expect(attr("blank", "href")).toBeNull();
    expect(attr("mail", "href")).toBe("mailto:me@blog.example");
    expect(attr("self", "href")).toBe("#user-content-part-2");
    expect(attr("ftp", "href")).toBeNull();
  });

  it.each([
    ["og:image", `<meta property="og:image" content="https://blog.example/hero.jpg">`, "https://blog.example/hero.jpg"],
    ["twitter:image", `<meta name="twitter:image" content="/t.jpg">`, "/t.jpg"],
    ["JSON-LD image object", `<script type="application/ld+json">{"@context":"https://schema.org","@graph":[{"@type":"Article","image":{"url":"https://blog.example/ld.jpg"}}]}</script>`, "https://blog.example/ld.jpg"],
    ["JSON-LD image list", `<script type="application/ld+json">[{"image":["https://blog.example/a.jpg","b.jpg"]}]</script>`, "https://blog.example/a.jpg"],
    ["broken JSON-LD", `<script type="application/ld+json">{"image":</script>`, null],
  ])("lead picture from %s", (_name, head, expected) => {
    expect(leadPictureOf(new DOMParser().parseFromString(page("<p>x</p>", head), "text/html"))).toBe(expected);
  });
});

describe("extraction", () => {
  it("gives a sanitised article with its facts and asks for nothing", () => {
    const fetchSpy = vi.spyOn(globalThis, "fetch").mockRejectedValue(new Error("no"));
    const openSpy = vi.spyOn(XMLHttpRequest.prototype, "open");
    const html = page(
      `${LONG}<p><img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" data-src="/pics/shore.jpg" alt="Shore"></p>` +
        `<p>See <a href="/more">more</a> and <a href="#fn1">note</a>.</p><p id="fn1">Footnote about mountain lakes ${words(20)}</p>` +
        `<script>probe()</script><p onclick="probe()">Handlers about lakes ${words(20)}</p>`,
      `<meta property="og:image" content="http://blog.example/pics/hero-1200x630.jpg"><meta name="author" content="12.03.2024">`,
    );
    const outcome = extractArticle(html, PAGE);
    expect(fetchSpy).not.toHaveBeenCalled();
    expect(openSpy).not.toHaveBeenCalled();
    fetchSpy.mockRestore();
    openSpy.mockRestore();
    expect(outcome.ok).toBe(true);
    if (!outcome.ok) return;
    const { article } = outcome;
    expect(article.title).toBe("Mountain lakes in winter");
    expect(article.language).toBe("en");
    expect(article.author).toBeNull();
    expect(article.html).not.toMatch(/script|onclick|probe/);
    expect(article.html).toContain('src="https://blog.example/pics/shore.jpg"');
    expect(article.html).toMatch(/^<figure><img src="https:\/\/blog.example\/pics\/hero-1200x630.jpg"/);
    expect(article.html).toContain('href="https://blog.example/more"');
    expect(article.html).toContain('href="#user-content-fn1"');
    expect(article.html).toContain('id="user-content-fn1"');
    expect(article.words).toBeGreaterThan(300);
    expect(article.onTopic).toBe(true);
    expect(article.linkDensity).toBeLessThan(0.05);
  });

  it("hands the frame the last article's clean nodes once, their pictures held, the same as its HTML", async () => {
    const body = `${LONG}<figure><img src="https://blog.example/a.jpg" srcset="https://blog.example/a.jpg 1x, https://blog.example/a2.jpg 2x" alt="A"></figure><p onclick="x()">End about lakes</p>`;
    const first = extractArticle(page(body), PAGE);
    const last = extractArticle(page(body), PAGE);
    expect(first.ok && last.ok).toBe(true);
    if (!first.ok || !last.ok) return;
    expect(takePreparedNodes(first.article)).toBeNull();
    const nodes = takePreparedNodes(last.article)!;
    expect(takePreparedNodes(last.article)).toBeNull();
    const holder = document.createElement("div");
    holder.append(nodes);
    const img = holder.querySelector("img")!;
    expect([img.getAttribute("src"), img.getAttribute("srcset")]).toEqual([null, null]);
    expect(img.getAttribute("data-nt-src")).toBe("https://blog.example/a.jpg");
    img.setAttribute("srcset", img.getAttribute("data-nt-srcset")!);
    img.setAttribute("src", img.getAttribute("data-nt-src")!);
    img.removeAttribute("data-nt-srcset");
    img.removeAttribute("data-nt-src");
    const parsed = document.createElement("div");
    parsed.innerHTML = last.article.html;
    expect(holder.isEqualNode(parsed)).toBe(true);
    expect(holder.innerHTML).not.toMatch(/onclick/);

    // An offline copy read back comes the same way.
    getOfflineCopy.mockResolvedValue({
      copy: { bookmark_id: 3, saved_at: "2026-03-01T10:00:00.000Z", url: PAGE, bytes: 10, images: 1, words: 300 },
      article: { url: PAGE, title: "Kept", author: null, site: null, published: null, description: null, language: "en", html: `<p>kept</p><img src="data:image/png;base64,iVBORw0KGgo=" alt=""><script>x()</script>`, words: 300 },
    });
    const copy = await readBookmark({ id: 3, url: PAGE, offline_at: "2026-03-01T10:00:00.000Z" });
    if (!copy.ok) throw new Error("no copy");
    const kept = document.createElement("div");
    kept.append(takePreparedNodes(copy.article)!);
    expect(kept.innerHTML).toBe(`<p>kept</p><img alt="" data-nt-src="data:image/png;base64,iVBORw0KGgo=">`);
    expect(copy.article.html).toBe(`<p>kept</p><img src="data:image/png;base64,iVBORw0KGgo=" alt="">`);
  });

  it("shortens runs of white space outside preformatted text, with the same words and look", () => {
    const run = `\n${" ".repeat(4000)}\t`;
    const body = `${LONG}${run}<p><em>Quiet</em>${" ".repeat(500)}<strong>shore</strong> ${words(20)}</p><pre>  a${run}b</pre>${" ".repeat(90000)}`;
    const outcome = extractArticle(page(body), PAGE);
    const plain = extractArticle(page(`${LONG}\n<p><em>Quiet</em> <strong>shore</strong> ${words(20)}</p><pre>  a${run}b</pre>`), PAGE);
    expect(outcome.ok && plain.ok).toBe(true);
    if (!outcome.ok || !plain.ok) return;
    expect(outcome.article.html.length).toBeLessThan(plain.article.html.length + 100);
    expect(outcome.article.html).toContain(`<pre>  a${run}b</pre>`);
    expect(outcome.article.html).toMatch(/<em>Quiet<\/em> {2}<strong>shore<\/strong>/);
    expect(outcome.article.words).toBe(plain.article.words);
    const spaces = outcome.article.html.replace(/<pre>[^]*<\/pre>/, "").match(/[ \t\n]{4,}/g);
    expect(spaces).toBeNull();
  });

  it("keeps a right-to-left article right to left", () => {
    const text = Array.from({ length: 6 }, () => `<p>${words(45, "بحيرة")} الجبال في الشتاء</p>`).join("");
    const outcome = extractArticle(`<!doctype html><html lang="ar" dir="rtl"><head><title>بحيرات الجبال</title></head><body><article>${text}</article></body></html>`, PAGE);
    expect(outcome.ok && outcome.article.dir).toBe("rtl");
    expect(outcome.ok && outcome.article.language).toBe("ar");
  });

  it.each([
    ["an empty page", `<!doctype html><html><body></body></html>`, "empty"],
    ["a link farm", page(Array.from({ length: 40 }, (_, i) => `<p><a href="/l${i}">mountain lake link number ${i} here</a></p>`).join("")), "links"],
    ["a short page", page(`<p>${words(30)}</p>`), "too_short"],
  ])("judges %s", (_name, html, reason) => {
    const outcome = extractArticle(html, PAGE);
    expect(outcome.ok ? "ok" : outcome.failure.reason).toBe(reason);
  });
});

describe("reading pages", () => {
  const answer = (html = page(LONG)) => ({ kind: "page", url: PAGE, status: 200, charset: "utf-8", html, truncated: false });

  it.each([
    [{ kind: "status", status: 503 }, { reason: "status", status: 503 }, false],
    [{ kind: "status", status: 429 }, { reason: "status", status: 429 }, false],
    [{ kind: "status", status: 404 }, { reason: "status", status: 404 }, true],
    [{ kind: "status", status: 410 }, { reason: "status", status: 410 }, true],
    [{ kind: "not_html", content_type: "application/pdf" }, { reason: "not_html", contentType: "application/pdf" }, false],
    [{ kind: "refused" }, { reason: "refused" }, false],
    [{ kind: "timeout" }, { reason: "timeout" }, false],
    [{ kind: "failed" }, { reason: "network" }, false],
    [answer(page(`<p>${words(10)}</p>`)), { reason: "too_short", words: 10 }, true],
  ])("answer %j is kept: %s", async (reply, failure, kept) => {
    fetchReaderPage.mockResolvedValue(reply);
    expect(await cachedPage(PAGE)).toEqual({ ok: false, failure });
    await Promise.resolve();
    await cachedPage(PAGE);
    expect(fetchReaderPage).toHaveBeenCalledTimes(kept ? 1 : 2);
  });

  it("gives a read started at the click to the frame's read once, also a failure that is not kept", async () => {
    vi.useFakeTimers();
    try {
      const bookmark = { id: 3, url: PAGE, offline_at: null };
      fetchReaderPage.mockResolvedValue({ kind: "status", status: 503 });
      readAhead(PAGE);
      await vi.advanceTimersByTimeAsync(50);
      expect(await readBookmark(bookmark)).toEqual({ ok: false, failure: { reason: "status", status: 503 } });
      expect(fetchReaderPage).toHaveBeenCalledTimes(1);
      // A second read (the frame's Try again) asks the page again.
      await readBookmark(bookmark);
      expect(fetchReaderPage).toHaveBeenCalledTimes(2);
      // Not taken soon after the click, it is gone.
      readAhead(PAGE);
      await vi.advanceTimersByTimeAsync(READ_AHEAD_MS + 1);
      await readBookmark(bookmark);
      expect(fetchReaderPage).toHaveBeenCalledTimes(4);
    } finally {
      vi.useRealTimers();
    }
  });

  it("shares one read, drops the oldest of 21 and forgets rejections", async () => {
    fetchReaderPage.mockResolvedValue(answer());
    const [a, b] = [cachedPage(PAGE), cachedPage(PAGE)];
    expect(a).toBe(b);
    await a;
    expect(readingMinutes(PAGE)).toBe(minutesForWords((await a).ok ? ((await a) as { article: { words: number } }).article.words : 0));
    for (let i = 1; i <= 20; i++) await cachedPage(`https://blog.example/${i}`);
    expect(fetchReaderPage).toHaveBeenCalledTimes(21);
    await cachedPage(PAGE);
    expect(fetchReaderPage).toHaveBeenCalledTimes(22);

    fetchReaderPage.mockRejectedValueOnce(new Error("bridge down"));
    await expect(cachedPage("https://blog.example/x")).rejects.toThrow("bridge down");
    fetchReaderPage.mockResolvedValue(answer());
    expect((await cachedPage("https://blog.example/x")).ok).toBe(true);
  });

  const copy = {
    copy: { bookmark_id: 7, saved_at: "2026-03-01T10:00:00.000Z", url: PAGE, bytes: 10, images: 0, words: 400 },
    article: { url: PAGE, title: "Kept", author: null, site: "Blog", published: null, description: null, language: "en", html: `<p id="user-content-a" onclick="x()">kept</p><script>x()</script>`, words: 400 },
  };

  it("opens an offline copy without fetching, and the live page when asked, falling back to the copy", async () => {
    getOfflineCopy.mockResolvedValue(copy);
    const bookmark = { id: 7, url: PAGE, offline_at: "2026-03-01T10:00:00.000Z" };
    const offline = await readBookmark(bookmark);
    expect(fetchReaderPage).not.toHaveBeenCalled();
    expect(offline).toMatchObject({ ok: true, offlineAt: "2026-03-01T10:00:00.000Z", article: { title: "Kept", linkDensity: 0, onTopic: true, html: `<p id="user-content-a">kept</p>` } });
    expect(readingMinutes(PAGE)).toBe(2);

    fetchReaderPage.mockResolvedValue({ kind: "failed" });
    expect(await readBookmark(bookmark, true)).toMatchObject({ ok: true, offlineAt: copy.copy.saved_at });
    expect(fetchReaderPage).toHaveBeenCalledTimes(1);

    fetchReaderPage.mockResolvedValue(answer());
    expect(await readBookmark(bookmark, true)).toMatchObject({ ok: true, offlineAt: null });

    forgetReads();
    getOfflineCopy.mockRejectedValue(new Error("gone"));
    fetchReaderPage.mockResolvedValue({ kind: "timeout" });
    expect(await readBookmark(bookmark)).toEqual({ ok: false, failure: { reason: "timeout" } });
    fetchReaderPage.mockRejectedValue(new Error("bridge down"));
    await expect(readBookmark(bookmark, true)).rejects.toThrow("bridge down");
  });

  it("saves the given article or a fresh read, and gives back a failed read", async () => {
    saveOfflineCopy.mockResolvedValue(copy.copy);
    const given = { ...copy.article, linkDensity: 0.1, onTopic: true, dir: "rtl" };
    expect(await saveArticleOffline({ id: 7, url: PAGE }, given)).toEqual({ ok: true, copy: copy.copy });
    expect(saveOfflineCopy).toHaveBeenLastCalledWith(7, copy.article);
    fetchReaderPage.mockResolvedValue({ kind: "status", status: 503 });
    expect(await saveArticleOffline({ id: 7, url: PAGE })).toEqual({ ok: false, failure: { reason: "status", status: 503 } });
    fetchReaderPage.mockResolvedValue(answer());
    await cachedPage(PAGE);
    await saveArticleOffline({ id: 7, url: PAGE });
    // Saving reads the page afresh, not from the cache.
    expect(fetchReaderPage).toHaveBeenCalledTimes(3);
    saveOfflineCopy.mockRejectedValue(new Error("disk full"));
    await expect(saveArticleOffline({ id: 7, url: PAGE }, given)).rejects.toThrow("disk full");
  });
});

describe("feed posts", () => {
  it("cleans a stored post into a reader article without a verdict", () => {
    const article = feedArticleToReader(
      {
        url: "https://feed.example/post/1",
        title: "Short post",
        author: "Ann",
        published_at: "2026-02-01T00:00:00Z",
        language: "de",
        html: `<p>Hi <a href="/rel" target="_blank">rel</a> <a href="#c">jump</a> <a href="javascript:x()">js</a></p><img src="${"data:image/gif;base64,R0lGODlhAQABAAAAACw="}" data-src="http://feed.example/p.jpg"><script>x()</script>`,
      },
      "Feed site",
    );
    expect(article).toMatchObject({ url: "https://feed.example/post/1", title: "Short post", author: "Ann", site: "Feed site", published: "2026-02-01T00:00:00Z", description: null, language: "de", linkDensity: 0, onTopic: true });
    expect(article.words).toBe(4);
    expect(article.html).toBe(
      `<p>Hi <a href="https://feed.example/rel" rel="noopener noreferrer">rel</a> <a href="#user-content-c">jump</a> <a>js</a></p><img src="https://feed.example/p.jpg" loading="lazy" decoding="async" referrerpolicy="no-referrer">`,
    );
  });

  it("resolves nothing for a post without an address", () => {
    const article = feedArticleToReader({ title: "t", html: `<a href="/x">x</a><img src="/p.jpg">` }, null);
    expect(article.url).toBe("");
    expect(article.html).toBe(`<a>x</a>`);
  });
});
