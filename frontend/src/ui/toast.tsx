// The toast that carries every notice, the banner, the page heading, and the parts the account
// deletion dialog lists what goes and what stays with.

import { CircleAlert, Check, X } from "lucide-react";
import { useId, useLayoutEffect, useRef, type KeyboardEvent, type ReactNode } from "react";

export interface ToastProps {
  text: ReactNode;
  action?: ReactNode;
  tone?: "status" | "alert";
  glass?: boolean;
  docked?: boolean;
  // A new notice object places the toast again.
  notice?: unknown;
}

function topmostModal(): HTMLDialogElement | null {
  const open = [...document.querySelectorAll<HTMLDialogElement>("dialog[open]")].filter((dialog) =>
    dialog.matches(":modal"),
  );
  return open.length > 0 ? open[open.length - 1]! : null;
}

const popoversSupported = () => typeof HTMLElement !== "undefined" && "showPopover" in HTMLElement.prototype;

// A floating toast moves into the topmost open modal dialog, as a manual popover, so that it
// is drawn above the dialog's backdrop; it goes back behind its place marker when that dialog
// closes or leaves the page, when it becomes docked, or when no modal dialog is open.
function useAboveModals(toast: React.RefObject<HTMLDivElement | null>, marker: React.RefObject<HTMLSpanElement | null>, docked: boolean, notice: unknown) {
  useLayoutEffect(() => {
    const element = toast.current;
    const place = marker.current;
    if (!element || !place || !popoversSupported()) return;
    let host: HTMLDialogElement | null = null;
    let frame = 0;

    const putBack = () => {
      if (element.matches(":popover-open")) element.hidePopover();
      element.removeAttribute("popover");
      if (place.parentNode && element.previousSibling !== place) place.after(element);
      host = null;
    };
    const place_ = () => {
      const modal = docked ? null : topmostModal();
      if (modal === host) return;
      if (host) putBack();
      if (!modal) return;
      const wanted = modal;
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        if (topmostModal() !== wanted || docked) return;
        element.setAttribute("popover", "manual");
        wanted.appendChild(element);
        element.showPopover();
        host = wanted;
      });
    };
    place_();
    const observer = new MutationObserver(() => {
      if (host && (!host.isConnected || !host.open)) putBack();
      place_();
    });
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["open"] });
    // The toast goes back beside its marker before React removes or moves it: React takes it
    // out of the parent it put it in, and a toast still inside a dialog is not there.
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame);
      if (host) putBack();
    };
  }, [toast, marker, docked, notice]);
}

export function Toast({ text, action, tone = "status", glass = false, docked = false, notice }: ToastProps) {
  const toast = useRef<HTMLDivElement>(null);
  const marker = useRef<HTMLSpanElement>(null);
  useAboveModals(toast, marker, docked, notice);
  const classes = ["nt-toast", glass ? "nt-toast-glass" : "", docked ? "nt-toast-docked" : ""].filter(Boolean).join(" ");
  return (
    <>
      <span ref={marker} hidden />
      <div ref={toast} className={classes} role={tone === "alert" ? "alert" : "status"}>
        {tone === "alert" ? <CircleAlert size={16} aria-hidden /> : glass ? <Check size={16} aria-hidden /> : null}
        <span>{text}</span>
        {action}
      </div>
    </>
  );
}

export function Banner({
  text,
  action,
  tone = "danger",
  icon,
  label,
}: {
  text: ReactNode;
  action?: ReactNode;
  tone?: "danger" | "accent" | "quiet";
  icon?: ReactNode;
  label?: string;
}) {
  const role = tone === "danger" ? "alert" : label ? "region" : "status";
  return (
    <div role={role} aria-label={label} data-drop-header="" className={`nt-banner${tone === "danger" ? "" : ` nt-banner-${tone}`}`}>
      {tone !== "danger" && icon ? icon : null}
      <span className="nt-banner-text">{text}</span>
      {action}
    </div>
  );
}

