import { describe, expect, it } from "vitest";
import { dragKindOf, routeFile, veilText } from "../intake/drops";
import { translate } from "../i18n/i18n";
import { opmlFeedCount, previewBookmarks, readAddDate } from "./bookmarkPreview";
import { isOpmlFile } from "./ImportDialog";
import { importOptions, otherAppName } from "./ListImportDialog";

const MIB = 1024 * 1024;

function transfer(types: string[], files: { name: string; type?: string }[] = []): Pick<DataTransfer, "types" | "files" | "items"> {
  const list = files.map((file) => new File([""], file.name, { type: file.type ?? "" }));
  return {
    types,
    files: Object.assign(list, { item: (index: number) => list[index] ?? null }) as unknown as FileList,
    items: list.map((file) => ({ kind: "file", type: file.type })) as unknown as DataTransferItemList,
  };
}

describe("what a drag from another program is", () => {
  it.each([
    ["our own drag", transfer(["application/x-noral-tac-drag", "text/plain"]), { what: "internal" }],
    ["a link", transfer(["text/uri-list"]), { what: "link" }],
    ["plain text", transfer(["text/plain"]), { what: "link" }],
    ["a list file", transfer(["Files"], [{ name: "a.ntac" }]), { what: "file", name: "a.ntac", kind: "ntac", foreign: false }],
    ["a picture", transfer(["Files"], [{ name: "a.png", type: "image/png" }]), { what: "file", name: "a.png", kind: null, foreign: true }],
    ["a JSON file may still be ours", transfer(["Files"], [{ name: "a.json" }]), { what: "file", name: "a.json", kind: null, foreign: false }],
    ["a file with a link riding along", transfer(["Files", "text/uri-list"], [{ name: "b.opml" }]), { what: "file", name: "b.opml", kind: "opml", foreign: false }],
    ["a list named by its type only", transfer(["Files"], [{ name: "shared", type: "application/vnd.noral.list+json" }]), { what: "file", name: "shared", kind: "ntac", foreign: false }],
  ])("%s", (_, given, wanted) => {
    expect(dragKindOf(given)).toEqual(wanted);
  });
});

describe("the veil's words", () => {
  it.each([
    [{ what: "link", inbox: false, place: "Work" } as const, "Drop to save the link", "It goes to Work; hold Shift to send it to Inbox"],
    [{ what: "link", inbox: true, place: "Work" } as const, "Drop to save the link", "It goes to Inbox"],
    [{ what: "file", name: "a.ntac", kind: "ntac", foreign: false, busy: true } as const, "Finish the open import first", undefined],
    [{ what: "file", name: "a.png", kind: null, foreign: true, busy: false } as const, "Noral Tac can’t import this file", translate("add.dropImportOther")],
    [{ what: "file", name: "f.opml", kind: "opml", foreign: false, busy: false } as const, "Drop to import the feeds", "f.opml"],
    [{ what: "file", name: "x.json", kind: null, foreign: false, busy: false } as const, "Drop anything here", translate("add.dropAnythingLine")],
  ])("%j", (veil, title, first) => {
    const text = veilText(veil, translate);
    expect(text.title).toBe(title);
    expect(text.lines[0]).toBe(first);
  });
});

describe("where a read file goes", () => {
  it.each([
    [{ refused: "unsupported" } as const, { go: "alert", key: "add.dropImportOther" }],
    [{ refused: "tooBig", cap: 2 * MIB } as const, { go: "alert", key: "add.dropImportTooBig", size: 2 }],
    [{ kind: "ntac", name: "a.ntac", text: "{}" } as const, { go: "list", name: "a.ntac", text: "{}" }],
    [{ kind: "opml", name: "f.opml", text: "<opml>" } as const, { go: "importFeeds", name: "f.opml", text: "<opml>" }],
    [{ kind: "bookmarks", name: "b.html", text: "<dl>" } as const, { go: "importFile", name: "b.html", text: "<dl>" }],
    [{ kind: "backup", name: "c.json", text: "{}" } as const, { go: "restore", name: "c.json", text: "{}" }],
  ])("%j", (result, wanted) => {
    expect(routeFile(result)).toEqual(wanted);
  });
});

