// Small controls of the reading views: the offline button and the "Text and theme" panel.

import { Check, HardDriveDownload, Type } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { translate } from "../i18n/i18n";
import { PopupMenu } from "../layout/Toolbar";
import { READER_COLUMNS, READER_FONTS, READER_SIZES } from "../prefs";
import { EXTRA_PALETTES, type ReaderChoice, type ReaderLook } from "../theme/theme";

export interface OfflineButtonProps {
  saved: boolean;
  busy: boolean;
  narrow: boolean;
  disabled: boolean;
  save: () => void;
  update: () => void;
  remove: () => void;
}

export function OfflineButton({ saved, busy, narrow, disabled, save, update, remove }: OfflineButtonProps) {
  const [anchor, setAnchor] = useState<DOMRect | null>(null);
  const label = translate(busy ? "offline.saving" : saved ? "offline.saved" : "offline.save");
  return (
    <>
      <button
        type="button"
        className={`nt-btn nt-btn-outline nt-reading-offline${narrow ? " nt-reading-icon" : ""}`}
        data-saved={saved ? "" : undefined}
        disabled={disabled || busy}
        aria-label={narrow ? label : undefined}
        title={narrow ? label : undefined}
        aria-haspopup={saved ? "menu" : undefined}
        aria-expanded={saved ? anchor !== null : undefined}
        onClick={(event) => {
          if (saved) setAnchor(anchor ? null : event.currentTarget.getBoundingClientRect());
          else save();
        }}
      >
        {saved ? <Check size={15} aria-hidden="true" /> : <HardDriveDownload size={15} aria-hidden="true" />}
        {narrow ? null : <span>{label}</span>}
      </button>
      {anchor && (
        <PopupMenu
          label={translate("offline.saved")}
          width={200}
          anchor={anchor}
          onClose={() => setAnchor(null)}
          entries={[
            { label: translate("offline.update"), action: update },
            { label: translate("offline.remove"), action: remove },
          ]}
        />
      )}
    </>
  );
}

const THEMES = ["white", "dark", "paper", "sepia"] as const;
const SWATCHES: Record<(typeof THEMES)[number], { read: string; ink: string }> = {
  white: { read: "#ffffff", ink: "#22231f" },
  dark: { read: "#1e1d1a", ink: "#e8e2d6" },
  paper: { read: EXTRA_PALETTES.paper.read, ink: EXTRA_PALETTES.paper.ink },
  sepia: { read: EXTRA_PALETTES.sepia.read, ink: EXTRA_PALETTES.sepia.ink },
};

// A row of radio buttons in which Left and Right move the choice round.
function RadioRow<T extends string>({ label, options, value, change, render }: { label: string; options: readonly T[]; value: T | null; change: (value: T) => void; render: (value: T) => ReactNode }) {
  const row = useRef<HTMLDivElement>(null);
  const onKey = (event: KeyboardEvent) => {
    const step = event.key === "ArrowRight" || event.key === "ArrowDown" ? 1 : event.key === "ArrowLeft" || event.key === "ArrowUp" ? -1 : 0;
    if (step === 0) return;
    event.preventDefault();
    const rtl = row.current ? getComputedStyle(row.current).direction === "rtl" && (event.key === "ArrowLeft" || event.key === "ArrowRight") : false;
    const index = value === null ? 0 : options.indexOf(value);
    const next = options[(index + (rtl ? -step : step) + options.length) % options.length]!;
    change(next);
    requestAnimationFrame(() => row.current?.querySelector<HTMLElement>(`[data-value="${next}"]`)?.focus());
  };
  return (
    <div ref={row} role="radiogroup" aria-label={label} className="nt-aa-row" onKeyDown={onKey}>
      {options.map((option) => (
        <button
          key={option}
          type="button"
          role="radio"
          data-value={option}
          aria-checked={option === value}
          tabIndex={option === value || (value === null && option === options[0]) ? 0 : -1}
          className="nt-aa-choice"
          onClick={() => change(option)}
        >
          {render(option)}
        </button>
      ))}
    </div>
  );
}

