import { describe, expect, it, vi } from "vitest";
import { FormatScanner, createOpenRequestStore, isForeignFile, kindOfDrag, kindOfMediaType, kindOfName, listenForOpenRequests, read, readDropped, readFile, sniff, sniffHead, type Source } from "./intake";

const long = "k".repeat(300);
const corpus: string[] = [
  '{"format":"noral","version":1}',
  '{"version":1,"format":"noral-tac"}',
  ' \n\t{ "a" : [1, {"format": "x"}, "]}"], "format" : "noral" }',
  '{"a":{"b":{"c":[[[{"format":"deep"}]]]}},"format":"top"}',
  '{"esc\\"aped":"va\\\\l\\"ue","format":"noral"}',
  '{"\\u0066ormat":"noral"}',
  '{"form\\u0061t":"\\u006eoral"}',
  `{"${long}":"${long}","format":"noral"}`,
  `{"format":"${"v".repeat(257)}"}`,
  `{"format":"${"v".repeat(256)}"}`,
  '{"format":17}',
  '{"format":null}',
  '{"formats":"noral","format":"noral-tac"}',
  '{"x":"format","y":"\\"format\\":\\"noral\\"","z":{}}',
  '[{"format":"noral"}]',
  '{}',
  '{"a":true,"b":false,"c":null,"d":-1.5e3,"e":"}","f":"\\\\"}',
  '{"emoji \\ud83d\\ude00":"😀","format":"noral"}',
  '{"a":"\u2028","format":"x\u00e9"}',
];

// What the scanner should find, by the parsed document.
function oracle(text: string): string | null {
  const value: unknown = JSON.parse(text);
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const format = (value as Record<string, unknown>).format;
  return typeof format === "string" && format.length <= 256 ? format : null;
}

describe("the format scanner", () => {
  it("agrees with JSON.parse however the text is split", () => {
    for (const text of corpus) {
      const expected = oracle(text);
      for (let cut = 0; cut <= text.length; cut++) {
        const scanner = new FormatScanner();
        scanner.feed(text.slice(0, cut));
        expect(scanner.feed(text.slice(cut)), `${text.slice(0, 60)} cut at ${cut}`).toBe(expected);
      }
    }
  });

  it("stays undecided on a text that ends before the answer", () => {
    const scanner = new FormatScanner();
    expect(scanner.feed('{"a":[1,2')).toBeUndefined();
    expect(scanner.feed(',3],"form')).toBeUndefined();
    expect(scanner.feed('at":"noral"')).toBe("noral");
  });
});

describe("kinds", () => {
  it("come from the head", () => {
    const cases: [string, ReturnType<typeof sniffHead>][] = [
      ['\ufeff  {"format":"noral"}', "ntac"],
      ['{"format":"noral-tac","bookmarks":[]}', "backup"],
      ['{"format":"other"}', null],
      ["[1,2]", null],
      ['{"bookmarks":[', undefined],
      ['<?xml version="1.0"?>\n<!-- made by hand -->\n<opml version="2.0"><body/></opml>', "opml"],
      ['<?xml version="1.0"?><!-- never closed <opml>', null],
      ["<opmlx>", null],
      ["<!DOCTYPE  netscape-bookmark-file-1>\n<DL>", "bookmarks"],
      ['<dl><dt><h3>Folder</h3></dl>', "bookmarks"],
      ['<DL><p><DT><A HREF="https://a.example" ADD_DATE="1">A</A></DL>', "bookmarks"],
      ['<dl><dt><a href="https://a.example">no date</a></dl>', null],
      ["<html><body>Just a page</body></html>", null],
    ];
    for (const [head, kind] of cases) expect(sniffHead(head), head.slice(0, 40)).toBe(kind);
  });

  it("of a whole text search the format past the head", () => {
    const text = `{"padding":"${"p".repeat(70000)}","format":"noral-tac"}`;
    expect(sniffHead(text.slice(0, 65536))).toBeUndefined();
    expect(sniff(text)).toBe("backup");
  });

  it("follow names, media types and drags", () => {
    expect(["a.ntac", "b.OPML", "c.htm", "d.html", "e.json", "noext"].map(kindOfName)).toEqual(["ntac", "opml", "bookmarks", "bookmarks", null, null]);
    expect(["application/vnd.noral.list+json; charset=utf-8", " TEXT/X-OPML ", "application/x-opml+xml", "text/html", "text/plain"].map(kindOfMediaType)).toEqual([
      "ntac", "opml", "opml", "bookmarks", null,
    ]);
    expect(["photo.png", "notes.txt", "data.json", "feed.xml", "README", "list.ntac", ".hidden"].map(isForeignFile)).toEqual([true, false, false, false, false, false, false]);
    const drag = (types: string[], files: { name: string; type: string }[], items: { kind: string; type: string }[] = []) =>
      kindOfDrag({ types, files: files as unknown as FileList, items: items as unknown as DataTransferItemList });
    expect(drag(["text/plain"], [])).toBeNull();
    expect(drag(["Files"], [{ name: "x.opml", type: "" }])).toBe("opml");
    expect(drag(["Files"], [{ name: "x", type: "text/html" }])).toBe("bookmarks");
    expect(drag(["Files"], [], [{ kind: "file", type: "application/vnd.noral.list+json" }])).toBe("ntac");
  });
});

