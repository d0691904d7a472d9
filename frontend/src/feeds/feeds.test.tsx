import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { initTranslations, translate } from "../i18n/i18n";
import type { Notice } from "../layout/notices";
import { savePost, type HeldBookmark, type SaveAnswer, type SaveDeps } from "./saveActions";
import type { Feed } from "./feedList";
import { dayHeading, dayKey, listEntries, postAge, postDate, startsWithExcerpt, statusLine, readingMinutes, type Post } from "./feedTexts";
import { feedNotificationItems, newPostsText } from "./feedNotifications";
import { PostLoader, postQuery, type PostQuery } from "./posts";

initTranslations();

const now = new Date(2026, 11, 17, 12, 0, 0);
const ago = (ms: number) => new Date(now.getTime() - ms).toISOString();
const MIN = 60_000;

function feed(uid: string, change: Partial<Feed> = {}): Feed {
  return { uid, url: `https://${uid}.example/feed`, title: null, feed_title: uid, site_url: null, icon_url: null, destination: "feeds", unread: 0, total: 0, fetched_at: null, newest_at: null, health: { state: "ok" }, ...change };
}

function post(id: number, change: Partial<Post> = {}): Post {
  return { id, feed_uid: "a", title: `Post ${id}`, excerpt: "", author: null, url: `https://a.example/${id}`, thumbnail_url: null, published_at: null, fetched_at: now.toISOString(), read: false, bookmark_id: null, ...change };
}

describe("ages of posts", () => {
  it.each([
    ["en", 20_000, "1m"],
    ["en", 59 * MIN, "59m"],
    ["en", 60 * MIN, "1h"],
    ["en", 23 * 60 * MIN, "23h"],
    ["en", 6 * 24 * 60 * MIN, "6d"],
    ["en", 8 * 24 * 60 * MIN, "Dec 9"],
    ["en-GB", 8 * 24 * 60 * MIN, "9 Dec"],
    ["de", 3 * 60 * MIN, "3h"],
    ["ko", 5 * MIN, "5분"],
    ["fr", 2 * 24 * 60 * MIN, "2j"],
  ])("%s, %i ms back reads %s", (locale, back, shown) => {
    expect(postAge({ published_at: ago(back), fetched_at: null }, now, locale)).toBe(shown);
  });

  it("takes the fetch time when the post has none of its own, and nothing without either", () => {
    expect(postAge({ published_at: "not a date", fetched_at: ago(2 * MIN) }, now, "en")).toBe("2m");
    expect(postAge({ published_at: null, fetched_at: null }, now, "en")).toBe("");
  });
});

describe("day headings and dates", () => {
  it("inserts a heading whenever the day changes, against local midnight", () => {
    const posts = [
      post(1, { published_at: new Date(2026, 11, 17, 0, 1).toISOString() }),
      post(2, { published_at: new Date(2026, 11, 16, 23, 59).toISOString() }),
      post(3, { published_at: new Date(2026, 11, 16, 0, 0).toISOString() }),
      post(4, { published_at: new Date(2026, 11, 15, 23, 0).toISOString() }),
      post(5, { published_at: null, fetched_at: new Date(2025, 2, 3, 9, 0).toISOString() }),
    ];
    const entries = listEntries(posts, now);
    expect(entries.map((entry) => (entry.kind === "heading" ? entry.day : entry.post.id))).toEqual(["today", 1, "yesterday", 2, 3, "2026-12-15", 4, "2025-03-03", 5]);
  });

  it.each([
    ["en", "today", "Today"],
    ["en", "yesterday", "Yesterday"],
    ["en-GB", "2026-12-15", "Tuesday 15 December"],
    ["en", "2026-12-15", "Tuesday, December 15"],
    ["en", "2025-03-03", "Monday, March 3, 2025"],
    ["de", "2026-12-15", "Dienstag, 15. Dezember"],
    ["ja", "2025-03-03", "2025年3月3日月曜日"],
  ])("%s heading of %s reads %s", (locale, key, text) => {
    expect(dayHeading(key, now, locale)).toBe(text);
  });

  it.each([
    ["en-GB", new Date(2026, 11, 17, 9, 5), "Today at 9:05"],
    ["en", new Date(2026, 11, 16, 21, 40), "Yesterday at 9:40 PM"],
    ["en-GB", new Date(2026, 2, 3, 8, 0), "3 Mar at 8:00"],
    ["en", new Date(2024, 2, 3, 8, 0), "Mar 3, 2024 at 8:00 AM"],
    ["de", new Date(2026, 2, 3, 8, 5), "3. März at 8:05"],
  ])("%s byline date of %s", (locale, at, text) => {
    expect(postDate({ published_at: at.toISOString(), fetched_at: null }, now, locale)).toBe(text);
  });

  it("gives no byline date without a valid time", () => {
    expect(postDate({ published_at: "soon", fetched_at: null }, now, "en")).toBeUndefined();
    expect(dayKey({ published_at: null, fetched_at: null }, now)).toBe("none");
  });
});

