// What a file brought in from outside is, refused before it is read whole when too big.

import { bridgePresent, commands } from "../api/api";
import { FormatScanner, type Format } from "./formatScanner";

export { FormatScanner } from "./formatScanner";
export type { Format } from "./formatScanner";

export type Kind = "ntac" | "opml" | "bookmarks" | "backup";

const MIB = 1024 * 1024;
export const CAPS: Record<Kind, number> = { ntac: 2 * MIB, opml: 8 * MIB, bookmarks: 64 * MIB, backup: 256 * MIB };
export const MAX_FILE = 256 * MIB;
export const HEAD = 65536;
export const PIECE = 4 * MIB;

export type IntakeResult =
  | { kind: Kind; name: string; text: string; more?: boolean }
  | { refused: "tooBig"; cap: number; more?: boolean }
  | { refused: "unsupported"; more?: boolean };

export function kindOfFormat(format: string | null): Kind | null {
  if (format === "noral") return "ntac";
  if (format === "noral-tac") return "backup";
  return null;
}

function stripLead(text: string): string {
  return text.replace(/^\ufeff/, "").replace(/^\s+/, "");
}

export function looksOpml(text: string): boolean {
  let rest = text;
  for (;;) {
    rest = rest.replace(/^\s+/, "");
    if (rest.startsWith("<?")) {
      const end = rest.indexOf("?>");
      if (end < 0) return false;
      rest = rest.slice(end + 2);
    } else if (rest.startsWith("<!--")) {
      const end = rest.indexOf("-->", 4);
      if (end < 0) return false;
      rest = rest.slice(end + 3);
    } else break;
  }
  return /^<opml[\s>]/.test(rest);
}

function looksBookmarks(text: string): boolean {
  const head = text.slice(0, HEAD);
  if (/<!DOCTYPE\s+NETSCAPE-Bookmark-file-1\s*>/i.test(head)) return true;
  if (!/<dl[\s>]/i.test(head)) return false;
  if (/<dt>\s*<h3[\s>]/i.test(head)) return true;
  const anchors = head.matchAll(/<dt>\s*<a\s[^>]*>/gi);
  for (const anchor of anchors) {
    if (/\shref\s*=/i.test(anchor[0]) && /\sadd_date\s*=/i.test(anchor[0])) return true;
  }
  return false;
}

// A kind, null (none), or undefined (the head was not enough).
export function sniffHead(head: string): Kind | null | undefined {
  const text = stripLead(head);
  if (text.startsWith("{")) {
    const scanner = new FormatScanner();
    const answer = scanner.feed(text.slice(0, HEAD));
    return answer === undefined ? undefined : kindOfFormat(answer);
  }
  if (looksOpml(text)) return "opml";
  if (looksBookmarks(text)) return "bookmarks";
  return null;
}

export function sniff(text: string): Kind | null | undefined {
  const head = sniffHead(text.slice(0, HEAD));
  if (head !== undefined) return head;
  const answer = new FormatScanner().feed(stripLead(text));
  return answer === undefined ? undefined : kindOfFormat(answer);
}

export interface Source {
  name: string;
  size: number;
  head: string;
  // The whole text, at most cap bytes; throws when it cannot be read.
  readAll: (cap: number) => Promise<string>;
  // The format of a long JSON text; undefined when still undecided at its end.
  findFormat: () => Promise<Format>;
}

export async function read(source: Source): Promise<IntakeResult> {
  let kind = sniffHead(source.head);
  const headNotEnough = kind === undefined;
  if (headNotEnough) {
    if (source.size > MAX_FILE) return { refused: "tooBig", cap: MAX_FILE };
    if (source.size <= HEAD) kind = null;
    else {
      let format: Format;
      try {
        format = await source.findFormat();
      } catch {
        return { refused: "tooBig", cap: MAX_FILE };
      }
      kind = format === undefined ? null : kindOfFormat(format);
    }
  }
  if (!kind) return { refused: "unsupported" };
  const cap = CAPS[kind];
  if (source.size > cap) return { refused: "tooBig", cap };
  let text: string;
  try {
    text = source.size <= HEAD ? source.head : await source.readAll(cap);
  } catch {
    return { refused: "tooBig", cap };
  }
  const whole = sniff(text);
  if (whole !== kind && !(headNotEnough && whole === undefined)) return { refused: "unsupported" };
  return { kind, name: source.name, text };
}

function bytesOf(blob: Blob): Promise<ArrayBuffer> {
  if (typeof blob.arrayBuffer === "function") return blob.arrayBuffer();
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result as ArrayBuffer);
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(blob);
  });
}

export function fileSource(file: File): Source {
  return {
    name: file.name,
    size: file.size,
    head: "",
    readAll: (cap) => {
      if (file.size > cap) return Promise.reject(new Error("too big"));
      return bytesOf(file).then((bytes) => new TextDecoder().decode(bytes));
    },
    findFormat: async () => {
      const scanner = new FormatScanner();
      const decoder = new TextDecoder();
      let first = true;
      for (let offset = 0; offset < file.size; offset += PIECE) {
        const bytes = new Uint8Array(await bytesOf(file.slice(offset, offset + PIECE)));
        let text = decoder.decode(bytes, { stream: true });
        if (first) text = stripLead(text);
        first = false;
        const answer = scanner.feed(text);
        if (answer !== undefined) return answer;
      }
      return scanner.feed(decoder.decode());
    },
  };
}

