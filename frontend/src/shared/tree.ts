// The collection tree and its depth rule: collections nest at most three levels.

export interface Collection {
  id: number;
  name: string;
  parent_id: number | null;
  color?: string | null;
  icon?: string | null;
  count: number;
  position?: string | null;
  created_at?: string;
}

export interface TreeNode {
  item: Collection;
  depth: number;
  children: TreeNode[];
  total: number;
}

export const MAX_DEPTH = 3;

// A collection whose ancestors are missing or loop back is placed at the top.
function effectiveParents(collections: readonly Collection[]): Map<number, number | null> {
  const byId = new Map(collections.map((c) => [c.id, c]));
  const parents = new Map<number, number | null>();
  for (const collection of collections) {
    const seen = new Set<number>([collection.id]);
    let parent = collection.parent_id;
    let ok = true;
    while (parent !== null && parent !== undefined) {
      const above = byId.get(parent);
      if (!above || seen.has(parent)) {
        ok = false;
        break;
      }
      seen.add(parent);
      parent = above.parent_id;
    }
    parents.set(collection.id, ok ? collection.parent_id ?? null : null);
  }
  return parents;
}

export function buildTree(collections: readonly Collection[]): TreeNode[] {
  const parents = effectiveParents(collections);
  const nodes = new Map<number, TreeNode>(collections.map((c) => [c.id, { item: c, depth: 0, children: [], total: c.count }]));
  const top: TreeNode[] = [];
  for (const collection of collections) {
    const node = nodes.get(collection.id)!;
    const parent = parents.get(collection.id);
    if (parent === null || parent === undefined) top.push(node);
    else nodes.get(parent)!.children.push(node);
  }
  const settle = (node: TreeNode, depth: number): number => {
    node.depth = depth;
    node.total = node.item.count + node.children.reduce((sum, child) => sum + settle(child, depth + 1), 0);
    return node.total;
  };
  for (const node of top) settle(node, 0);
  return top;
}

export function flattenTree(nodes: readonly TreeNode[], folded: ReadonlySet<number> = new Set()): TreeNode[] {
  const out: TreeNode[] = [];
  const walk = (list: readonly TreeNode[]) => {
    for (const node of list) {
      out.push(node);
      if (!folded.has(node.item.id)) walk(node.children);
    }
  };
  walk(nodes);
  return out;
}

export function treeOrder(nodes: readonly TreeNode[]): TreeNode[] {
  return flattenTree(nodes);
}

export function findNode(nodes: readonly TreeNode[], id: number): TreeNode | undefined {
  for (const node of nodes) {
    if (node.item.id === id) return node;
    const found = findNode(node.children, id);
    if (found) return found;
  }
  return undefined;
}

export function subtreeIds(node: TreeNode): number[] {
  return [node.item.id, ...node.children.flatMap(subtreeIds)];
}

export function treeHeight(node: TreeNode): number {
  return 1 + Math.max(0, ...node.children.map(treeHeight));
}

export function depthMap(nodes: readonly TreeNode[]): Map<number, number> {
  return new Map(flattenTree(nodes).map((node) => [node.item.id, node.depth]));
}

function parentOf(nodes: readonly TreeNode[], id: number): TreeNode | null | undefined {
  for (const node of nodes) {
    if (node.children.some((child) => child.item.id === id)) return node;
    const found = parentOf(node.children, id);
    if (found) return found;
  }
  return nodes.some((node) => node.item.id === id) ? null : undefined;
}

export function ancestors(nodes: readonly TreeNode[], id: number): Collection[] {
  const path: Collection[] = [];
  let parent = parentOf(nodes, id);
  while (parent) {
    path.unshift(parent.item);
    parent = parentOf(nodes, parent.item.id);
  }
  return path;
}

export function pathPrefix(nodes: readonly TreeNode[], id: number): string {
  return ancestors(nodes, id)
    .map((collection) => `${collection.name} › `)
    .join("");
}

