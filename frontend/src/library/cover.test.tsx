import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { CoverArt } from "./pictures";
import type { Bookmark } from "./types";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const link = (id: number) => ({ id, url: `https://site${id}.example/page`, domain: `site${id}.example`, title: `Page ${id}`, site_name: null, favicon_url: null }) as Bookmark;
const patterned = () => host.querySelector(".nt-cover-pattern") !== null;

describe("a cover's pattern in a new list's first frames", () => {
  it("waits while the list settles, and stays for a link that already had it", () => {
    // Each step: the link shown, whether the list has settled, whether the pattern is drawn.
    const steps: [number, boolean, boolean][] = [
      [1, false, false], // a card made while settling: no pattern yet
      [1, true, true], // settled: drawn
      [1, false, true], // the same link in the next list keeps it, no flicker
      [2, false, false], // another link in the same card waits again
      [2, true, true],
    ];
    for (const [id, settled, drawn] of steps) {
      act(() => root.render(<CoverArt bookmark={link(id)} pattern={settled} />));
      expect([id, settled, patterned()]).toEqual([id, settled, drawn]);
      // The rest of the cover is there in every frame.
      expect(host.querySelector(".nt-cover-name")?.textContent).toBe(`site${id}`);
    }
  });
});
