import { describe, expect, it } from "vitest";
import { HOSTILE_CASES } from "./hostile.mjs";
import { articleViolations } from "./oracle.mjs";
import { FORBIDDEN_ELEMENTS, sanitise, sanitisedBody } from "./sanitise";

const PNG = "data:image/png;base64,iVBORw0KGgo=";

function parse(html: string): HTMLElement {
  return new DOMParser().parseFromString(`<!doctype html><body>${html}</body>`, "text/html").body;
}

describe("sanitise", () => {
  it("forbids the 34 elements", () => {
    expect(FORBIDDEN_ELEMENTS).toHaveLength(34);
    for (const name of FORBIDDEN_ELEMENTS) {
      const body = parse(sanitise(`<p>keep</p><${name} id="x">inner</${name}>`));
      expect(body.querySelector(name), name).toBeNull();
      expect(body.querySelector("p")?.textContent).toBe("keep");
    }
  });

  it.each([
    ["data: PNG picture kept", `<img src="${PNG}">`, `<img src="${PNG}">`],
    ["data: JPEG, GIF, WebP and AVIF kept", `<img src="data:image/jpeg,x"><img src="data:image/gif;base64,R0"><img src="data:image/webp;x"><img src="data:image/avif,y">`, `<img src="data:image/jpeg,x"><img src="data:image/gif;base64,R0"><img src="data:image/webp;x"><img src="data:image/avif,y">`],
    ["data: SVG picture loses its source", `<img src="data:image/svg+xml,<svg></svg>" alt="a">`, `<img alt="a">`],
    ["data: elsewhere dropped", `<img src="https://a.example/p.jpg" alt=" DATA:x" title="data:y">`, `<img src="https://a.example/p.jpg">`],
    ["ids and names prefixed once", `<h2 id="notes">N</h2><a name="top"></a><p id="user-content-x">x</p>`, `<h2 id="user-content-notes">N</h2><a name="user-content-top"></a><p id="user-content-x">x</p>`],
    ["in-article jump kept", `<a href="#user-content-notes">n</a>`, `<a href="#user-content-notes">n</a>`],
    ["bare jump dropped", `<a href="#notes">n</a>`, `<a>n</a>`],
    ["relative addresses dropped", `<a href="/ipc/x">a</a><a href="about">b</a><img src="//cdn.example/p.jpg" alt="c">`, `<a>a</a><a>b</a><img alt="c">`],
    ["absolute web and mail kept", `<a href="https://a.example/x" rel="noopener noreferrer">a</a><a href="mailto:a@b.example">m</a>`, `<a href="https://a.example/x" rel="noopener noreferrer">a</a><a href="mailto:a@b.example">m</a>`],
    ["other schemes dropped", `<a href="ftp://a.example/">f</a><a href="tel:123">t</a><a href="javascript:x()">j</a>`, `<a>f</a><a>t</a><a>j</a>`],
    ["picture attributes kept", `<img src="https://a.example/p.jpg" loading="lazy" decoding="async" referrerpolicy="no-referrer" width="10">`, `<img src="https://a.example/p.jpg" loading="lazy" decoding="async" referrerpolicy="no-referrer" width="10">`],
    ["forbidden attributes dropped", `<p style="color:red" class="c" data-x="1" aria-label="l">t</p><a href="https://a.example/" target="_blank" ping="https://p.example/">a</a>`, `<p>t</p><a href="https://a.example/">a</a>`],
    ["source set limited to web addresses", `<img src="https://a.example/p.jpg" srcset="https://a.example/p.jpg 1x, /rel.jpg 2x, data:image/png,x 3x">`, `<img src="https://a.example/p.jpg" srcset="https://a.example/p.jpg 1x">`],
  ])("%s", (_name, input, output) => expect(sanitise(input)).toBe(output));

  it.each(HOSTILE_CASES)("oracle: %s", (_name, html) => {
    const once = sanitise(html);
    expect(once).not.toMatch(/<[^>]*\son\w+\s*=|javascript:|<script/i);
    const body = parse(once);
    expect(articleViolations(body)).toEqual([]);
    // What comes out parses to itself: a second pass neither finds nor changes anything.
    expect(sanitise(once)).toBe(once);
    expect(articleViolations(parse(body.innerHTML))).toEqual([]);
    // The sanitiser's own document, which the pipeline measures, holds what it answers.
    const kept = sanitisedBody(html);
    expect(kept.innerHTML).toBe(once);
    expect(articleViolations(kept)).toEqual([]);
  });

  it("makes a new sanitiser every time", () => {
    const first = sanitise(`<a href="https://a.example/">a</a>`);
    const second = sanitise(`<a href="https://a.example/">a</a>`);
    expect(second).toBe(first);
  });
});