export function TextThemePanel({ choice, look, narrow, change }: { choice: ReaderChoice; look: ReaderLook; narrow: boolean; change: (choice: ReaderChoice) => void }) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const slider = useRef<HTMLInputElement>(null);
  const close = (focus = true) => {
    setOpen(false);
    if (focus) button.current?.focus();
  };
  useEffect(() => {
    if (!open) return;
    slider.current?.focus();
    const outside = (event: PointerEvent) => {
      const target = event.target as Element;
      if (panel.current?.contains(target) || button.current?.contains(target)) return;
      // A press inside another open dialog is that dialog's.
      if (target.closest?.("dialog[open]") && !target.closest(".nt-reading")) return;
      setOpen(false);
    };
    window.addEventListener("pointerdown", outside, true);
    return () => window.removeEventListener("pointerdown", outside, true);
  }, [open]);
  const sizeIndex = Math.max(0, (READER_SIZES as readonly number[]).indexOf(choice.size));
  const label = translate("readerAa.label");
  const [place, setPlace] = useState<{ top: number; right: number } | null>(null);
  return (
    <>
      <button
        ref={button}
        type="button"
        className="nt-btn nt-btn-ghost nt-aa-button"
        aria-label={label}
        title={label}
        aria-haspopup="dialog"
        aria-expanded={open}
        onClick={(event) => {
          const rect = event.currentTarget.getBoundingClientRect();
          setPlace({ top: rect.bottom + 6, right: Math.max(8, window.innerWidth - rect.right) });
          setOpen(!open);
        }}
      >
        <Type size={16} aria-hidden="true" />
        <span aria-hidden="true">Aa</span>
      </button>
      {open && place && (
        <div
          ref={panel}
          role="dialog"
          aria-label={label}
          className="nt-aa-panel"
          data-narrow={narrow ? "" : undefined}
          style={{ top: place.top, right: place.right, width: Math.min(300, window.innerWidth - 16) }}
          onKeyDown={(event) => {
            if (event.key === "Escape") {
              event.preventDefault();
              event.stopPropagation();
              close();
            }
          }}
        >
          <h2 className="nt-aa-title">{label}</h2>
          <div className="nt-aa-group">
            <span className="nt-aa-heading">{translate("readerAa.size")}</span>
            <div className="nt-aa-slider">
              <span className="nt-aa-small" aria-hidden="true">
                A
              </span>
              <input
                ref={slider}
                type="range"
                min={0}
                max={READER_SIZES.length - 1}
                step={1}
                value={sizeIndex}
                aria-label={translate("readerAa.size")}
                aria-valuetext={translate("readerAa.sizeValue", { size: READER_SIZES[sizeIndex] })}
                onChange={(event) => change({ ...choice, size: READER_SIZES[Number(event.currentTarget.value)] ?? 18 })}
              />
              <span className="nt-aa-large" aria-hidden="true">
                A
              </span>
            </div>
            <span className="nt-aa-value">{translate("readerAa.sizeValue", { size: READER_SIZES[sizeIndex] })}</span>
          </div>
          <div className="nt-aa-group">
            <span className="nt-aa-heading">{translate("readerAa.column")}</span>
            <RadioRow label={translate("readerAa.column")} options={READER_COLUMNS} value={choice.column} change={(column) => change({ ...choice, column })} render={(column) => translate(`readerAa.columns.${column}`)} />
          </div>
          <div className="nt-aa-group">
            <span className="nt-aa-heading">{translate("readerAa.theme")}</span>
            <RadioRow
              label={translate("readerAa.theme")}
              options={THEMES}
              value={(THEMES as readonly string[]).includes(look.theme) ? (look.theme as (typeof THEMES)[number]) : null}
              change={(theme) => change({ ...choice, theme })}
              render={(theme) => (
                <span className="nt-aa-swatch" style={{ background: SWATCHES[theme].read, color: SWATCHES[theme].ink }}>
                  {translate(`readerAa.themes.${theme}`)}
                </span>
              )}
            />
          </div>
          <div className="nt-aa-group">
            <span className="nt-aa-heading">{translate("readerAa.font")}</span>
            <RadioRow
              label={translate("readerAa.font")}
              options={READER_FONTS}
              value={choice.font}
              change={(font) => change({ ...choice, font })}
              render={(font) => <span className={font === "serif" ? "nt-aa-serif" : "nt-aa-sans"}>{translate(`readerAa.fonts.${font}`)}</span>}
            />
          </div>
        </div>
      )}
    </>
  );
}
