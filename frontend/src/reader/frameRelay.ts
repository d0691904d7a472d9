// Some engines (the window's) run none of this page's listeners inside a frame that may run no
// script, so a reader frame there cannot hear its own clicks and keys. The window stands in: a
// followed link to a jump of the frame's own document (about:srcdoc#name; the reader makes
// every link of such a frame one) goes nowhere and comes back as the event "frame-link" {url},
// and a key the frame left unhandled comes back as "frame-key". Reader frames that cannot hear
// their document register here.

import { listen } from "../api/api";

export const FRAME_LINK_EVENT = "frame-link";
export const FRAME_KEY_EVENT = "frame-key";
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
  // Dispatched on the frame element, as the page's keys from a frame that hears them are: the
  // window's own keys (reading mode, quick look) take it from there.
  entry.frame.dispatchEvent(
    new KeyboardEvent("keydown", {
      key: given.key,
      code: typeof given.code === "string" ? given.code : "",
      ctrlKey: given.ctrlKey === true,
      shiftKey: given.shiftKey === true,
      altKey: given.altKey === true,
      metaKey: given.metaKey === true,
      repeat: given.repeat === true,
      bubbles: true,
      cancelable: true,
    }),
  );
}

export function relayFrame(entry: RelayedFrame): () => void {
  frames.push(entry);
  if (frames.length === 1) stops = [listen(FRAME_LINK_EVENT, heardLink), listen(FRAME_KEY_EVENT, heardKey)];
  return () => {
    const at = frames.indexOf(entry);
    if (at >= 0) frames.splice(at, 1);
    if (frames.length === 0) {
      stops.forEach((stop) => stop());
      stops = [];
    }
  };
}
