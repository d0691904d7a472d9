// The page's one road to the native side: commands with a single answer, and events.
//
// In the window, a command is posted to the WebKit script message handler "noraltac" as
// {command, args}; the handler answers with a JSON text (or the value it encodes) holding
// either {"ok": result} or {"err": rejection}. A page served by the test host has no
// WebKit handler; its shim sets window.__NORAL_TRANSPORT__ instead, which takes precedence.
// Either way the native side delivers events by calling window.__NORAL_EVENT__(name, payload).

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

function unwrapReply(reply: unknown): unknown {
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
  }
  throw "The command bridge answered with neither a result nor a rejection";
}

export function invoke<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  const transport = window.__NORAL_TRANSPORT__;
  if (transport) return transport.invoke(command, args) as Promise<T>;
  const handler = window.webkit?.messageHandlers?.noraltac;
  if (!handler) return Promise.reject("The command bridge is not available");
  let posted: Promise<unknown>;
  try {
    posted = handler.postMessage({ command, args });
  } catch (error) {
    // The arguments could not be handed to the native side (a value WebKit cannot copy).
    return Promise.reject(errorText(error));
  }
  return posted.then(unwrapReply, (error: unknown) => {
    // Only the handler's own failures reach this point; the dispatcher's answers travel
    // inside the reply.
    throw errorText(error);
  }) as Promise<T>;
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
