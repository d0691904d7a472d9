// Some engines (the window's) run none of this page's listeners inside a frame that may run no
// script, so a reader frame there cannot hear its own clicks and keys. The window stands in: a
// followed link to a jump of the frame's own document (about:srcdoc#name; the reader makes
// every link of such a frame one) goes nowhere and comes back as the event "frame-link" {url},
// and a key the frame left unhandled comes back as "frame-key". While a link inside such a
// frame has the focus the page says so ("frame-focus" {link}), and the window then hands over
// the keys the reader gives a meaning there before they scroll the frame. The window's link
// menu asks the page for the address a link's jump stands for. Reader frames that cannot hear
// their document register here.

import { call, listen } from "../api/api";

export const FRAME_LINK_EVENT = "frame-link";
export const FRAME_KEY_EVENT = "frame-key";
export const FRAME_FOCUS_CALL = "frame-focus";
const FRAME_PREFIX = "about:srcdoc#";

// Whether a listener of this page runs inside the frame's document.
export function hearsInside(doc: Document): boolean {
  let heard = false;
  const probe = () => {
    heard = true;
  };
  doc.addEventListener("nt-probe", probe);
  try {
    doc.dispatchEvent(new Event("nt-probe"));
  } finally {
    doc.removeEventListener("nt-probe", probe);
  }
  return heard;
}

export interface RelayedFrame {
  frame: HTMLIFrameElement;
  // Whether a fragment names one of this frame's own pictures.
  owns(name: string): boolean;
  // A followed link, by its jump's name.
  fragment(name: string): void;
  // The outside address a link stands for, by its jump's name; null when it has none.
  address(name: string): string | null;
  // A key handed back that nothing on the page took: what the frame would have done with it.
  unhandled(key: RelayedKey): void;
}

export interface RelayedKey {
  key: string;
  code: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  repeat: boolean;
}

const frames: RelayedFrame[] = [];
let stops: (() => void)[] = [];

export function heardLink(payload: unknown): void {
  const url = typeof payload === "object" && payload !== null ? (payload as { url?: unknown }).url : undefined;
  if (typeof url !== "string" || !url.startsWith(FRAME_PREFIX)) return;
  const name = url.slice(FRAME_PREFIX.length);
  frames.find((entry) => entry.owns(name))?.fragment(name);
}

export function heardKey(payload: unknown): void {
  const entry = frames.find((candidate) => candidate.frame === document.activeElement);
  if (!entry || typeof payload !== "object" || payload === null) return;
  const given = payload as Partial<RelayedKey>;
  if (typeof given.key !== "string" || given.key === "") return;
  const key: RelayedKey = {
    key: given.key,
    code: typeof given.code === "string" ? given.code : "",
    ctrlKey: given.ctrlKey === true,
    shiftKey: given.shiftKey === true,
    altKey: given.altKey === true,
    metaKey: given.metaKey === true,
    repeat: given.repeat === true,
  };
  // Dispatched on the frame element, as the page's keys from a frame that hears them are: the
  // window's own keys (reading mode, quick look) take it from there.
  const open = entry.frame.dispatchEvent(new KeyboardEvent("keydown", { ...key, bubbles: true, cancelable: true }));
  if (open) entry.unhandled(key);
}

// The address behind a jump of a registered frame, for the window's link menu.
export function linkAddress(url: unknown): string | null {
  if (typeof url !== "string" || !url.startsWith(FRAME_PREFIX)) return null;
  const name = url.slice(FRAME_PREFIX.length);
  return frames.find((entry) => entry.owns(name))?.address(name) ?? null;
}

// The frame whose link has the focus, as the window was last told; it carries data-keys="held"
// once the window has heard.
let focused: HTMLIFrameElement | null = null;

export function frameLinkFocus(frame: HTMLIFrameElement, on: boolean): void {
  const next = on ? frame : focused === frame ? null : focused;
  if (next === focused) return;
  if (focused) delete focused.dataset.keys;
  focused = next;
  call(FRAME_FOCUS_CALL, { link: next !== null }).then(
    () => {
      if (next && focused === next) next.dataset.keys = "held";
    },
    (failure: unknown) => console.error("Telling the window where the focus is failed", failure),
  );
}

type LookupWindow = Window & { __NORAL_LINK_ADDRESS__?: typeof linkAddress };

export function relayFrame(entry: RelayedFrame): () => void {
  frames.push(entry);
  if (frames.length === 1) {
    stops = [listen(FRAME_LINK_EVENT, heardLink), listen(FRAME_KEY_EVENT, heardKey)];
    (window as LookupWindow).__NORAL_LINK_ADDRESS__ = linkAddress;
  }
  return () => {
    const at = frames.indexOf(entry);
    if (at >= 0) frames.splice(at, 1);
    frameLinkFocus(entry.frame, false);
    if (frames.length === 0) {
      stops.forEach((stop) => stop());
      stops = [];
      delete (window as LookupWindow).__NORAL_LINK_ADDRESS__;
    }
  };
}
