import { afterEach, describe, expect, it, vi } from "vitest";

const subscribed = new Map<string, (payload: unknown) => void>();
const calls: [string, unknown][] = [];
vi.mock("../api/api", () => ({
  listen: (event: string, handler: (payload: unknown) => void) => {
    subscribed.set(event, handler);
    return () => subscribed.delete(event);
  },
  call: (command: string, args: unknown) => {
    calls.push([command, args]);
    return Promise.resolve(null);
  },
}));

const { FRAME_FOCUS_CALL, FRAME_KEY_EVENT, FRAME_LINK_EVENT, frameLinkFocus, hearsInside, relayFrame } = await import("./frameRelay");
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
  calls.length = 0;
});

const lookup = (url: unknown) => (window as { __NORAL_LINK_ADDRESS__?: (url: unknown) => string | null }).__NORAL_LINK_ADDRESS__?.(url);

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
    const entry = (frame: HTMLIFrameElement, n: number) => ({
      frame,
      owns: (name: string) => name.startsWith(`nt-link-${n}-`),
      fragment: (name: string) => heard.push(`${n} ${name}`),
      address: (name: string) => (name.endsWith("-4") ? `https://a.example/${n}` : null),
      unhandled: () => undefined,
    });
    const stopOne = relayFrame(entry(one, 1));
    const stopTwo = relayFrame(entry(two, 2));
    const link = subscribed.get(FRAME_LINK_EVENT)!;
    for (const payload of [{ url: "about:srcdoc#nt-link-2-4" }, { url: "about:srcdoc#nt-link-1-1" }, { url: "about:srcdoc#nt-link-3-1" }, { url: "https://a.example/" }, { url: 5 }, null]) link(payload);
    expect(heard).toEqual(["2 nt-link-2-4", "1 nt-link-1-1"]);
    // The window's link menu asks for the address behind a jump.
    expect(["about:srcdoc#nt-link-2-4", "about:srcdoc#nt-link-1-4", "about:srcdoc#nt-link-1-1", "about:srcdoc#nt-link-3-4", "nt-link-1-4", 7].map(lookup)).toEqual([
      "https://a.example/2",
      "https://a.example/1",
      null,
      null,
      null,
      null,
    ]);
    stopOne();
    stopTwo();
    expect(subscribed.size).toBe(0);
    expect(lookup("about:srcdoc#nt-link-2-4")).toBeUndefined();
  });

  it("dispatches a key on the frame element only while that frame has the focus", () => {
    const frame = document.createElement("iframe");
    const button = document.createElement("button");
    document.body.append(frame, button);
    const left: string[] = [];
    const stop = relayFrame({ frame, owns: () => false, fragment: () => undefined, address: () => null, unhandled: (key) => left.push(key.key) });
    const keys: string[] = [];
    const taker = (event: KeyboardEvent) => {
      keys.push(`${event.key}${event.repeat ? " repeat" : ""}${event.target === frame ? " on frame" : ""}`);
      if (event.key === "ArrowDown") event.preventDefault();
    };
    window.addEventListener("keydown", taker);
    const key = subscribed.get(FRAME_KEY_EVENT)!;
    const press = (name: string, repeat = false) => key({ key: name, code: "", ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, repeat });
    button.focus();
    press("j");
    frame.focus();
    press("j", true);
    key({ key: "" });
    // A key the page takes is done; one it leaves goes back to the frame's own handling.
    press("ArrowDown");
    press(" ");
    expect(document.activeElement).toBe(frame);
    expect(keys).toEqual(["j repeat on frame", "ArrowDown on frame", "  on frame"]);
    expect(left).toEqual(["j", " "]);
    window.removeEventListener("keydown", taker);
    stop();
  });

  it("tells the window when a frame's link takes or loses the focus, once each time", async () => {
    const one = document.createElement("iframe");
    const two = document.createElement("iframe");
    document.body.append(one, two);
    const stop = relayFrame({ frame: one, owns: () => false, fragment: () => undefined, address: () => null, unhandled: () => undefined });
    frameLinkFocus(one, true);
    frameLinkFocus(one, true);
    await Promise.resolve();
    expect(one.dataset.keys).toBe("held");
    // Another frame's loss says nothing of this one's focus.
    frameLinkFocus(two, false);
    frameLinkFocus(two, true);
    expect(one.dataset.keys).toBeUndefined();
    await Promise.resolve();
    expect(two.dataset.keys).toBe("held");
    frameLinkFocus(two, false);
    frameLinkFocus(one, true);
    // The frame going away takes its focus with it.
    stop();
    await Promise.resolve();
    expect(calls).toEqual([true, true, false, true, false].map((link) => [FRAME_FOCUS_CALL, { link }]));
    expect(one.dataset.keys).toBeUndefined();
  });

  it("finds out whether the page's listeners run in a document", () => {
    expect(hearsInside(document)).toBe(true);
  });
});
