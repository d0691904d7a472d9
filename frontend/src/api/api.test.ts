import { afterEach, describe, expect, it, vi } from "vitest";
import { bookmarkPatch, bookmarkQuery, call, commands, CommandError, desktopFor, errorReason, errorText, listen, readPlatform, toCommandError, bucketProblemReason, defaultPlatform } from "./api";

afterEach(() => {
  delete (window as { __NORAL_TRANSPORT__?: unknown }).__NORAL_TRANSPORT__;
});

function transport(answer: (command: string, args: Record<string, unknown>) => unknown) {
  const invoke = vi.fn(async (command: string, args: Record<string, unknown>) => answer(command, args));
  Object.defineProperty(window, "__NORAL_TRANSPORT__", { value: { invoke }, configurable: true });
  return invoke;
}

describe("failures", () => {
  it("normalise to one CommandError", () => {
    const known = new CommandError("conflict", "taken");
    expect(toCommandError(known)).toBe(known);
    const cases: [unknown, string, string, string | undefined][] = [
      [{ code: "not_found", message: "No row", detail: "bookmark_gone" }, "not_found", "No row", "bookmark_gone"],
      [{ code: "network", message: "down" }, "network", "down", undefined],
      [{ code: 5, message: "x" }, "internal", "[object Object]", undefined],
      ["invalid args `id` for command `trash_bookmark`: expected an integer", "internal", "invalid args `id` for command `trash_bookmark`: expected an integer", undefined],
      [new Error("handler gone"), "internal", "handler gone", undefined],
      [null, "internal", "null", undefined],
    ];
    for (const [failure, code, message, detail] of cases) {
      const error = toCommandError(failure);
      expect(error).toBeInstanceOf(CommandError);
      expect(error.name).toBe("CommandError");
      expect([error.code, error.message, error.detail]).toEqual([code, message, detail]);
      expect("detail" in error).toBe(detail !== undefined);
    }
  });

  it("read as the sentence and the short reason of their detail or code", () => {
    const cases: [unknown, string, string][] = [
      [{ code: "invalid_request", message: "x", detail: "empty_title" }, "The title can’t be empty.", "the title is empty"],
      [{ code: "disk_full", message: "x" }, "The disk is full — the changes were not saved.", "the disk is full"],
      [{ code: "read_only", message: "x" }, "The library is damaged and open read-only — changes are not saved.", "the library is read-only"],
      [{ code: "database_busy", message: "x" }, "Another program is using the library. Try again in a few seconds.", "the library is busy"],
      [{ code: "not_found", message: "Query returned no rows" }, "It no longer exists — it may have been deleted meanwhile.", "the collection or bookmark no longer exists"],
      [{ code: "conflict", message: "x" }, "That name is taken.", "that name is taken"],
      [{ code: "invalid_request", message: "x" }, "The app did not accept this request.", "the request was not accepted"],
      // One full stop of the message is ours to drop, no more.
      [{ code: "database_error", message: "disk I/O error." }, "Something went wrong: disk I/O error", "something went wrong (disk I/O error)"],
      [{ code: "internal", message: "It failed.." }, "Something went wrong: It failed.", "something went wrong (It failed.)"],
      ["poisoned lock: another task failed inside", "Something went wrong: poisoned lock: another task failed inside", "something went wrong (poisoned lock: another task failed inside)"],
      // A detail without a translation shows the key itself (English has none either).
      [{ code: "internal", message: "x", detail: "brand_new_reason" }, "errors.detail.brand_new_reason", "errors.reason.brand_new_reason"],
    ];
    for (const [failure, text, reason] of cases) {
      expect(errorText(failure)).toBe(text);
      expect(errorReason(failure)).toBe(reason);
    }
  });

  it("names the bucket problems by their reason keys", () => {
    expect(bucketProblemReason("wrong_keys")).toBe("the keys are wrong");
    expect(bucketProblemReason("no_bucket")).toBe("there’s no such bucket");
    expect(bucketProblemReason("offline")).toBe("no connection");
    expect(bucketProblemReason("refused")).toBe("the storage refused the request");
    expect(bucketProblemReason("keyring")).toBe("the keyring that keeps its secret is locked or not running");
    expect(bucketProblemReason("other")).toBeUndefined();
  });

  it("reach the caller of call as CommandError", async () => {
    transport(() => {
      throw { code: "not_found", message: "gone", detail: "bookmark_gone" };
    });
    await expect(call("trash_bookmark", { id: 1 })).rejects.toMatchObject({ name: "CommandError", code: "not_found", detail: "bookmark_gone" });
    transport(() => {
      throw "Command nope not found";
    });
    await expect(call("nope")).rejects.toMatchObject({ code: "internal", message: "Command nope not found" });
  });
});

