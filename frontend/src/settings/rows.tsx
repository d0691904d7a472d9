// The parts the settings page is laid out with: a folding group with its summary, and rows of
// a title, a one-line description and controls on the right.

import { ChevronRight } from "lucide-react";
import { useId, type ReactNode } from "react";

export function SettingsGroup({
  name,
  title,
  summary,
  open,
  onToggle,
  children,
  after,
}: {
  name: string;
  title: string;
  // Shown on the right while folded.
  summary?: ReactNode;
  // Undefined for a group that is always open and has no toggle.
  open?: boolean;
  onToggle?: () => void;
  children: ReactNode;
  // Drawn under the group's box while it is open (a note).
  after?: ReactNode;
}) {
  const id = useId();
  const folding = open !== undefined;
  const shown = !folding || open;
  return (
    <section className="nt-settings-group" data-group={name} aria-labelledby={`${id}-title`}>
      {folding ? (
        <h2 className="nt-settings-group-head">
          <button type="button" className="nt-settings-toggle" aria-expanded={open} aria-controls={`${id}-rows`} onClick={onToggle}>
            <ChevronRight size={14} aria-hidden className={open ? "nt-open" : undefined} />
            <span id={`${id}-title`} className="nt-settings-group-title">
              {title}
            </span>
            {!open && summary ? <span className="nt-settings-summary">{summary}</span> : null}
          </button>
        </h2>
      ) : (
        <h2 className="nt-settings-group-head nt-settings-group-fixed">
          <span id={`${id}-title`} className="nt-settings-group-title">
            {title}
          </span>
        </h2>
      )}
      {shown ? (
        <div id={`${id}-rows`} className="nt-settings-rows">
          {children}
        </div>
      ) : null}
      {shown && after ? <div className="nt-settings-note">{after}</div> : null}
    </section>
  );
}

export function SettingsRow({
  title,
  description,
  children,
  tone,
  name,
  wide,
}: {
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  tone?: "danger";
  // For tests and benches: the row's own name.
  name?: string;
  // The controls take a line of their own under the text.
  wide?: boolean;
}) {
  return (
    <div className={`nt-settings-row${tone ? ` nt-settings-row-${tone}` : ""}${wide ? " nt-settings-row-wide" : ""}`} data-row={name}>
      <div className="nt-settings-text">
        <div className="nt-settings-title">{title}</div>
        {description ? <div className="nt-settings-desc">{description}</div> : null}
      </div>
      {children ? <div className="nt-settings-controls">{children}</div> : null}
    </div>
  );
}
