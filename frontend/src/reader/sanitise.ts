// The one sanitiser every article passes before it is shown or kept: fetched pages, feed posts
// and offline copies read back from disk.

import DOMPurify from "dompurify";
import { parseSourceSet, writeSourceSet } from "./pictures";

export const ID_PREFIX = "user-content-";

export const FORBIDDEN_ELEMENTS = [
  "script", "noscript", "style", "link", "meta", "base", "template", "iframe", "frame", "frameset", "object", "embed",
  "applet", "portal", "form", "input", "button", "select", "option", "optgroup", "textarea", "datalist", "output",
  "fieldset", "label", "video", "audio", "source", "track", "canvas", "dialog", "slot", "svg", "math",
] as const;

export const FORBIDDEN_ATTRIBUTES = ["style", "class", "srcdoc", "action", "formaction", "background", "poster", "target", "ping"] as const;

export const EXTRA_ATTRIBUTES = ["referrerpolicy", "loading", "decoding"] as const;

// http, https and mailto, or a relative reference: no letter first, or a letter run without a
// colon after it.
export const ALLOWED_ADDRESSES = /^(?:(?:https?|mailto):|[^a-z]|[a-z]+(?:[^a-z:]|$))/i;

const DATA_VALUE = /^\s*data:/i;
const DATA_PICTURE = /^\s*data:image\/(?:png|jpeg|gif|webp|avif)[;,]/i;

// Attributes whose value the browser follows as an address.
const ADDRESS_ATTRIBUTES = new Set(["href", "src", "cite", "longdesc", "usemap", "xlink:href", "action", "formaction", "poster", "background"]);
const ABSOLUTE = /^(?:https?:\/\/|mailto:)/i;

// A relative address would resolve against the application's own origin (its command bridge
// included), so after the links were rewritten only absolute web and mail addresses and the
// article's own jumps are kept.
export function keepsAddress(element: string, attribute: string, value: string): boolean {
  // Inlined pictures first: their values are long, and nothing of them needs compacting.
  if (attribute === "src" && element === "img" && DATA_PICTURE.test(value)) return true;
  const compact = value.replace(/[\u0000-\u0020\u00a0\u1680\u180e\u2000-\u2029\u205f\u3000]/g, "");
  if (attribute === "href" && compact.startsWith(`#${ID_PREFIX}`)) return true;
  if (!ABSOLUTE.test(compact)) return false;
  try {
    const url = new URL(compact);
    return url.protocol === "http:" || url.protocol === "https:" || url.protocol === "mailto:";
  } catch {
    return false;
  }
}

const CONFIG = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: [...FORBIDDEN_ELEMENTS],
  FORBID_ATTR: [...FORBIDDEN_ATTRIBUTES],
  ADD_ATTR: [...EXTRA_ATTRIBUTES],
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  ALLOWED_URI_REGEXP: ALLOWED_ADDRESSES,
  SANITIZE_NAMED_PROPS: true,
};

function purifier() {
  // A fresh instance each time: no hook or setting of another caller can leak in.
  const purify = DOMPurify(window);
  purify.addHook("uponSanitizeAttribute", (node, data) => {
    const element = (node as Element).localName ?? "";
    const name = data.attrName;
    const value = data.attrValue;
    if (DATA_VALUE.test(value) && !(element === "img" && name === "src" && DATA_PICTURE.test(value))) {
      data.keepAttr = false;
      return;
    }
    if (ADDRESS_ATTRIBUTES.has(name) && !keepsAddress(element, name, value)) {
      data.keepAttr = false;
      return;
    }
    if (name === "srcset") {
      const kept = parseSourceSet(value).filter((entry) => /^https?:\/\//i.test(entry.url) && keepsAddress("img", "srcset", entry.url));
      if (kept.length === 0) data.keepAttr = false;
      else data.attrValue = writeSourceSet(kept);
    }
  });
  return purify;
}

export function sanitise(html: string): string {
  return purifier().sanitize(html, CONFIG) as string;
}

// The same, as the body of the sanitiser's own inert document (no window: nothing in it runs
// or loads), for a caller that reads the clean article as well as keeping its HTML: the
// body's HTML is what `sanitise` answers.
export function sanitisedBody(html: string): HTMLElement {
  return (purifier().sanitize(html, { ...CONFIG, RETURN_DOM: true }) as HTMLElement | null) ?? new DOMParser().parseFromString("", "text/html").body;
}