describe("the bookmark preview of an export", () => {
  const now = Date.UTC(2026, 0, 1);
  it("drops first-level folders of a toolbar-rooted export and keeps three levels, deeper ones as tags", () => {
    const html = `<!DOCTYPE NETSCAPE-Bookmark-file-1>
<DL><p>
<DT><H3 PERSONAL_TOOLBAR_FOLDER="true">Bookmarks bar</H3>
<DL><p>
  <DT><H3>One</H3><DL><p><DT><H3>Two</H3><DL><p><DT><H3>Three</H3><DL><p><DT><H3>Four &amp; More</H3><DL><p>
    <DT><A HREF="https://deep.example/" ADD_DATE="1700000000" TAGS="Read, read,x">Deep &lt;one&gt;</A>
  </DL><p></DL><p></DL><p></DL><p>
  <DT><A HREF="javascript:alert(1)">Bookmarklet</A>
  <DT><A HREF="https://deep.example/">Again</A>
  <DT><A HREF="http://">Broken</A>
</DL><p>
<DT><H3>Other bookmarks</H3>
<DL><p><DT><A HREF="https://other.example/" ADD_DATE="1700000000000000">Other</A></DL><p>
</DL>`;
    const preview = previewBookmarks(html, now);
    expect(preview.links).toEqual([
      { url: "https://deep.example/", title: "Deep <one>", path: ["One", "Two", "Three"], tags: ["four & more", "read", "x"], addedAt: 1700000000000 },
      { url: "https://other.example/", title: "Other", path: [], tags: [], addedAt: 1700000000000 },
    ]);
    expect(preview.skipped).toEqual([
      { address: "javascript:alert(1)", reason: "not_web" },
      { address: "https://deep.example/", reason: "repeated" },
      { address: "http://", reason: "invalid" },
    ]);
    expect(preview.folders).toBe(1);
  });

  it("drops only the toolbar and unfiled folders when the unfiled one is at the top", () => {
    const html = `<DL><p><DT><H3 PERSONAL_TOOLBAR_FOLDER="true">Toolbar</H3><DL><p><DT><A HREF="https://a.example/">A</A></DL><p>
<DT><H3 UNFILED_BOOKMARKS_FOLDER="true">Other</H3><DL><p><DT><A HREF="https://b.example/">B</A></DL><p>
<DT><H3>Menu</H3><DL><p><DT><A HREF="https://c.example/">C</A></DL><p></DL>`;
    expect(previewBookmarks(html, now).links.map((link) => link.path)).toEqual([[], [], ["Menu"]]);
  });

  it.each([
    ["1700000000", 1700000000000],
    ["1700000000000", 1700000000000],
    ["1700000000000000", 1700000000000],
    ["2020-05-06T07:08:09Z", Date.UTC(2020, 4, 6, 7, 8, 9)],
    ["600000000", null],
    [String(Math.floor(now / 1000) + 2 * 86400), null],
    ["soon", null],
    [undefined, null],
  ])("reads the date %s", (text, wanted) => {
    expect(readAddDate(text, now)).toBe(wanted);
  });

  it("counts the OPML outlines with a feed address and tells OPML by name or content", () => {
    expect(opmlFeedCount('<opml><body><outline text="a" XMLURL="https://a/feed"/><outline text="folder"><outline xmlUrl="https://b/"/></outline></body></opml>')).toBe(2);
    expect(isOpmlFile("feeds.XML", "")).toBe(true);
    expect(isOpmlFile("list.txt", '<?xml version="1.0"?><opml version="2.0">')).toBe(true);
    expect(isOpmlFile("page.html", "<html>")).toBe(false);
  });
});

describe("the list import's choices", () => {
  const preview = { meta: { title: "Reading" }, new_feeds: [{ url: "https://f.example/feed" }], existing_collection: null };
  it.each([
    [{ kind: "list" } as const, { kind: "new", name: "Reading" }, true],
    [{ kind: "existing", id: 7 } as const, { kind: "existing", id: 7 }, true],
    [{ kind: "none" } as const, { kind: "none" }, true],
    [{ kind: "bare" } as const, { kind: "none" }, false],
  ])("%j", (destination, collection, sectionsAsTags) => {
    expect(importOptions(preview, destination, true)).toEqual({
      collection,
      to_inbox: true,
      sections_as_tags: sectionsAsTags,
      existing_links: "leave",
      follow_feeds: ["https://f.example/feed"],
      leave_out: [],
    });
  });
  it("takes the list's collection when it exists", () => {
    expect(importOptions({ ...preview, existing_collection: { id: 3, name: "R" } }, { kind: "list" }, false).collection).toEqual({ kind: "existing", id: 3 });
  });
  it.each([
    ["my-app_2", "Noral My app 2"],
    ["", "Noral"],
    ["---", "Noral"],
    ["a".repeat(40), `Noral A${"a".repeat(23)}`],
  ])("names the app %s", (app, wanted) => {
    expect(otherAppName(app)).toBe(wanted);
  });
});

describe("backup copy date words", () => {
  it("says today, yesterday, or the day with the year only when it is not this one", async () => {
    const { copyDateWords } = await import("./RestoreBackupDialog");
    const now = new Date(2026, 11, 15, 12, 0);
    expect(copyDateWords(new Date(2026, 11, 15, 9, 5).toISOString(), false, now, "en-GB")).toBe("Today, 09:05");
    expect(copyDateWords(new Date(2026, 11, 14, 23, 59).toISOString(), true, now, "en-GB")).toBe("yesterday, 23:59");
    expect(copyDateWords(new Date(2026, 11, 3, 9, 30).toISOString(), false, now, "en-GB")).toBe("3 Dec, 09:30");
    expect(copyDateWords(new Date(2025, 11, 3, 9, 30).toISOString(), false, now, "en-GB")).toBe("3 Dec 2025, 09:30");
    expect(copyDateWords("not a time", false, now, "en-GB")).toBe("not a time");
  });
});
