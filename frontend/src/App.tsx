import { useState } from "react";
import { LibraryGate } from "./gate/Gate";
import { WindowBar } from "./desktop/WindowBar";
import { DesktopLayout } from "./layout/DesktopLayout";
import { AppState } from "./library/appState";
import { createLibraryData } from "./library/useLibraryData";
import { useAppTheme } from "./theme/theme";

// The desktop root: one app state and one library data for the life of the window.
function DesktopRoot() {
  const [store] = useState(() => new AppState());
  const [data] = useState(() => createLibraryData());
  return <DesktopLayout store={store} data={data} />;
}

export function App() {
  useAppTheme();
  return (
    <LibraryGate bar={<WindowBar />}>
      <DesktopRoot />
    </LibraryGate>
  );
}
