import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke, k_call_event, k_reply_event, listen } from "./bridge";

type Handler = (message: { command: string; args: Record<string, unknown> }) => Promise<unknown>;

// Stands in for the native side's own script world: answers "noraltac-call" events.
let answer: ((event: Event) => void) | undefined;
function installHandler(handle: Handler) {
  const post = vi.fn(handle);
  Object.defineProperty(window, "__NORAL__", { value: { platform: "desktop", capabilities: {} }, configurable: true });
  answer = (event: Event) => {
    const { id, command, args } = JSON.parse((event as CustomEvent<string>).detail);
    post({ command, args }).then(
      (reply) => document.dispatchEvent(new CustomEvent(k_reply_event, { detail: JSON.stringify({ id, reply }) })),
      (error: unknown) =>
        document.dispatchEvent(new CustomEvent(k_reply_event, { detail: JSON.stringify({ id, reply: { fail: String((error as Error).message) } }) })),
    );
  };
  document.addEventListener(k_call_event, answer);
  return post;
}

afterEach(() => {
  if (answer) document.removeEventListener(k_call_event, answer);
  answer = undefined;
  delete (window as { __NORAL__?: unknown }).__NORAL__;
  delete (window as { __NORAL_TRANSPORT__?: unknown }).__NORAL_TRANSPORT__;
});

describe("invoke through the window's channel", () => {
  it("hands over the command and its arguments as one message", async () => {
    const post = installHandler(async () => '{"ok":null}');
    await invoke("get_bookmarks", { query: { limit: 5 } });
    await invoke("get_library_status");
    expect(post.mock.calls).toEqual([
      [{ command: "get_bookmarks", args: { query: { limit: 5 } } }],
      [{ command: "get_library_status", args: {} }],
    ]);
  });

  it("matches replies that arrive out of order to their calls", async () => {
    let release: (() => void) | undefined;
    installHandler(({ command }) =>
      command === "slow" ? new Promise((resolve) => (release = () => resolve('{"ok":"slow"}'))) : Promise.resolve('{"ok":"fast"}'),
    );
    const slow = invoke("slow");
    await expect(invoke("fast")).resolves.toBe("fast");
    release!();
    await expect(slow).resolves.toBe("slow");
  });

  const replies: { name: string; reply: unknown; result?: unknown; rejection?: unknown }[] = [
    { name: "result as JSON text", reply: '{"ok":{"state":"opening"}}', result: { state: "opening" } },
    { name: "null result", reply: '{"ok":null}', result: null },
    { name: "result as a value", reply: { ok: [1, 2] }, result: [1, 2] },
    {
      name: "error object rejection",
      reply: '{"err":{"code":"not_found","message":"No such bookmark"}}',
      rejection: { code: "not_found", message: "No such bookmark" },
    },
    { name: "text rejection", reply: '{"err":"Command nope not found"}', rejection: "Command nope not found" },
    { name: "reply that is not JSON", reply: "{oops", rejection: "The command bridge answered with text that is not JSON" },
    {
      name: "reply without either member",
      reply: "{}",
      rejection: "The command bridge answered with neither a result nor a rejection",
    },
  ];
  for (const c of replies) {
    it(`settles on a ${c.name}`, async () => {
      installHandler(async () => c.reply);
      const call = invoke("x");
      if ("rejection" in c) await expect(call).rejects.toEqual(c.rejection);
      else await expect(call).resolves.toEqual(c.result);
    });
  }

  it("rejects with the text of a failure of the handler itself", async () => {
    installHandler(() => Promise.reject(new Error("handler gone")));
    await expect(invoke("x")).rejects.toBe("handler gone");
  });

  it("rejects when there is no way to the native side", async () => {
    await expect(invoke("x")).rejects.toBe("The command bridge is not available");
  });
});

describe("invoke through a transport", () => {
  it("prefers the transport over the WebKit handler", async () => {
    const post = installHandler(async () => '{"ok":1}');
    const transport = { invoke: vi.fn(async () => 2) };
    Object.defineProperty(window, "__NORAL_TRANSPORT__", { value: transport, configurable: true });
    await expect(invoke("version", { a: 1 })).resolves.toBe(2);
    expect(transport.invoke).toHaveBeenCalledWith("version", { a: 1 });
    expect(post).not.toHaveBeenCalled();
  });
});

describe("events", () => {
  let received: [string, unknown][];
  beforeEach(() => {
    received = [];
  });

  it("delivers each event to the handlers of its name until they unlisten", () => {
    const offA = listen("library-status", (p) => received.push(["a", p]));
    const offB = listen("library-status", (p) => received.push(["b", p]));
    const offOther = listen("bookmark-changed", (p) => received.push(["other", p]));
    window.__NORAL_EVENT__!("library-status", { state: "ready" });
    offA();
    window.__NORAL_EVENT__!("library-status", 2);
    offB();
    offOther();
    window.__NORAL_EVENT__!("library-status", 3);
    window.__NORAL_EVENT__!("unknown", 4);
    expect(received).toEqual([
      ["a", { state: "ready" }],
      ["b", { state: "ready" }],
      ["b", 2],
    ]);
  });

  it("keeps delivering when one handler throws", () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    const offBad = listen("e", () => {
      throw new Error("bad");
    });
    const offGood = listen("e", (p) => received.push(["good", p]));
    window.__NORAL_EVENT__!("e", 1);
    offBad();
    offGood();
    quiet.mockRestore();
    expect(received).toEqual([["good", 1]]);
  });
});
