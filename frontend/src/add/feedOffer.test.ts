import { describe, expect, it } from "vitest";
import "../i18n/i18n";
import { feedFrequencyText, feedOffer, followMode, type FeedCheck, type PageLookup } from "./feedOffer";

const page = (extra: Partial<PageLookup>): PageLookup => ({ url: "https://news.example/", metadata: { title: "News", site_name: "News Site", domain: "news.example" }, feeds: [], is_feed: false, subscribed_uid: null, ...extra });
const two = [
  { url: "https://news.example/a.rss", title: "Front" },
  { url: "https://news.example/b.rss", title: "Comments" },
];
const ready: FeedCheck = { status: "ready", preview: { title: "Front page", posts_per_day: 3.4 } };

describe("the feed offer", () => {
  const cases: { name: string; answer: PageLookup | null; followOn?: boolean; index?: number; here?: string | null; checks?: [string, FeedCheck][]; kind: string; status?: string; candidate?: string; follow: string; followForm?: string }[] = [
    { name: "a failed lookup is no feed", answer: null, kind: "none", follow: "save", followForm: "follow" },
    { name: "a page without feeds", answer: page({}), kind: "none", follow: "save" },
    { name: "announced feeds, following off", answer: page({ feeds: two }), kind: "offer", status: "off", candidate: two[0]!.url, follow: "save" },
    { name: "announced feeds, following on, checking", answer: page({ feeds: two }), followOn: true, kind: "offer", status: "looking", follow: "saveFollow" },
    { name: "the second candidate chosen and read", answer: page({ feeds: two }), followOn: true, index: 1, checks: [[two[1]!.url, ready]], kind: "offer", status: "ready", candidate: two[1]!.url, follow: "saveFollow" },
    { name: "an unreadable candidate turns the save plain", answer: page({ feeds: two }), followOn: true, checks: [[two[0]!.url, { status: "unreadable" }]], kind: "offer", status: "unreadable", follow: "save" },
    { name: "a candidate index out of range falls back to the first", answer: page({ feeds: two }), index: 7, kind: "offer", candidate: two[0]!.url, follow: "save" },
    { name: "already followed", answer: page({ feeds: two, subscribed_uid: "u1" }), kind: "followed", follow: "save" },
    { name: "followed in this dialog", answer: page({ feeds: two }), here: "u2", kind: "followed", follow: "save" },
    { name: "the page is a feed: it is its own candidate", answer: page({ is_feed: true, url: "https://news.example/feed" }), kind: "feed", status: "looking", candidate: "https://news.example/feed", follow: "follow" },
    { name: "a feed that cannot be read is a plain save", answer: page({ is_feed: true, url: "https://news.example/feed" }), checks: [["https://news.example/feed", { status: "unreadable" }]], kind: "feed", status: "unreadable", follow: "save", followForm: "follow" },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const offer = feedOffer({ address: "https://news.example/", answer: c.answer, followOn: c.followOn ?? false, candidateIndex: c.index ?? 0, followedHere: c.here ?? null, checks: new Map(c.checks ?? []) });
      expect(offer.kind).toBe(c.kind);
      if (c.status) expect("status" in offer ? offer.status : undefined).toBe(c.status);
      if (c.candidate) expect("candidate" in offer ? offer.candidate.url : undefined).toBe(c.candidate);
      expect(followMode(false, offer)).toBe(c.follow);
      expect(followMode(true, offer)).toBe(c.followForm ?? "follow");
    });
  }

  it("names a feed page by the feed's title, else the candidate's, the page's or the domain", () => {
    const feedPage = page({ is_feed: true, feeds: [{ url: "https://news.example/feed", title: "Announced" }] });
    const name = (checks: [string, FeedCheck][], answer = feedPage) => {
      const offer = feedOffer({ address: "https://news.example/", answer, followOn: false, candidateIndex: 0, followedHere: null, checks: new Map(checks) });
      return offer.kind === "feed" ? offer.title : undefined;
    };
    expect(name([["https://news.example/feed", ready]])).toBe("Front page");
    expect(name([])).toBe("Announced");
    expect(name([], page({ is_feed: true }))).toBe("News");
    expect(name([], page({ is_feed: true, metadata: { domain: "news.example" } }))).toBe("news.example");
  });

  it("words how often a feed posts and when it last did", () => {
    const now = new Date("2026-12-15T12:00:00Z");
    expect(feedFrequencyText({ posts_per_day: 3.4, last_post_at: "2026-12-15T10:00:00Z" }, now, "en")).toBe("About 3 new posts a day · last one 2 hours ago");
    expect(feedFrequencyText({ posts_per_day: 0.3 }, now, "en")).toBe("About 2 new posts a week");
    expect(feedFrequencyText({ posts_per_day: 0.05 }, now, "en")).toBeUndefined();
    expect(feedFrequencyText({ posts_per_day: null, last_post_at: "2026-12-12T12:00:00Z" }, now, "en")).toBe("last one 3 days ago");
  });
});