describe("the status line", () => {
  const base = { refreshing: false, today: false, todayUnread: 0 };
  it.each([
    ["a refresh runs", { ...base, refreshing: true, feeds: [feed("a", { unread: 3 })], open: null }, "Checking for new posts…", false],
    ["new posts of all feeds", { ...base, feeds: [feed("a", { unread: 3 }), feed("b", { unread: 4 })], open: null }, "7 new", false],
    ["the open feed only", { ...base, feeds: [feed("a", { unread: 3 }), feed("b", { unread: 4 })], open: "b" }, "4 new", false],
    ["Today counts the loaded unread", { ...base, today: true, todayUnread: 2, feeds: [feed("a", { unread: 30 })], open: null }, "2 new", false],
    ["a blocked open feed", { ...base, feeds: [feed("a", { health: { state: "failing", reason: "blocked", since: ago(MIN) } })], open: "a" }, "The site doesn’t let the app in", true],
    ["a moved open feed", { ...base, feeds: [feed("a", { health: { state: "moved", to: "https://b/" } })], open: "a" }, "The feed has moved to a new address", true],
    ["every feed offline", { ...base, feeds: [feed("a", { health: { state: "offline" }, fetched_at: ago(20_000) })], open: null }, "Offline · updated now", true],
    ["one of two offline", { ...base, feeds: [feed("a", { health: { state: "offline" } }), feed("b", { unread: 1, fetched_at: ago(5 * MIN) })], open: null }, "1 new · updated 5 min. ago", true],
    ["updated hours back", { ...base, feeds: [feed("a", { fetched_at: ago(3 * 60 * MIN) }), feed("b", { fetched_at: ago(26 * 60 * MIN) })], open: null }, "0 new · updated 3 hr. ago", false],
  ])("%s", (_name, facts, text, warning) => {
    expect(statusLine(facts, now, "en")).toEqual({ text, warning });
  });

  it("says since when a feed is failing, in the day and short month", () => {
    const failing = feed("a", { health: { state: "failing", since: new Date(2026, 11, 3).toISOString() } });
    expect(statusLine({ ...base, feeds: [failing], open: "a" }, now, "en-GB").text).toBe("Not updating since 3 Dec");
  });
});

describe("the article's lead", () => {
  it.each([
    ["Café & Co. opens a second shop…", "<p>Café &amp; Co. opens a second shop in the old town</p>", true],
    ["Café & Co. opens a second shop...", "Cafe and Co. opens", false],
    ["   ", "anything", true],
    ["A".repeat(80), "a".repeat(60) + "b", true],
  ])("excerpt %s at the start of the text: %s", (excerpt, text, starts) => {
    expect(startsWithExcerpt(text.replace(/<[^>]+>/g, "").replace("&amp;", "&"), excerpt)).toBe(starts);
  });
  it("rounds reading minutes and shows at least one", () => {
    expect([0, 114, 115, 690, 2300].map(readingMinutes)).toEqual([1, 1, 1, 3, 10]);
  });
});