export function PageHeading({ title, count, announce = false, children }: { title: string; count?: ReactNode; announce?: boolean; children?: ReactNode }) {
  return (
    <div className="nt-heading">
      <h1 title={title}>{title}</h1>
      {count !== undefined ? (
        <span className="nt-heading-count" aria-live={announce ? "polite" : undefined}>
          {count}
        </span>
      ) : null}
      {children}
    </div>
  );
}

// ---- Deletion lists ----------------------------------------------------------------------------

export function DeletionSection({ title, children }: { title: string; children: ReactNode }) {
  const heading = useId();
  return (
    <section className="nt-deletion-section" aria-labelledby={heading}>
      <h3 id={heading} className="nt-deletion-heading">
        {title}
      </h3>
      <ul className="nt-deletion-list">{children}</ul>
    </section>
  );
}

// The mark only repeats what the section's heading says, so screen readers skip it.
export function DeletionItem({ goes, title, hint }: { goes: boolean; title: ReactNode; hint?: ReactNode }) {
  return (
    <li className={`nt-deletion-item ${goes ? "nt-deletion-goes" : "nt-deletion-stays"}`}>
      <span className="nt-deletion-mark" aria-hidden>
        {goes ? <X size={12} strokeWidth={2.5} /> : <Check size={12} strokeWidth={2.5} />}
      </span>
      <span className="nt-deletion-text">
        <span className="nt-deletion-title">{title}</span>
        {hint ? <span className="nt-deletion-hint">{hint}</span> : null}
      </span>
    </li>
  );
}

// Announced only when asked: a note that was there before the person acted is not news.
export function ErrorNote({ text, announce = false }: { text: ReactNode; announce?: boolean }) {
  return (
    <div className="nt-error-note" role={announce ? "alert" : undefined}>
      <CircleAlert size={16} aria-hidden />
      <span>{text}</span>
    </div>
  );
}

export interface Choice<T extends string> {
  value: T;
  name: ReactNode;
  hint?: ReactNode;
  disabled?: boolean;
}

// Radio cards: one Tab stop for the group (the checked card, or the first one while none is
// checked); the arrow keys move the choice round the enabled cards.
export function ChoiceCards<T extends string>({
  label,
  choices,
  value,
  onChange,
}: {
  label: string;
  choices: readonly Choice<T>[];
  value: T | null;
  onChange: (value: T) => void;
}) {
  const group = useId();
  const inputs = useRef<(HTMLInputElement | null)[]>([]);
  const enabled = choices.map((choice, index) => (choice.disabled ? -1 : index)).filter((index) => index >= 0);
  const checkedIndex = choices.findIndex((choice) => choice.value === value);
  const stop = checkedIndex >= 0 ? checkedIndex : (enabled[0] ?? -1);

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>, index: number) => {
    const step = event.key === "ArrowDown" || event.key === "ArrowRight" ? 1 : event.key === "ArrowUp" || event.key === "ArrowLeft" ? -1 : 0;
    if (step === 0 || enabled.length === 0) return;
    event.preventDefault();
    const at = enabled.indexOf(index);
    const next = enabled[(at + step + enabled.length) % enabled.length]!;
    onChange(choices[next]!.value);
    inputs.current[next]?.focus();
  };

  return (
    <div role="radiogroup" aria-label={label} className="nt-choices">
      {choices.map((choice, index) => {
        const checked = index === checkedIndex;
        return (
          <label key={choice.value} className="nt-choice" data-checked={checked || undefined} data-disabled={choice.disabled || undefined}>
            <input
              ref={(element) => {
                inputs.current[index] = element;
              }}
              type="radio"
              name={group}
              value={choice.value}
              checked={checked}
              disabled={choice.disabled}
              tabIndex={index === stop ? 0 : -1}
              onChange={() => onChange(choice.value)}
              onKeyDown={(event) => onKeyDown(event, index)}
            />
            <span className="nt-choice-text">
              <span className="nt-choice-name">{choice.name}</span>
              {choice.hint ? <span className="nt-choice-hint">{choice.hint}</span> : null}
            </span>
          </label>
        );
      })}
    </div>
  );
}
