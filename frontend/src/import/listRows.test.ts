import { describe, expect, it } from "vitest";
import { groupState, rowEntries, shownGroups, takenCounts, toggleGroup, toggleItem, updatedText, type Choices, type ListGroup, type ListItem } from "./listRows";

const item = (kind: "link" | "feed", url: string, status: ListItem["status"] = "new"): ListItem => ({ kind, url, status });
const none: Choices = { leftOut: new Set(), follow: new Set(["f1", "f2"]) };

describe("list preview rows", () => {
  it("splits the unnamed group into links and feeds and keeps named groups whole", () => {
    const groups: ListGroup[] = [{ items: [item("link", "a"), item("feed", "f1")] }, { name: "S", tag: "s", items: [item("link", "b"), item("feed", "f2")] }];
    expect(shownGroups(groups).map((g) => [g.part, g.items.length, g.header])).toEqual([
      ["links", 1, true],
      ["feeds", 1, true],
      ["named", 2, true],
    ]);
  });

  it("shows no header for a single unnamed group with nothing new", () => {
    expect(shownGroups([{ items: [item("link", "a", "saved")] }]).map((g) => g.header)).toEqual([false]);
    expect(shownGroups([{ items: [item("link", "a")] }]).map((g) => g.header)).toEqual([true]);
  });

  it("the group box goes all, some, none, and is absent without new items", () => {
    const [group] = shownGroups([{ name: "S", items: [item("link", "a"), item("link", "b"), item("link", "c", "saved")] }]);
    expect(groupState(group!, none)).toBe("all");
    const some = toggleItem(group!.items[0]!, none);
    expect(groupState(group!, some)).toBe("some");
    // From mixed the box takes them all; from all it leaves every new one out.
    expect(groupState(group!, toggleGroup(group!, some))).toBe("all");
    expect(groupState(group!, toggleGroup(group!, none))).toBe("none");
    expect(groupState(shownGroups([{ name: "S", items: [item("link", "c", "saved")] }])[0]!, none)).toBeNull();
  });

  it("counts the links still taken and the feeds chosen", () => {
    const groups: ListGroup[] = [{ items: [item("link", "a"), item("link", "b"), item("feed", "f1"), item("feed", "f2"), item("feed", "f3", "followed")] }];
    let choices = toggleItem(groups[0]!.items[1]!, none);
    choices = toggleItem(groups[0]!.items[3]!, choices);
    expect(takenCounts(groups, choices)).toEqual({ links: 1, feeds: 1 });
    expect([...choices.leftOut]).toEqual(["b"]);
    expect([...choices.follow]).toEqual(["f1"]);
  });
});

describe("list preview rows, virtualised", () => {
  const many = (n: number, status: ListItem["status"] = "new") => Array.from({ length: n }, (_, i) => item("link", `u${i}`, status));
  it("folds a group of 9 into 5 rows and a more row of 4, and keeps a group of 8 whole", () => {
    const groups = shownGroups([{ name: "Nine", items: many(9) }, { name: "Eight", items: many(8) }]);
    const rows = rowEntries(groups, new Set(), true);
    expect(rows.map((row) => row.kind).join(",")).toBe(["notice", "header", ...Array(5).fill("item"), "more", "header", ...Array(8).fill("item")].join(","));
    expect(rows.find((row) => row.kind === "more")).toMatchObject({ hidden: 4 });
    const opened = rowEntries(groups, new Set([groups[0]!.key]), false);
    expect(opened.filter((row) => row.kind === "item")).toHaveLength(17);
  });

  it("draws 5,000 items as 5,000 rows without a header for one unnamed group with nothing new", () => {
    const groups = shownGroups([{ items: many(5000, "saved") }]);
    const rows = rowEntries(groups, new Set(groups.map((g) => g.key)), false);
    expect(rows).toHaveLength(5000);
  });

  it.each([
    ["2026-03-04", "en", "Mar 4, 2026"],
    ["2026-03-04", "de", "4. März 2026"],
    ["2026-02-30", "en", "2026-02-30"],
    ["last spring", "en", "last spring"],
    ["", "en", null],
  ])("the updated date %s reads %s in %s", (updated, locale, text) => {
    expect(updatedText(updated, locale)).toBe(text);
  });
});