describe("query and patch", () => {
  it("leaves out what is empty and keeps a collection id of 0", () => {
    expect(bookmarkQuery({ search: "   " })).toEqual({
      only_collection: false,
      only_favorites: false,
      only_inbox: false,
      only_trash: false,
      only_reading: false,
      only_offline: false,
      only_feed: false,
    });
    const full = bookmarkQuery(
      { search: "  rust  ", collectionId: 0, onlyCollection: true, tag: "dev", domain: "example.com", trash: true, read: false },
      { sort: "title", limit: 50, after: undefined },
    );
    expect(full).toEqual({
      search: "rust",
      collection_id: 0,
      only_collection: true,
      tag: "dev",
      domain: "example.com",
      only_favorites: false,
      only_inbox: false,
      only_trash: true,
      only_reading: false,
      only_offline: false,
      only_feed: false,
      read: false,
      sort: "title",
      limit: 50,
    });
    expect(Object.keys(full)).toEqual([
      "search", "collection_id", "only_collection", "tag", "domain", "only_favorites", "only_inbox", "only_trash",
      "only_reading", "only_offline", "only_feed", "read", "sort", "limit",
    ]);
    expect(bookmarkQuery({ collectionId: null, tag: "", read: null })).not.toHaveProperty("collection_id");
    // Later extra fields override earlier ones.
    expect(bookmarkQuery({ trash: true }, { only_trash: false }).only_trash).toBe(false);
  });

  it("always says what happens to the collection", () => {
    expect(bookmarkPatch({ title: "T" })).toEqual({ title: "T", collection: { action: "keep" } });
    expect(bookmarkPatch({ collection: null })).toEqual({ collection: { action: "clear" } });
    expect(bookmarkPatch({ collection: 0, tags: [], is_favorite: false, notes: "" })).toEqual({
      notes: "",
      is_favorite: false,
      tags: [],
      collection: { action: "set", id: 0 },
    });
  });
});

describe("the command table", () => {
  it("sends each command with its exact argument names", async () => {
    const sent = transport(() => null);
    const cases: [() => Promise<unknown>, string, Record<string, unknown>][] = [
      [() => commands.addBookmark("https://a.example", "", undefined), "add_bookmark", { url: "https://a.example", title: null, collectionId: null, tags: [] }],
      [() => commands.addBookmark("https://a.example", "A", 3, ["x"]), "add_bookmark", { url: "https://a.example", title: "A", collectionId: 3, tags: ["x"] }],
      [() => commands.updateBookmark(4, {}), "update_bookmark", { id: 4, patch: { collection: { action: "keep" } } }],
      [() => commands.undo(), "undo", { command: null }],
      [() => commands.createCollection("N"), "create_collection", { name: "N", parent: null }],
      [() => commands.moveCollection(1, null, 2), "move_collection", { id: 1, parent: null, before: 2 }],
      [() => commands.startPreviewRefresh([1, 2]), "start_preview_refresh", { ids: [1, 2], scope: null }],
      [() => commands.startPreviewRefresh("missing"), "start_preview_refresh", { scope: "missing", ids: null }],
      [() => commands.importHtmlBookmarks("<dl>"), "import_html_bookmarks", { htmlContent: "<dl>", toInbox: false }],
      [() => commands.exportLibrary("csv"), "export_library", { format: "csv", columns: null, ids: null }],
      [() => commands.markFeedRead("f1"), "mark_feed_read", { feedUid: "f1", upTo: null }],
      [() => commands.saveFeedItem(7, "inbox"), "save_feed_item", { id: 7, place: "inbox", favorite: false }],
      [() => commands.refreshFeeds(), "refresh_feeds", { feedUid: null }],
      [() => commands.saveList("t", "id1"), "save_list", { text: "t", id: "id1", name: null }],
      [() => commands.enableSync(), "enable_sync", { name: null }],
      [() => commands.saveOfflineCopy(5, { url: "u" }), "save_offline_copy", { bookmarkId: 5, article: { url: "u" } }],
      [() => commands.readPickedImport(1024), "read_picked_import", { cap: 1024 }],
      [() => commands.getBookmarkIds({ trash: true }, "newest"), "get_bookmark_ids", { query: expect.objectContaining({ only_trash: true, sort: "newest" }) }],
      [() => desktopFor(defaultPlatform).setTrayLabels({ open: "o", quit: "q", tooltip: "t" }), "set_tray_labels", { labels: { open: "o", quit: "q", tooltip: "t" } }],
      [() => desktopFor(defaultPlatform).revealLibraryPlace("backup"), "reveal_library_place", { place: "backup" }],
      [() => desktopFor(defaultPlatform).revealBackup("x.db"), "reveal_backup", { fileName: "x.db" }],
    ];
    for (const [run, name, args] of cases) {
      sent.mockClear();
      await run();
      expect(sent).toHaveBeenCalledWith(name, args);
    }
    await expect(commands.deleteCollection(3)).resolves.toBe(true);
  });

  it("tells subscription failures to their listeners before the caller", async () => {
    transport(() => {
      throw { code: "network", message: "x", detail: "no_connection" };
    });
    const { onSubscribeFailure } = await import("./api");
    const heard: string[] = [];
    const off = onSubscribeFailure((error) => heard.push(`listener:${error.detail}`));
    await commands.subscribeFeed("https://f.example", null, "feeds").catch((error: CommandError) => heard.push(`caller:${error.detail}`));
    off();
    expect(heard).toEqual(["listener:no_connection", "caller:no_connection"]);
  });
});