export function pickerIndent(depth: number): string {
  return "\u00a0\u00a0\u00a0".repeat(Math.min(2, depth));
}

export function canMoveUnder(nodes: readonly TreeNode[], id: number, parent: number | null): boolean {
  const node = findNode(nodes, id);
  if (!node) return false;
  if (parent !== null) {
    if (subtreeIds(node).includes(parent)) return false;
    const under = findNode(nodes, parent);
    if (!under) return false;
    return under.depth + 1 + treeHeight(node) <= Math.max(MAX_DEPTH, node.depth + treeHeight(node));
  }
  return treeHeight(node) <= Math.max(MAX_DEPTH, node.depth + treeHeight(node));
}

export function canAddChild(node: TreeNode): boolean {
  return node.depth + 1 < MAX_DEPTH;
}

export interface Move {
  id: number;
  parent: number | null;
  before: number | null;
}

function siblingsOf(nodes: readonly TreeNode[], id: number): { list: readonly TreeNode[]; parent: TreeNode | null } | undefined {
  const parent = parentOf(nodes, id);
  if (parent === undefined) return undefined;
  return { list: parent ? parent.children : nodes, parent };
}

export function moveByKey(nodes: readonly TreeNode[], id: number, direction: "up" | "down" | "in" | "out"): Move | undefined {
  const place = siblingsOf(nodes, id);
  if (!place) return undefined;
  const { list, parent } = place;
  const index = list.findIndex((node) => node.item.id === id);
  const parentId = parent ? parent.item.id : null;
  switch (direction) {
    case "up":
      return index > 0 ? { id, parent: parentId, before: list[index - 1]!.item.id } : undefined;
    case "down":
      if (index >= list.length - 1) return undefined;
      return { id, parent: parentId, before: index + 2 < list.length ? list[index + 2]!.item.id : null };
    case "in": {
      const previous = list[index - 1];
      if (!previous || !canMoveUnder(nodes, id, previous.item.id)) return undefined;
      return { id, parent: previous.item.id, before: null };
    }
    case "out": {
      if (!parent) return undefined;
      const outer = siblingsOf(nodes, parent.item.id)!;
      const parentIndex = outer.list.findIndex((node) => node.item.id === parent.item.id);
      const next = outer.list[parentIndex + 1];
      return { id, parent: outer.parent ? outer.parent.item.id : null, before: next ? next.item.id : null };
    }
  }
}

export function positionInfo(nodes: readonly TreeNode[], id: number): { parent: Collection | null; position: number; count: number } | undefined {
  const place = siblingsOf(nodes, id);
  if (!place) return undefined;
  return {
    parent: place.parent ? place.parent.item : null,
    position: place.list.findIndex((node) => node.item.id === id) + 1,
    count: place.list.length,
  };
}

export function searchTree(nodes: readonly TreeNode[], query: string, locale?: string): TreeNode[] {
  const wanted = query.trim().toLocaleLowerCase(locale);
  if (wanted === "") return [];
  return flattenTree(nodes).filter((node) => node.item.name.toLocaleLowerCase(locale).includes(wanted));
}

export interface DropPlace {
  parent: number | null;
  before: number | null;
  row: number;
  edge: "into" | "before" | "after";
  depth: number;
}

