// The page's one road to the native side: commands with a single answer, and events.
// Nothing but the API layer (src/api) imports this module.
//
// In the window, the command handler lives in a script world of its own that the native side
// creates in the top frame only; frames made by page script have no handler at all. The page
// hands a call to that world as a "noraltac-call" event on the document whose detail is the
// JSON text {id, command, args}; the world answers with a "noraltac-reply" event whose detail
// is the JSON text {id, reply}, reply being the handler's answer: a JSON text holding either
// {"ok": result} or {"err": rejection}, or {"fail": text} when the handler itself failed.
// A page served by the test host has no such world; its shim sets
// window.__NORAL_TRANSPORT__ instead, which takes precedence. Either way the native side
// delivers events by calling window.__NORAL_EVENT__(name, payload).

export interface Transport {
  // Resolves with the command's result; rejects with the rejection value unchanged.
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
}

export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

const handlers = new Map<string, Set<EventHandler>>();

function deliver(event: string, payload: unknown): void {
  const set = handlers.get(event);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (error) {
      // One faulty subscriber must not keep the event from the others.
      console.error(`Handler of event ${event} failed`, error);
    }
  }
}

window.__NORAL_EVENT__ = deliver;

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function unwrapReply(reply: unknown): unknown {
  let envelope: unknown = reply;
  if (typeof reply === "string") {
    try {
      envelope = JSON.parse(reply);
    } catch {
      throw "The command bridge answered with text that is not JSON";
    }
  }
  if (typeof envelope === "object" && envelope !== null) {
    if ("ok" in envelope) return envelope.ok;
    if ("err" in envelope) throw envelope.err;
    if ("fail" in envelope) throw String(envelope.fail);
  }
  throw "The command bridge answered with neither a result nor a rejection";
}

export const k_call_event = "noraltac-call";
export const k_reply_event = "noraltac-reply";

type Settle = { resolve: (value: unknown) => void; reject: (reason: unknown) => void };
const waiting = new Map<number, Settle>();
let lastCallId = 0;
let channelListening = false;

function listenForReplies(): void {
  if (channelListening) return;
  channelListening = true;
  document.addEventListener(k_reply_event, (event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    if (typeof detail !== "string") return;
    let message: { id?: unknown; reply?: unknown };
    try {
      message = JSON.parse(detail);
    } catch {
      return;
    }
    if (typeof message.id !== "number") return;
    const settle = waiting.get(message.id);
    if (!settle) return;
    waiting.delete(message.id);
    try {
      settle.resolve(unwrapReply(message.reply));
    } catch (rejection) {
      settle.reject(rejection);
    }
  });
}

// The native side defines the platform record before any page script runs, in the same top
// frame where it creates the handler's world.
function windowChannelPresent(): boolean {
  return window.__NORAL__ !== undefined;
}

export function hasBridge(): boolean {
  return window.__NORAL_TRANSPORT__ !== undefined || windowChannelPresent();
}

export function invoke<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  const transport = window.__NORAL_TRANSPORT__;
  if (transport) return transport.invoke(command, args) as Promise<T>;
  if (!windowChannelPresent()) return Promise.reject("The command bridge is not available");
  listenForReplies();
  let text: string;
  const id = ++lastCallId;
  try {
    text = JSON.stringify({ id, command, args });
  } catch (error) {
    return Promise.reject(errorText(error));
  }
  return new Promise<T>((resolve, reject) => {
    waiting.set(id, { resolve: resolve as (value: unknown) => void, reject });
    document.dispatchEvent(new CustomEvent(k_call_event, { detail: text }));
  });
}

export function listen(event: string, handler: EventHandler): Unlisten {
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  set.add(handler);
  return () => {
    const current = handlers.get(event);
    if (!current) return;
    current.delete(handler);
    if (current.size === 0) handlers.delete(event);
  };
}