describe("platform", () => {
  it("falls back to the desktop default and guards the desktop set", () => {
    expect(readPlatform(undefined)).toBe(defaultPlatform);
    expect(readPlatform({ platform: 3 })).toBe(defaultPlatform);
    expect(defaultPlatform.capabilities).toMatchObject({ tray: true, updates: "self", share_intake: false, haptics: false });
    const android = { platform: "android", capabilities: { ...defaultPlatform.capabilities } };
    expect(readPlatform(android)).toEqual(android);
    expect(() => desktopFor(android)).toThrow("A desktop-only call in a build without the desktop's commands");
    expect(desktopFor(defaultPlatform).quitApp).toBeTypeOf("function");
  });
});

describe("listen", () => {
  it("delivers payloads and drops nothing until dropped, even before the shell confirmed", () => {
    const got: unknown[] = [];
    const off = listen("library-status", (payload) => got.push(payload));
    window.__NORAL_EVENT__!("library-status", { state: "ready" });
    off();
    window.__NORAL_EVENT__!("library-status", { state: "failed" });
    off();
    expect(got).toEqual([{ state: "ready" }]);
  });

  it("registers each event with the shell once while it has subscribers, once the first screen is drawn and the page is idle", async () => {
    let last = 0;
    const invoke = transport((command) => (command === "plugin:event|listen" ? ++last : null));
    vi.resetModules();
    const fresh = await import("./api");
    const got: string[] = [];
    const offA = fresh.listen("bookmark-changed", () => got.push("a"));
    const offB = fresh.listen("bookmark-changed", () => got.push("b"));
    const offC = fresh.listen("library-invalidated", () => got.push("c"));
    // Dropped before the registrations went out: never sent, nor taken back.
    fresh.listen("duplicates-changed", () => got.push("never"))();
    const shell = () => invoke.mock.calls.filter(([command]) => command.startsWith("plugin:event|")).map(([command, args]) => `${command} ${JSON.stringify(args)}`);
    // Heard before the shell has the registration.
    window.__NORAL_EVENT__!("bookmark-changed", {});
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(shell()).toEqual([]);
    fresh.firstScreenDrawn();
    await vi.waitFor(() => expect(shell()).toEqual(['plugin:event|listen {"event":"bookmark-changed"}', 'plugin:event|listen {"event":"library-invalidated"}']));
    window.__NORAL_EVENT__!("duplicates-changed", {});
    offA();
    window.__NORAL_EVENT__!("bookmark-changed", {});
    // The last subscriber gone, the registration goes with the id the shell gave it; a new
    // subscriber registers again.
    offB();
    offC();
    const offD = fresh.listen("bookmark-changed", () => got.push("d"));
    window.__NORAL_EVENT__!("bookmark-changed", {});
    await vi.waitFor(() => expect(invoke).toHaveBeenCalledTimes(5));
    offD();
    await vi.waitFor(() => expect(invoke).toHaveBeenCalledTimes(6));
    expect(shell().slice(2).sort()).toEqual([
      'plugin:event|listen {"event":"bookmark-changed"}',
      'plugin:event|unlisten {"event":"bookmark-changed","id":1}',
      'plugin:event|unlisten {"event":"bookmark-changed","id":3}',
      'plugin:event|unlisten {"event":"library-invalidated","id":2}',
    ]);
    expect(got).toEqual(["a", "b", "b", "d"]);
  });
});

describe("kept answers", () => {
  it("go out once for every ask until their event, and not at all kept when they fail", async () => {
    let answer = 1;
    let fails = false;
    const ask = vi.fn(async () => {
      if (fails) throw new Error("down");
      return answer;
    });
    // The module as the page has it, with the bridge that now hears the page's events.
    vi.resetModules();
    const { keptAnswer } = await import("./api");
    const kept = keptAnswer(ask, ["thing-changed"]);
    expect(await Promise.all([kept(), kept()])).toEqual([1, 1]);
    expect(await kept()).toBe(1);
    expect(ask).toHaveBeenCalledTimes(1);
    answer = 2;
    window.__NORAL_EVENT__?.("thing-changed", null);
    expect(await kept()).toBe(2);
    expect(ask).toHaveBeenCalledTimes(2);
    window.__NORAL_EVENT__?.("thing-changed", null);
    fails = true;
    await expect(kept()).rejects.toThrow("down");
    fails = false;
    expect(await kept()).toBe(2);
    expect(ask).toHaveBeenCalledTimes(4);
  });
});
