import { useState } from "react";
import { commands, listen } from "./api/api";
import { LibraryGate } from "./gate/Gate";
import { WindowBar } from "./desktop/WindowBar";
import { DesktopLayout } from "./layout/DesktopLayout";
import { ReaderLookProvider } from "./reader/look";
import { AppState } from "./library/appState";
import type { LibraryData } from "./library/libraryData";
import { createLibraryData } from "./library/useLibraryData";
import { SelectionStore } from "./stores/selection";
import { AppThemeContext, useAppTheme } from "./theme/theme";
import { later } from "./ui/later";

const RestoreBackupDialog = later(() => import("./import/RestoreBackupDialog").then((m) => m.RestoreBackupDialog));

interface WindowRoot {
  store: AppState;
  data: LibraryData;
}

function makeWindowRoot(): WindowRoot {
  return { store: new AppState(), data: createLibraryData() };
}

// The desktop root, drawn each time the library is open: one app state, one library data and
// one selection for as long as it stands. The first list is asked for before its first render,
// the longest task of the start; the view's own query, the same, then finds it on its way.
function DesktopRoot({ takeRoot }: { takeRoot: () => WindowRoot }) {
  const [{ store, data }] = useState(() => {
    const root = takeRoot();
    root.data.setQuery(root.store.query());
    return root;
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
  // The first root is made before the gate asks whether the library is open, and the first
  // page of its list is asked for beside that question; a root drawn again after the library
  // was opened anew starts afresh.
  const [takeRoot] = useState(() => {
    let first: WindowRoot | null = makeWindowRoot();
    first.data.primeFirstPage(first.store.query());
    return () => {
      const root = first ?? makeWindowRoot();
      first = null;
      return root;
    };
  });
  return (
    <AppThemeContext.Provider value={{ theme, setTheme }}>
      <ReaderLookProvider value={reader}>
        <LibraryGate bar={<WindowBar />} restoreDialog={(props) => <GateRestore {...props} />}>
          <DesktopRoot takeRoot={takeRoot} />
        </LibraryGate>
      </ReaderLookProvider>
    </AppThemeContext.Provider>
  );
}
