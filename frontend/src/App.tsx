import { useState } from "react";
import { commands, listen } from "./api/api";
import { LibraryGate } from "./gate/Gate";
import { WindowBar } from "./desktop/WindowBar";
import { DesktopLayout } from "./layout/DesktopLayout";
import { AppState } from "./library/appState";
import { createLibraryData } from "./library/useLibraryData";
import { SelectionStore } from "./stores/selection";
import { useAppTheme } from "./theme/theme";

// The desktop root: one app state, one library data and one selection for the life of the
// window.
function DesktopRoot() {
  const [store] = useState(() => new AppState());
  const [data] = useState(() => createLibraryData());
  const [selection] = useState(
    () => new SelectionStore({ getBookmarkIds: (filters) => commands.getBookmarkIds(filters), allFavorite: (ids) => commands.allFavorite(ids), listen }),
  );
  return <DesktopLayout store={store} data={data} selection={selection} />;
}

export function App() {
  useAppTheme();
  return (
    <LibraryGate bar={<WindowBar />}>
      <DesktopRoot />
    </LibraryGate>
  );
}
