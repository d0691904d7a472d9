// One busy flag per running action of the settings page; a failure becomes an alert notice
// and leaves the control as it was.

import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../api/errors";

export function useBusy(sayAlert: (text: string) => void) {
  const [busy, setBusy] = useState<ReadonlySet<string>>(() => new Set());
  const running = useRef(new Set<string>());
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const run = useCallback(
    async <T,>(name: string, action: () => Promise<T>): Promise<T | undefined> => {
      if (running.current.has(name)) return undefined;
      running.current.add(name);
      setBusy(new Set(running.current));
      try {
        return await action();
      } catch (failure) {
        if (live.current) sayAlert(errorText(failure));
        return undefined;
      } finally {
        running.current.delete(name);
        if (live.current) setBusy(new Set(running.current));
      }
    },
    [sayAlert],
  );
  return { busy, run, is: (name: string) => busy.has(name) };
}

export type Busy = ReturnType<typeof useBusy>;
