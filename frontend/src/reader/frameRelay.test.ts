import { afterEach, describe, expect, it, vi } from "vitest";

const subscribed = new Map<string, (payload: unknown) => void>();
vi.mock("../api/api", () => ({
  listen: (event: string, handler: (payload: unknown) => void) => {
    subscribed.set(event, handler);
    return () => subscribed.delete(event);
  },
}));

const { FRAME_KEY_EVENT, FRAME_LINK_EVENT, hearsInside, relayFrame } = await import("./frameRelay");
const { FRAME_ADDRESS, LINK_ADDRESS, PICTURE_LINK_MARK, frameLinks, linkOfName, linkPicture, pictureInfo } = await import("./pictures");

function body(html: string): HTMLElement {
  const element = document.createElement("div");
  element.innerHTML = html;
  document.body.append(element);
  return element;
}

function loaded(img: HTMLImageElement, width: number, height: number): HTMLImageElement {
  Object.defineProperty(img, "naturalWidth", { configurable: true, value: width });
  Object.defineProperty(img, "naturalHeight", { configurable: true, value: height });
  return img;
}

afterEach(() => {
  document.body.innerHTML = "";
  subscribed.clear();
});

describe("links of a frame that hears nothing", () => {
  it("makes every link a jump of the frame's own and keeps its address aside; mail links carry theirs", () => {
    const root = body(`<a href="https://a.example/x">web</a> <a href="#user-content-notes">jump</a> <a href="mailto:me@a.example">mail</a> <a>no address</a>`);
    let n = 0;
    frameLinks(root, () => `nt-link-1-${++n}`);
    const links = [...root.querySelectorAll("a")].map((a) => [a.getAttribute("href"), a.getAttribute(LINK_ADDRESS)]);
    expect(links).toEqual([
      [`${FRAME_ADDRESS}nt-link-1-1`, "https://a.example/x"],
      [`${FRAME_ADDRESS}nt-link-1-2`, "#user-content-notes"],
      [`${FRAME_ADDRESS}mailto:me@a.example`, "mailto:me@a.example"],
      [null, null],
    ]);
    // Done twice, nothing changes.
    frameLinks(root, () => `nt-link-1-${++n}`);
    expect(root.querySelector("a")!.getAttribute("href")).toBe(`${FRAME_ADDRESS}nt-link-1-1`);
    expect(linkOfName(document, "nt-link-1-2")?.textContent).toBe("jump");
  });

  it("gives a picture that opens the viewer a link, but not one in a link, an inline or a hidden one", () => {
    const root = body(`<figure><img id="big" src="https://p.example/a.png" tabindex="0" role="button"></figure><a href="https://a.example/"><img id="linked" src="https://p.example/b.png"></a><img id="small" src="https://p.example/c.png" data-nt-inline>`);
    const big = loaded(root.querySelector<HTMLImageElement>("#big")!, 1600, 1000);
    linkPicture(big, "nt-link-1-9");
    const wrapper = big.parentElement!;
    expect(wrapper.localName).toBe("a");
    expect(wrapper.hasAttribute(PICTURE_LINK_MARK)).toBe(true);
    expect(wrapper.getAttribute("href")).toBe(`${FRAME_ADDRESS}nt-link-1-9`);
    expect(big.hasAttribute("tabindex")).toBe(false);
    // The picture's link is no page to open in the viewer.
    expect(pictureInfo(big).link).toBeNull();
    const linked = loaded(root.querySelector<HTMLImageElement>("#linked")!, 800, 500);
    frameLinks(root, () => "nt-link-1-10");
    linkPicture(linked, "nt-link-1-11");
    expect(linked.parentElement!.hasAttribute(PICTURE_LINK_MARK)).toBe(false);
    expect(pictureInfo(linked).link).toBe("https://a.example/");
    const small = loaded(root.querySelector<HTMLImageElement>("#small")!, 30, 30);
    linkPicture(small, "nt-link-1-12");
    expect(small.parentElement!.localName).not.toBe("a");
    // A picture that turns out broken loses its link again.
    loaded(big, 0, 0);
    big.setAttribute("hidden", "");
    linkPicture(big, "nt-link-1-13");
    expect(big.parentElement!.localName).toBe("figure");
  });
});

describe("what the window hands back", () => {
  it("routes a followed jump to the frame that owns it, and nothing else", () => {
    const one = document.createElement("iframe");
    const two = document.createElement("iframe");
    document.body.append(one, two);
    const heard: string[] = [];
    const stopOne = relayFrame({ frame: one, owns: (name) => name.startsWith("nt-link-1-"), fragment: (name) => heard.push(`one ${name}`) });
    const stopTwo = relayFrame({ frame: two, owns: (name) => name.startsWith("nt-link-2-"), fragment: (name) => heard.push(`two ${name}`) });
    const link = subscribed.get(FRAME_LINK_EVENT)!;
    for (const payload of [{ url: "about:srcdoc#nt-link-2-4" }, { url: "about:srcdoc#nt-link-1-1" }, { url: "about:srcdoc#nt-link-3-1" }, { url: "https://a.example/" }, { url: 5 }, null]) link(payload);
    expect(heard).toEqual(["two nt-link-2-4", "one nt-link-1-1"]);
    stopOne();
    stopTwo();
    expect(subscribed.size).toBe(0);
  });

  it("dispatches a key on the frame element only while that frame has the focus", () => {
    const frame = document.createElement("iframe");
    const button = document.createElement("button");
    document.body.append(frame, button);
    const stop = relayFrame({ frame, owns: () => false, fragment: () => undefined });
    const keys: string[] = [];
    window.addEventListener("keydown", (event) => keys.push(`${event.key}${event.repeat ? " repeat" : ""}${event.target === frame ? " on frame" : ""}`));
    const key = subscribed.get(FRAME_KEY_EVENT)!;
    button.focus();
    key({ key: "j", code: "KeyJ", ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, repeat: false });
    frame.focus();
    key({ key: "j", code: "KeyJ", ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, repeat: true });
    key({ key: "" });
    expect(document.activeElement).toBe(frame);
    expect(keys).toEqual(["j repeat on frame"]);
    stop();
  });

  it("finds out whether the page's listeners run in a document", () => {
    expect(hearsInside(document)).toBe(true);
  });
});
