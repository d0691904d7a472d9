import { useState } from "react";
import { commands, listen } from "./api/api";
import { LibraryGate } from "./gate/Gate";
import { WindowBar } from "./desktop/WindowBar";
import { DesktopLayout } from "./layout/DesktopLayout";
import { ReaderLookProvider } from "./reader/look";
import { AppState } from "./library/appState";
import { createLibraryData } from "./library/useLibraryData";
import { SelectionStore } from "./stores/selection";
import { AppThemeContext, useAppTheme } from "./theme/theme";
import { later } from "./ui/later";

const RestoreBackupDialog = later(() => import("./import/RestoreBackupDialog").then((m) => m.RestoreBackupDialog));

// The desktop root: one app state, one library data and one selection for the life of the
// window.
function DesktopRoot() {
  const [store] = useState(() => new AppState());
  // The first list is asked for before the window's first render, the longest task of the
  // start; the view's own query, the same, then finds it on its way.
  const [data] = useState(() => {
    const made = createLibraryData();
    made.setQuery(store.query());
    return made;
  });
  const [selection] = useState(
    () => new SelectionStore({ getBookmarkIds: (filters) => commands.getBookmarkIds(filters), allFavorite: (ids) => commands.allFavorite(ids), listen }),
  );
  return <DesktopLayout store={store} data={data} selection={selection} />;
}

// The failure screen's restore: no library is open, so the dialog uses its closed wording.
function GateRestore({ onClose }: { onClose: (restored: boolean) => void }) {
  const [restored, setRestored] = useState(false);
  return <RestoreBackupDialog onRestored={() => setRestored(true)} onClose={() => onClose(restored)} />;
}

export function App() {
  const { theme, setTheme, reader } = useAppTheme();
  return (
    <AppThemeContext.Provider value={{ theme, setTheme }}>
      <ReaderLookProvider value={reader}>
        <LibraryGate bar={<WindowBar />} restoreDialog={(props) => <GateRestore {...props} />}>
          <DesktopRoot />
        </LibraryGate>
      </ReaderLookProvider>
    </AppThemeContext.Provider>
  );
}
