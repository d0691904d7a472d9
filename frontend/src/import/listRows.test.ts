import { describe, expect, it } from "vitest";
import { groupState, shownGroups, takenCounts, toggleGroup, toggleItem, type Choices, type ListGroup, type ListItem } from "./listRows";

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
