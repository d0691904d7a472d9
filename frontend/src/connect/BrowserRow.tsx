// The sidebar's browser connection row: its status text with a coloured dot, in the danger
// colour while capture fails; it opens the connect dialog.

import { Puzzle } from "lucide-react";
import { IconButton } from "../ui/primitives";
import "../settings/dialogs.css";
import { sidebarBrowserRow, type CaptureStatus } from "./captureText";

export function BrowserRow({ status, strip, onOpen }: { status: CaptureStatus | null; strip: boolean; onOpen: () => void }) {
  const row = sidebarBrowserRow(status);
  const dot = <span className="nt-dot" style={{ background: `var(--nt-${row.colour})` }} aria-hidden />;
  if (strip) {
    return (
      <IconButton label={row.text} title={row.text} size={36} className={`nt-browser-icon${row.danger ? " nt-danger-text" : ""}`} onClick={onOpen}>
        <Puzzle size={16} aria-hidden />
        <span className="nt-browser-icon-dot">{dot}</span>
      </IconButton>
    );
  }
  return (
    <button type="button" className={`nt-place nt-browser-row${row.danger ? " nt-danger-text" : ""}`} onClick={onOpen}>
      <Puzzle size={16} aria-hidden />
      <span className="nt-place-name">{row.text}</span>
      {dot}
    </button>
  );
}