describe("the post list", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // A fake command over n posts, 0..n-1, the cursor being the next index.
  function fakeFeed(total: number, fail: { times: number } = { times: 0 }) {
    const queries: PostQuery[] = [];
    const fetch = vi.fn(async (query: PostQuery) => {
      queries.push(query);
      if (fail.times > 0) {
        fail.times -= 1;
        throw new Error("busy");
      }
      const start = query.after ? Number(query.after) : 0;
      const end = Math.min(total, start + query.limit);
      const items = Array.from({ length: end - start }, (_, i) => post(start + i, { bookmark_id: start + i === 3 ? 903 : null }));
      return { items, next: end < total ? String(end) : null };
    });
    return { fetch, queries };
  }
  const key = { feed: null, search: "", unreadOnly: false, since: null };

  it("builds the query: keep only with unread only, trimmed search, since only for Today", () => {
    expect(postQuery({ feed: "a", search: "  rust ", unreadOnly: true, since: "2026-12-17T00:00:00.000Z" }, [7], 50, "c1")).toEqual({
      feed_uid: "a", unread_only: true, keep: [7], search: "rust", since: "2026-12-17T00:00:00.000Z", limit: 50, after: "c1",
    });
    expect(postQuery({ feed: null, search: "   ", unreadOnly: false, since: null }, [7], 50, null)).toEqual({ unread_only: false, limit: 50 });
    expect(postQuery({ feed: null, search: "", unreadOnly: true, since: null }, [], 50, null)).toEqual({ unread_only: true, limit: 50 });
  });

  it("reloads as many as were paged in, 500 a request, once for a burst of signals", async () => {
    const { fetch, queries } = fakeFeed(2000);
    const loader = new PostLoader(fetch);
    loader.setKey(key);
    await vi.runAllTimersAsync();
    expect(loader.getSnapshot().items).toHaveLength(50);
    for (let i = 0; i < 22; i += 1) await loader.loadMore();
    expect(loader.getSnapshot().items).toHaveLength(1150);
    queries.length = 0;
    // A refresh of many feeds: the feeds list arrives again and again.
    for (let i = 0; i < 40; i += 1) {
      loader.signal();
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(queries).toHaveLength(0);
    await vi.runAllTimersAsync();
    expect(queries.map((query) => query.limit)).toEqual([500, 500, 150]);
    expect(loader.getSnapshot().items).toHaveLength(1150);
  });

  it("follows bookmark changes only when they touch a listed post's bookmark or create one", async () => {
    const { fetch, queries } = fakeFeed(10);
    const loader = new PostLoader(fetch);
    loader.setKey(key);
    await vi.runAllTimersAsync();
    queries.length = 0;
    loader.bookmarkChanged([{ kind: "updated", id: 5 }, { kind: "deleted", id: 77 }]);
    await vi.runAllTimersAsync();
    expect(queries).toHaveLength(0);
    loader.bookmarkChanged([{ kind: "updated", id: 903 }]);
    loader.bookmarkChanged([{ kind: "created", id: 1000 }]);
    await vi.runAllTimersAsync();
    expect(queries).toHaveLength(1);
  });

  it("empties the list of an older key on failure and tries once more after 2 s", async () => {
    const fail = { times: 0 };
    const { fetch, queries } = fakeFeed(10, fail);
    const loader = new PostLoader(fetch);
    loader.setKey(key);
    await vi.runAllTimersAsync();
    expect(loader.getSnapshot().items).toHaveLength(10);
    fail.times = 2;
    queries.length = 0;
    loader.setKey({ ...key, feed: "b" });
    await vi.advanceTimersByTimeAsync(10);
    expect(loader.getSnapshot()).toMatchObject({ items: [], loaded: true });
    await vi.advanceTimersByTimeAsync(1900);
    expect(queries).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(200);
    expect(queries).toHaveLength(2);
    // The retry failed too: no third try.
    await vi.advanceTimersByTimeAsync(10_000);
    expect(queries).toHaveLength(2);
  });

  it("drops a load more when the key changed meanwhile, and runs one at a time", async () => {
    const { fetch } = fakeFeed(200);
    const loader = new PostLoader(fetch);
    loader.setKey(key);
    await vi.runAllTimersAsync();
    const first = loader.loadMore();
    const second = loader.loadMore();
    loader.setKey({ ...key, search: "x" });
    expect(await second).toBe(false);
    expect(await first).toBe(false);
    await vi.runAllTimersAsync();
    expect(loader.getSnapshot().items).toHaveLength(50);
    expect(await loader.loadMore()).toBe(true);
    expect(loader.getSnapshot().items.map((p) => p.id).slice(48, 52)).toEqual([48, 49, 50, 51]);
  });

  it("a reload with a new key starts again from 50", async () => {
    const { fetch, queries } = fakeFeed(300);
    const loader = new PostLoader(fetch);
    loader.setKey(key);
    await vi.runAllTimersAsync();
    await loader.loadMore();
    await loader.loadMore();
    queries.length = 0;
    loader.setKey({ ...key, unreadOnly: true });
    await vi.runAllTimersAsync();
    expect(queries.map((q) => q.limit)).toEqual([50]);
  });
});

