import { useEffect, useState } from "react";
import { invoke, listen } from "./bridge";

export interface OpenFailure {
  code: string;
  detail: string;
  database: string;
  folder: string;
  backup: string | null;
  schema: number | null;
  supported: number;
  version: string;
}

export type LibraryStatus =
  | { state: "opening" }
  | { state: "ready"; damaged: boolean; moved_aside: string | null }
  | ({ state: "failed" } & OpenFailure);

// What the page knows: a status, or the failure of asking for one.
export type StatusView = { status: LibraryStatus } | { callFailed: unknown } | null;

function rejectionText(rejection: unknown): string {
  if (typeof rejection === "object" && rejection !== null && "message" in rejection) {
    return String(rejection.message);
  }
  return String(rejection);
}

export function statusText(view: StatusView): string {
  if (view === null) return "Opening the library…";
  if ("callFailed" in view) {
    return `The library status could not be read: ${rejectionText(view.callFailed)}`;
  }
  const { status } = view;
  switch (status.state) {
    case "opening":
      return "Opening the library…";
    case "ready":
      return "Library ready";
    case "failed":
      return `${status.code}: ${status.detail}`;
  }
}

export function useLibraryStatus(): StatusView {
  const [view, setView] = useState<StatusView>(null);
  useEffect(() => {
    let active = true;
    // An event is always newer than the answer to a question asked before it arrived.
    let heardEvent = false;
    const unlisten = listen("library-status", (payload) => {
      heardEvent = true;
      if (active) setView({ status: payload as LibraryStatus });
    });
    invoke<LibraryStatus>("get_library_status").then(
      (status) => {
        if (active && !heardEvent) setView({ status });
      },
      (rejection: unknown) => {
        if (active && !heardEvent) setView({ callFailed: rejection });
      },
    );
    return () => {
      active = false;
      unlisten();
    };
  }, []);
  return view;
}