function source(text: string, extra: Partial<Source> = {}): Source {
  const size = new TextEncoder().encode(text).length;
  return {
    name: "f",
    size,
    head: text.slice(0, 65536),
    readAll: async (cap) => {
      if (size > cap) throw new Error("over");
      return text;
    },
    findFormat: async () => new FormatScanner().feed(text),
    ...extra,
  };
}

describe("reading", () => {
  it("refuses what is not ours or too big before reading it whole", async () => {
    const readAll = vi.fn(async () => "never");
    const cases: [Source, unknown][] = [
      [source("[1]"), { refused: "unsupported" }],
      [source("<html><p>plain</p></html>"), { refused: "unsupported" }],
      [source('{"format":"noral"}', { size: 3 * 1024 * 1024, readAll }), { refused: "tooBig", cap: 2 * 1024 * 1024 }],
      [source('{"bookmarks":[', { size: 300 * 1024 * 1024 }), { refused: "tooBig", cap: 256 * 1024 * 1024 }],
      [source('{"a":1'), { refused: "unsupported" }],
      [source('{"format":"noral","x":1}'), { kind: "ntac", name: "f", text: '{"format":"noral","x":1}' }],
    ];
    for (const [given, expected] of cases) expect(await read(given)).toEqual(expected);
    expect(readAll).not.toHaveBeenCalled();
  });

  it("recognises a long JSON file by the format far past the head", async () => {
    const text = `{"padding":"${"p".repeat(70000)}","format":"noral-tac"}`;
    expect(await read(source(text))).toMatchObject({ kind: "backup" });
  });

  it("reads a dropped file and says when more were dropped", async () => {
    const opml = new File(['<?xml version="1.0"?><opml version="2.0"/>'], "feeds.opml");
    const result = await readDropped([opml, new File(["x"], "other.txt")]);
    expect(result).toMatchObject({ kind: "opml", name: "feeds.opml", more: true });
    expect(await readFile(new File(["{\"format\":\"noral\"}"], "x.ntac"))).toMatchObject({ kind: "ntac" });
    expect(await readDropped([])).toBeUndefined();
  });
});

describe("open requests", () => {
  it("hold one request at a time and tell the busy handler of the next", async () => {
    const store = createOpenRequestStore();
    const busy = vi.fn();
    let fire: () => void = () => undefined;
    const pending = [{ kind: "ntac-path", path: "/a.ntac" }, { kind: "ntac-url", url: "https://x/l.ntac" }, null];
    const take = vi.fn(async () => pending.shift() ?? null);
    listenForOpenRequests(store, busy, {
      listen: (_event, handler) => {
        fire = handler;
        return () => undefined;
      },
      take,
    });
    await vi.waitFor(() => expect(store.current()).toEqual({ kind: "ntac-path", path: "/a.ntac" }));
    fire();
    await vi.waitFor(() => expect(busy).toHaveBeenCalledTimes(1));
    expect(store.id()).toBe(1);
    store.setBusy(true);
    store.done();
    expect([store.current(), store.busy()]).toEqual([null, false]);
    expect(store.push({ kind: "ntac", name: "n", text: "t" })).toBe(true);
    expect(store.id()).toBe(2);
  });
});