describe("saving the open post", () => {
  const bookmark = (change: Partial<HeldBookmark> = {}): HeldBookmark => ({ id: 40, revision: 1, reading_at: null, is_favorite: false, ...change });
  function deps(answer: Partial<SaveAnswer> = {}, trashedRevision = 2) {
    const calls: string[] = [];
    const notices: (Notice | null)[] = [];
    const d: SaveDeps = {
      saveFeedItem: async (id, place, favorite) => {
        calls.push(`save ${id} ${place} ${favorite}`);
        return { bookmark: bookmark(), created: true, command: 9, ...answer };
      },
      bulkUpdate: async (ids, change) => {
        calls.push(`bulk ${ids.join(",")} ${JSON.stringify(change)}`);
        return { command: 12 };
      },
      trashBookmark: async (id) => {
        calls.push(`trash ${id}`);
        return bookmark({ revision: trashedRevision });
      },
      deleteForever: async (id) => {
        calls.push(`purge ${id}`);
        return null;
      },
      undo: (command) => calls.push(`undo ${command}`),
      notice: (notice) => notices.push(notice),
      held: () => undefined,
      showBookmark: (id) => calls.push(`show ${id}`),
    };
    return { d, calls, notices, last: () => notices[notices.length - 1] };
  }
  const post = { id: 5, url: "https://a.example/5", bookmark_id: null as number | null };

  it.each([
    ["S without an address", "S", { ...post, url: null }, null, {}, [], "This post has no link", true],
    ["S already saved", "S", { ...post, bookmark_id: 40 }, bookmark(), {}, [], "Already in your library", false],
    ["S new", "S", post, null, {}, ["save 5 library false"], "Saved to Bookmarks", false],
    ["R new", "R", post, null, { bookmark: bookmark({ reading_at: "x" }) }, ["save 5 reading false"], "Sent to Reading", false],
    ["R saved, not in Reading", "R", { ...post, bookmark_id: 40 }, bookmark(), { created: false, command: null }, ["save 5 reading false", 'bulk 40 {"action":"reading","reading":true}'], "Sent to Reading", false],
    ["R in Reading", "R", { ...post, bookmark_id: 40 }, bookmark({ reading_at: "x" }), {}, ['bulk 40 {"action":"reading","reading":false}'], "Removed from Reading", false],
    ["F favourite", "F", { ...post, bookmark_id: 40 }, bookmark({ is_favorite: true }), {}, ['bulk 40 {"action":"favorite","favorite":false}'], "Removed from Favorites", false],
    ["F new", "F", post, null, { bookmark: bookmark({ is_favorite: true }) }, ["save 5 library true"], "Added to Favorites", false],
    ["S answered nothing new", "S", post, null, { created: false, command: null }, ["save 5 library false"], "Already in your library", false],
  ] as const)("%s", async (_name, key, shown, held, answer, calls, text, alert) => {
    const run = deps(answer as Partial<SaveAnswer>);
    await savePost(key, shown, held as HeldBookmark | null, run.d);
    expect(run.calls).toEqual(calls);
    expect(run.last()?.text).toBe(text);
    expect(Boolean(run.last()?.alert)).toBe(alert);
  });

  it("undoes a created bookmark for good only while nobody edited it, else leaves it in the Trash", async () => {
    const fresh = deps();
    await savePost("S", post, null, fresh.d);
    expect(fresh.last()).toMatchObject({ glass: true });
    fresh.last()!.show!();
    fresh.last()!.undo!();
    await vi.waitFor(() => expect(fresh.last()?.text).toBe("Link removed"));
    expect(fresh.calls).toEqual(["save 5 library false", "show 40", "trash 40", "purge 40"]);

    const edited = deps({}, 4);
    await savePost("S", post, null, edited.d);
    edited.last()!.undo!();
    await vi.waitFor(() => expect(edited.calls).toContain("trash 40"));
    await vi.waitFor(() => expect(edited.last()?.text).toBe(translate("feeds.notice.keptInTrash")));
    expect(edited.calls).not.toContain("purge 40");
  });

  it("says nothing was removed when taking the bookmark back fails", async () => {
    const run = deps();
    run.d.trashBookmark = async () => {
      throw new Error("disk");
    };
    await savePost("S", post, null, run.d);
    run.last()!.undo!();
    await vi.waitFor(() => expect(run.last()?.alert).toBe(true));
    expect(run.notices.some((notice) => notice?.text === "Link removed")).toBe(false);
  });

  it("undoes the second change, not the save, for a bookmark that already existed", async () => {
    const run = deps({ created: false, command: null });
    await savePost("F", { ...post, bookmark_id: 40 }, bookmark(), run.d);
    run.last()!.undo!();
    expect(run.calls).toContain("undo 12");
  });
});