export async function readFile(file: File): Promise<IntakeResult> {
  if (file.size > MAX_FILE) return { refused: "tooBig", cap: MAX_FILE };
  const source = fileSource(file);
  source.head = new TextDecoder().decode(await bytesOf(file.slice(0, HEAD)));
  return read(source);
}

export async function readDropped(files: readonly File[]): Promise<IntakeResult | undefined> {
  const first = files[0];
  if (!first) return undefined;
  const result = await readFile(first);
  return { ...result, more: files.length > 1 };
}

interface Picked {
  outcome?: string;
  name?: string;
  bytes?: number;
  head?: string;
}

export async function pick(showInput: () => Promise<File | undefined> = fileInput): Promise<IntakeResult | undefined> {
  if (!bridgePresent) {
    const file = await showInput();
    return file ? readFile(file) : undefined;
  }
  const picked = (await commands.pickImportFile()) as Picked | null;
  if (!picked || picked.outcome === "cancelled") return undefined;
  if (picked.outcome === "too_big") return { refused: "tooBig", cap: MAX_FILE };
  let readWhole = false;
  const head = picked.head ?? "";
  const source: Source = {
    name: picked.name ?? "",
    size: picked.bytes ?? head.length,
    head,
    readAll: async (cap) => {
      readWhole = true;
      const answer = (await commands.readPickedImport(cap)) as { outcome?: string; text?: string };
      if (answer.outcome !== "read" || typeof answer.text !== "string") throw new Error("unreadable");
      return answer.text;
    },
    findFormat: async () => {
      const text = await source.readAll(MAX_FILE);
      return new FormatScanner().feed(stripLead(text));
    },
  };
  const result = await read(source);
  if (!readWhole) commands.forgetPickedImport().catch(() => undefined);
  return result;
}

function fileInput(): Promise<File | undefined> {
  return new Promise((resolve) => {
    const input = document.createElement("input");
    input.type = "file";
    input.addEventListener("change", () => resolve(input.files?.[0] ?? undefined));
    input.addEventListener("cancel", () => resolve(undefined));
    input.click();
  });
}

// ---- Naming functions of drop targets ------------------------------------------------------------

export function kindOfName(name: string): Kind | null {
  const dot = name.lastIndexOf(".");
  if (dot < 0) return null;
  const extension = name.slice(dot + 1).toLowerCase();
  if (extension === "ntac") return "ntac";
  if (extension === "opml") return "opml";
  if (extension === "html" || extension === "htm") return "bookmarks";
  return null;
}

export function kindOfMediaType(type: string): Kind | null {
  const essence = (type.split(";")[0] ?? "").trim().toLowerCase();
  if (essence === "application/vnd.noral.list+json") return "ntac";
  if (["text/x-opml", "text/x-opml+xml", "application/x-opml", "application/x-opml+xml"].includes(essence)) return "opml";
  if (essence === "text/html") return "bookmarks";
  return null;
}

export function kindOfDrag(transfer: Pick<DataTransfer, "types" | "files" | "items">): Kind | null {
  if (!Array.from(transfer.types).includes("Files")) return null;
  const file = transfer.files[0];
  if (file) return kindOfName(file.name) ?? kindOfMediaType(file.type);
  const item = Array.from(transfer.items).find((entry) => entry.kind === "file");
  return item ? kindOfMediaType(item.type) : null;
}

export function isForeignFile(name: string): boolean {
  const dot = name.lastIndexOf(".");
  if (dot <= 0 || dot === name.length - 1) return false;
  if (kindOfName(name)) return false;
  return !["xml", "txt", "json"].includes(name.slice(dot + 1).toLowerCase());
}

// ---- Open requests ----------------------------------------------------------------------------

export type OpenRequest =
  | { kind: "ntac"; name: string; text: string }
  | { kind: "ntac-path"; path: string }
  | { kind: "ntac-url"; url: string };

type Listener = () => void;

export function createOpenRequestStore() {
  let current: OpenRequest | null = null;
  let id = 0;
  let busy = false;
  const listeners = new Set<Listener>();
  const changed = () => {
    for (const listener of [...listeners]) listener();
  };
  return {
    push(request: OpenRequest): boolean {
      if (current) return false;
      current = request;
      id += 1;
      changed();
      return true;
    },
    current: () => current,
    id: () => id,
    busy: () => busy,
    setBusy(flag: boolean) {
      busy = flag;
      changed();
    },
    done() {
      busy = false;
      current = null;
      changed();
    },
    subscribe(listener: Listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export const openRequests = createOpenRequestStore();

// Takes the requests the system hands over, one at a time.
export function listenForOpenRequests(
  store: ReturnType<typeof createOpenRequestStore>,
  onBusy: () => void,
  api: { listen: (event: string, handler: () => void) => () => void; take: () => Promise<unknown> },
): () => void {
  const take = () => {
    api.take().then(
      (request) => {
        if (request === null || request === undefined) return;
        if (!store.push(request as OpenRequest)) onBusy();
      },
      (failure: unknown) => console.error("Taking the pending open requests failed", failure),
    );
  };
  const unlisten = api.listen("open-request", take);
  take();
  return unlisten;
}
