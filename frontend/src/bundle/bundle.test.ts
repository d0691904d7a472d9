import { describe, expect, it } from "vitest";
import { escapeMarkdown, LIST_LIMIT, LIST_WARNING, listFileName, listId, listMarkdown, markdownTarget, megabytes, secretLooking } from "./listText";

describe("list file names", () => {
  it.each([
    ["Café & Co.", "café-co.ntac", "caf-co"],
    ["  Reading list 2026 ", "-reading-list-2026.ntac", "-reading-list-2026"],
    ["Ünïcode — Straße", "ünïcode-straße.ntac", "-n-code-stra-e"],
    ["東京 の 店", "東京-の-店.ntac", "list"],
    ["!!!", "list.ntac", "list"],
    ["e\u0301te\u0301", "été.ntac", "-t"],
    ["a".repeat(70), `${"a".repeat(64)}.ntac`, "a".repeat(64)],
  ])("%s saves as %s with the id %s", (title, name, id) => {
    expect(listFileName(title)).toBe(name);
    expect(listId(title)).toBe(id);
  });
});

describe("private-key marks", () => {
  it.each([
    ["https://a.example/?access_token=1", true],
    ["https://a.example/?keyword=1", false],
    ["https://a.example/?apiKey=1", true],
    ["https://a.example/?X-Amz-Signature=1", true],
    ["https://a.example/?monkey=1", false],
    ["https://a.example/?sessionid=1", false],
    ["https://a.example/?session_id=1", true],
    ["https://a.example/?q=token", false],
    ["https://a.example/path/token", false],
    ["not an address", false],
  ])("%s: %s", (address, marked) => {
    expect(secretLooking(address)).toBe(marked);
  });
});

describe("the size lines", () => {
  it("warns from 80% and refuses past 2 MB, in megabytes with one decimal", () => {
    expect(LIST_WARNING).toBe(1_677_721.6);
    expect(megabytes(1.7 * 1_048_576, "en")).toBe("1.7 MB");
    expect(megabytes(2.1 * 1_048_576, "de")).toBe("2,1 MB");
    expect(1.7 * 1_048_576 > LIST_WARNING && 1.7 * 1_048_576 < LIST_LIMIT).toBe(true);
  });
});

describe("Markdown copies", () => {
  it("escapes the marks that would change the text", () => {
    expect(escapeMarkdown("a*b_c [d](e) <f> `g` \\h")).toBe("a\\*b\\_c \\[d\\]\\(e\\) \\<f\\> \\`g\\` \\\\h");
  });

  it.each([
    ["https://user:pw@a.example/x(1)?q=<b>", "https://a.example/x%281%29?q=%3Cb%3E"],
    ["https://a.example/a\\b", "https://a.example/a/b"],
    ["javascript:alert(1)", null],
    ["data:text/html,<b>x</b>", null],
    ["ftp://a.example/", null],
  ])("the target of %s is %s", (address, target) => {
    expect(markdownTarget(address)).toBe(target);
  });

  it("writes loose items first, then each section, feeds with their site, and non-web addresses as text", () => {
    const text = JSON.stringify({
      title: "My  *best*\nlinks",
      description: "# Not a heading\n- not a list\n1. nor this",
      items: [
        { type: "link", url: "https://www.a.example/p", description: "line one\n+ line two" },
        { type: "link", url: "javascript:alert(1)", title: "Bad [one]" },
      ],
      sections: [
        { name: "Feeds", items: [{ type: "feed", url: "https://b.example/feed", site: "https://b.example/", title: "B_log" }, { type: "feed", url: "https://c.example/rss", title: "C" }] },
        { name: "Empty", items: [] },
      ],
    });
    const { markdown, count } = listMarkdown(text);
    expect(markdown).toBe(
      [
        "# My \\*best\\* links",
        "",
        "\\# Not a heading",
        "\\- not a list",
        "\\1. nor this",
        "",
        "- [a.example](https://www.a.example/p) — line one\n  \\+ line two",
        "- Bad \\[one\\] · javascript:alert\\(1\\)",
        "",
        "## Feeds",
        "",
        "- [B\\_log](https://b.example/) · [feed](https://b.example/feed)",
        "- [C](https://c.example/rss)",
        "",
      ].join("\n"),
    );
    expect(count).toBe(4);
  });
});