describe("the bell's feed entries", () => {
  const deps = { openFeeds: vi.fn(), unfollow: vi.fn() };
  it("gathers the notifying feeds, newest first then most unread", () => {
    const feeds = [
      feed("a", { destination: "notify", unread: 2, newest_at: ago(3 * MIN) }),
      feed("b", { destination: "notify", unread: 5, newest_at: ago(3 * MIN) }),
      feed("c", { destination: "notify", unread: 1, newest_at: ago(1 * MIN) }),
      feed("d", { destination: "notify", unread: 0, newest_at: ago(1 * MIN) }),
      feed("e", { destination: "feeds", unread: 9, newest_at: ago(1 * MIN) }),
      feed("f", { destination: "notify", unread: 4, newest_at: null }),
    ];
    const [item] = feedNotificationItems(feeds, deps, now);
    expect(item).toMatchObject({ key: `feeds:${ago(1 * MIN)}`, title: "8 new posts", text: "from c, b and 1 more", kind: "feeds" });
    expect(item!.thumbs).toHaveLength(3);
    item!.action!.run();
    expect(deps.openFeeds).toHaveBeenLastCalledWith(null);
    const [one] = feedNotificationItems([feeds[0]!], deps, now);
    expect(one).toMatchObject({ title: "2 new posts", text: "from a" });
    one!.action!.run();
    expect(deps.openFeeds).toHaveBeenLastCalledWith("a");
    expect(newPostsText(["x", "y"])).toBe("from x and y");
  });

  it("names a feed failing for a week, not one failing for six days or with no time", () => {
    const since = (days: number) => ago(days * 24 * 60 * MIN);
    const feeds = [
      feed("a", { health: { state: "failing", since: since(7) } }),
      feed("b", { health: { state: "failing", since: since(6.9) } }),
      feed("c", { health: { state: "failing", since: "garbage" } }),
      feed("d", { health: { state: "gone", since: since(30) } }),
    ];
    const items = feedNotificationItems(feeds, deps, now);
    expect(items.map((item) => item.key)).toEqual([`feed-failing:a:${since(7)}`]);
    expect(items[0]).toMatchObject({ kind: "problem", title: "a isn’t updating", help: "feedsDontUpdate" });
    items[0]!.secondary!.run();
    expect(deps.unfollow).toHaveBeenCalledWith(feeds[0]);
  });
});
