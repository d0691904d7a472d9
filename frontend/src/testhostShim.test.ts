import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import shimSource from "../testhost-shim.js?raw";

class FakeEventSource {
  static last: FakeEventSource | undefined;
  onmessage: ((message: { data: string }) => void) | null = null;
  constructor(readonly url: string) {
    FakeEventSource.last = this;
  }
}

let fetchMock: ReturnType<typeof vi.fn>;

function respond(status: number, body: string) {
  fetchMock.mockResolvedValueOnce(new Response(body, { status }));
}

// The shim defines its transport once and for good, as it does in a page.
beforeAll(() => {
  vi.stubGlobal("EventSource", FakeEventSource);
  new Function(shimSource.replaceAll("%%NORAL_TESTHOST_TOKEN%%", "t0k en"))();
});

beforeEach(() => {
  fetchMock = vi.fn();
  vi.stubGlobal("fetch", fetchMock);
});

afterAll(() => {
  vi.unstubAllGlobals();
});

describe("test host shim", () => {
  it("posts the arguments as JSON with the token", async () => {
    respond(200, '{"state":"opening"}');
    const result = await window.__NORAL_TRANSPORT__!.invoke("get_library_status", { a: [1] });
    expect(result).toEqual({ state: "opening" });
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("/ipc/get_library_status");
    expect(init.method).toBe("POST");
    expect(init.headers.Authorization).toBe("Bearer t0k en");
    expect(JSON.parse(init.body)).toEqual({ a: [1] });
  });

  const answers: { status: number; body: string; result?: unknown; rejection?: unknown }[] = [
    { status: 200, body: "null", result: null },
    { status: 400, body: '{"code":"conflict","message":"m"}', rejection: { code: "conflict", message: "m" } },
    { status: 400, body: '"Command x not found"', rejection: "Command x not found" },
    { status: 401, body: "bad token", rejection: "The test host answered 401: bad token" },
    { status: 500, body: "", rejection: "The test host answered 500" },
  ];
  for (const a of answers) {
    it(`maps status ${a.status} with body ${a.body || "(empty)"}`, async () => {
      respond(a.status, a.body);
      const call = window.__NORAL_TRANSPORT__!.invoke("x", {});
      if ("rejection" in a) await expect(call).rejects.toEqual(a.rejection);
      else await expect(call).resolves.toEqual(a.result);
    });
  }

  it("rejects with the text of a network failure", async () => {
    fetchMock.mockRejectedValueOnce(new TypeError("Failed to fetch"));
    await expect(window.__NORAL_TRANSPORT__!.invoke("x", {})).rejects.toBe("Failed to fetch");
  });

  it("hands server-sent events to the page's event function", () => {
    const seen: unknown[] = [];
    const previous = window.__NORAL_EVENT__;
    window.__NORAL_EVENT__ = (event, payload) => seen.push([event, payload]);
    const source = FakeEventSource.last!;
    expect(source.url).toBe("/events?token=t0k%20en");
    source.onmessage!({ data: '{"event":"library-status","payload":{"state":"ready"}}' });
    source.onmessage!({ data: "not json" });
    window.__NORAL_EVENT__ = previous;
    expect(seen).toEqual([["library-status", { state: "ready" }]]);
  });
});
