// A stand-alone library pane: its own app state, data and selection. The desktop layout
// builds these itself and mounts LibraryScreen; until it does, the window shows this.

import { useEffect, useState } from "react";
import { commands, listen } from "../api/api";
import { SelectionStore } from "../stores/selection";
import { AppState, useAppState } from "./appState";
import { LibraryScreen } from "./LibraryScreen";
import { createLibraryData, useLibraryData } from "./useLibraryData";

export function LibraryMount() {
  const [app] = useState(() => new AppState());
  const [data] = useState(() => createLibraryData());
  const [selection] = useState(
    () => new SelectionStore({ getBookmarkIds: (filters) => commands.getBookmarkIds(filters), allFavorite: (ids) => commands.allFavorite(ids), listen }),
  );
  const nav = useAppState(app);
  const hook = useLibraryData(data, { filters: nav.filters, sort: nav.sort });
  useEffect(() => selection.start(), [selection]);
  useEffect(() => {
    // The browser tests and benchmarks drive the pane through this handle.
    (window as { __ntLibrary?: unknown }).__ntLibrary = { app, data, selection };
  }, [app, data, selection]);
  return <LibraryScreen app={app} data={hook} selection={selection} />;
}