// Where a dragged collection lands on a visible row, if anywhere new.
export function dropPlace(
  nodes: readonly TreeNode[],
  rows: readonly TreeNode[],
  dragged: number,
  row: number,
  zone: "top" | "middle" | "bottom",
): DropPlace | undefined {
  const target = rows[row];
  const node = findNode(nodes, dragged);
  if (!target || !node) return undefined;
  if (subtreeIds(node).includes(target.item.id)) return undefined;
  const targetParent = parentOf(nodes, target.item.id);
  const targetParentId = targetParent ? targetParent.item.id : null;
  let place: DropPlace;
  if (zone === "middle") {
    place = { parent: target.item.id, before: null, row, edge: "into", depth: target.depth + 1 };
  } else if (zone === "top") {
    place = { parent: targetParentId, before: target.item.id, row, edge: "before", depth: target.depth };
  } else {
    const below = rows[row + 1];
    const childrenShown = target.children.length > 0 && below !== undefined && target.children.some((child) => child.item.id === below.item.id);
    if (childrenShown) {
      const first = target.children.find((child) => child.item.id !== dragged);
      place = { parent: target.item.id, before: first ? first.item.id : null, row, edge: "into", depth: target.depth + 1 };
    } else {
      const siblings = (targetParent ? targetParent.children : nodes).filter((n) => n.item.id !== dragged);
      const index = siblings.findIndex((n) => n.item.id === target.item.id);
      const next = siblings[index + 1];
      place = { parent: targetParentId, before: next ? next.item.id : null, row, edge: "after", depth: target.depth };
    }
  }
  if (!canMoveUnder(nodes, dragged, place.parent)) return undefined;
  // Its present place is no move.
  const present = siblingsOf(nodes, dragged)!;
  const presentParent = present.parent ? present.parent.item.id : null;
  const others = present.list.filter((n) => n.item.id !== dragged);
  const presentIndex = present.list.findIndex((n) => n.item.id === dragged);
  const presentBefore = present.list[presentIndex + 1]?.item.id ?? null;
  if (place.parent === presentParent && (place.before === presentBefore || (place.before === null && presentIndex === others.length))) return undefined;
  return place;
}

// The list as the native side will answer it, before it has.
export function applyMoveLocally(collections: readonly Collection[], move: Move): Collection[] {
  const moving = collections.find((c) => c.id === move.id);
  if (!moving) return [...collections];
  const moved = { ...moving, parent_id: move.parent };
  const rest = collections.filter((c) => c.id !== move.id);
  let index = move.before === null ? -1 : rest.findIndex((c) => c.id === move.before);
  if (index < 0) {
    let last = -1;
    rest.forEach((c, i) => {
      if ((c.parent_id ?? null) === move.parent) last = i;
    });
    index = last < 0 ? rest.length : last + 1;
  }
  return [...rest.slice(0, index), moved, ...rest.slice(index)];
}

export function collectionsInView(nodes: readonly TreeNode[], id: number, only: boolean): number[] {
  if (only) return [id];
  const node = findNode(nodes, id);
  return node ? subtreeIds(node) : [id];
}

export function collectionListOrder(collections: readonly Collection[], locale?: string): Collection[] {
  const collator = new Intl.Collator(locale, { numeric: true });
  const placed = collections.filter((c) => c.position).sort((a, b) => (a.position! < b.position! ? -1 : a.position! > b.position! ? 1 : 0));
  const rest = collections.filter((c) => !c.position).sort((a, b) => collator.compare(a.name, b.name));
  return [...placed, ...rest];
}

export const COLLECTION_COLOURS = ["terracotta", "green", "ochre", "blue", "lilac"] as const;

export function collectionColour(collection: Pick<Collection, "id" | "color">): string {
  if (collection.color && (COLLECTION_COLOURS as readonly string[]).includes(collection.color)) return collection.color;
  const index = (((Math.abs(collection.id) - 1 + 5) % 5) + 5) % 5;
  return COLLECTION_COLOURS[index]!;
}

export const COLLECTION_ICONS = [
  "folder", "code", "palette", "book-open", "briefcase", "house", "heart", "star", "bookmark", "music",
  "film", "camera", "gamepad-2", "plane", "map-pin", "shopping-cart", "utensils", "coffee", "dumbbell", "graduation-cap",
  "flask-conical", "cpu", "wrench", "newspaper", "globe", "lightbulb", "pen-tool", "rocket", "leaf", "paw-print",
  "car", "wallet", "chart-line", "calendar", "users", "gift", "bot", "terminal", "cloud", "sun",
] as const;
