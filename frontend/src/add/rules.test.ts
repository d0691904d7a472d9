import { describe, expect, it } from "vitest";
import { sameSiteCollection } from "../shared/view";
import { addTags, addressAsTyped, addressFromTransfer, bareAddress, firstTag, matchSuggestions, sameAddress, shortAddress, splitTags, typedAddress } from "./rules";

describe("tag entry", () => {
  it("splits at the three commas, trims, lower-cases and never adds a tag twice", () => {
    expect(addTags([], "news, Tech ,news")).toEqual(["news", "tech"]);
    expect(addTags(["news"], "Новости，ЁЖ、 ,, news ")).toEqual(["news", "новости", "ёж"]);
    expect(splitTags("  ,  ")).toEqual([]);
    expect(firstTag(" , Rust, go")).toBe("rust");
    // The interface language's rules: a Turkish capital I lower-cases to a dotless ı.
    expect(splitTags("ILIK", "tr")).toEqual(["ılık"]);
  });

  it("suggests up to six library tags that hold the typed text, reading ё as е", () => {
    const tags = ["ёлка", "елки", "Web", "webgl", "web3", "website", "webkit", "webassembly", "cobweb"].map((name, id) => ({ id, name, count: 10 - id }));
    expect(matchSuggestions(tags, "ел").map((t) => t.name)).toEqual(["ёлка", "елки"]);
    expect(matchSuggestions(tags, "WEB").map((t) => t.name)).toEqual(["Web", "webgl", "web3", "website", "webkit", "webassembly"]);
    expect(matchSuggestions(tags, "zz")).toEqual([]);
  });
});

describe("addresses", () => {
  it("puts https:// in front of what looks like a host", () => {
    const cases: [string, string, boolean][] = [
      ["example.com/path", "https://example.com/path", true],
      ["  news.example.org?q=1 ", "https://news.example.org?q=1", true],
      ["localhost:8080", "https://localhost:8080", true],
      ["example.com:8080/x", "https://example.com:8080/x", true],
      ["http://plain.example", "http://plain.example", true],
      ["mailto:someone@example.com", "mailto:someone@example.com", false],
      ["javascript:alert(1)", "javascript:alert(1)", false],
      ["two words.com", "two words.com", false],
      ["nodot", "nodot", false],
      ["", "", false],
    ];
    for (const [typed, meant, valid] of cases) {
      expect(addressAsTyped(typed), typed).toBe(meant);
      expect(typedAddress(typed) !== undefined, typed).toBe(valid);
    }
  });

  it("counts two addresses the same without one final slash", () => {
    expect(sameAddress("https://example.com", "https://example.com/")).toBe(true);
    expect(sameAddress("https://EXAMPLE.com/a/", "https://example.com/a")).toBe(true);
    expect(sameAddress("https://example.com/a", "https://example.com/b")).toBe(false);
    expect(sameAddress("not a link", "not a link")).toBe(false);
  });

  it("reads a dropped or pasted link from a URI list or a single line of text", () => {
    expect(addressFromTransfer("# comment\r\nhttps://a.example/x\r\nhttps://b.example", true)).toBe("https://a.example/x");
    expect(addressFromTransfer("\n  https://a.example  \n", false)).toBe("https://a.example");
    expect(addressFromTransfer("https://a.example\nhttps://b.example", false)).toBeUndefined();
    expect(addressFromTransfer("ftp://a.example", false)).toBeUndefined();
    expect(addressFromTransfer("see https://a.example", false)).toBeUndefined();
  });

  it("shortens addresses for display", () => {
    expect(bareAddress("https://www.example.com/a")).toBe("example.com/a");
    expect(shortAddress("https://www.example.com/a/b/?q=1")).toBe("example.com/a/b/?q=1");
    expect(shortAddress("https://www.example.com/")).toBe("example.com");
    expect(shortAddress("not an address")).toBe("not an address");
  });
});

describe("the same-site collection", () => {
  const site = (id: number, collection_id: number | null, extra = {}) => ({ id, domain: "example.com", collection_id, ...extra });
  it("is the collection of most of the site's filed links, when it holds at least two and more than half", () => {
    const a3b2 = [site(1, 10), site(2, 10), site(3, 10), site(4, 20), site(5, 20), site(6, null)];
    expect(sameSiteCollection(a3b2, { domain: "example.com" })).toEqual({ collection_id: 10, count: 3, filed: 5 });
    const a2b2 = [site(1, 10), site(2, 10), site(4, 20), site(5, 20)];
    expect(sameSiteCollection(a2b2, { domain: "example.com" })).toBeUndefined();
    // The bookmark itself, trashed ones and other sites do not count.
    const mixed = [site(1, 10), site(2, 10), site(3, 20, { deleted_at: "2026-01-01" }), { id: 4, domain: "other.org", collection_id: 20 }];
    expect(sameSiteCollection(mixed, { id: 1, domain: "example.com" })).toBeUndefined();
    expect(sameSiteCollection([site(1, 10)], { domain: "example.com" })).toBeUndefined();
  });
});
