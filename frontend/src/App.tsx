import { LibraryGate } from "./gate/Gate";
import { WindowBar } from "./desktop/WindowBar";
import { useAppTheme } from "./theme/theme";
import { LibraryMount } from "./library/LibraryMount";

// The desktop root: the window bar above the library views.
function DesktopRoot() {
  return (
    <div className="nt-shell" data-ready="">
      <WindowBar />
      <main className="nt-main">
        <LibraryMount />
      </main>
    </div>
  );
}

export function App() {
  useAppTheme();
  return (
    <LibraryGate bar={<WindowBar />}>
      <DesktopRoot />
    </LibraryGate>
  );
}
