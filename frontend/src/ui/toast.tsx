// The toast that carries every notice, the banner, and the page heading.

import { CircleAlert, Check } from "lucide-react";
import { useLayoutEffect, useRef, type ReactNode } from "react";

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
      if (place.isConnected && element.previousSibling !== place) place.after(element);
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
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame);
      if (host) {
        // Back beside its marker, so that React finds it where it put it when it removes the
        // toast; only a toast whose marker is gone is removed here.
        if (element.matches(":popover-open")) element.hidePopover();
        element.removeAttribute("popover");
        if (place.isConnected) place.after(element);
        else element.remove();
      }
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
    <div role={role} aria-label={label} className={`nt-banner${tone === "danger" ? "" : ` nt-banner-${tone}`}`}>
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
