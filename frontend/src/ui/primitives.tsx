// Buttons, fields and the other small controls every dialog and view is built from.

import {
  forwardRef,
  useCallback,
  useEffect,
  useId,
  useRef,
  useState,
  type ButtonHTMLAttributes,
  type KeyboardEvent,
  type ReactElement,
  type ReactNode,
} from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../api/api";
import { errorText } from "../api/errors";

export type ButtonLook = "primary" | "secondary" | "outline" | "ghost" | "on-danger";

interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  look?: ButtonLook;
  small?: boolean;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { look = "secondary", small = false, className, type = "button", ...rest },
  ref,
) {
  const classes = ["nt-btn", `nt-btn-${look}`, small ? "nt-btn-small" : "", className ?? ""].filter(Boolean).join(" ");
  return <button ref={ref} type={type} className={classes} {...rest} />;
});

interface IconButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  label: string;
  size?: number;
}

export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton(
  { label, size = 30, className, type = "button", style, ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      aria-label={label}
      className={`nt-iconbtn ${className ?? ""}`.trim()}
      style={{ width: size, height: size, ...style }}
      {...rest}
    />
  );
});

export function ErrorLine({ text, reserve = false }: { text?: string | null; reserve?: boolean }) {
  if (!text) return reserve ? <div className="nt-error-line-reserve" aria-hidden /> : null;
  return (
    <div role="alert" className={`nt-error-line${reserve ? " nt-error-line-reserve" : ""}`}>
      {text}
    </div>
  );
}

export function Field({
  label,
  hint,
  error,
  children,
}: {
  label: string;
  hint?: string;
  error?: string | null;
  children: (ids: { id: string; describedBy: string | undefined }) => ReactNode;
}) {
  const id = useId();
  const noteId = `${id}-note`;
  return (
    <div className="nt-field">
      <label htmlFor={id}>{label}</label>
      {children({ id, describedBy: hint || error ? noteId : undefined })}
      {error ? (
        <div id={noteId} role="alert" className="nt-error-line">
          {error}
        </div>
      ) : hint ? (
        <div id={noteId} className="nt-field-hint">
          {hint}
        </div>
      ) : null}
    </div>
  );
}

export function Switch({ checked, onChange, label, disabled }: { checked: boolean; onChange: (next: boolean) => void; label: string; disabled?: boolean }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      className="nt-switch"
      onClick={() => onChange(!checked)}
    >
      <span />
    </button>
  );
}

// A radio group: arrows move with wrap-around, Home and End go to the ends.
export function Segmented<T extends string>({
  value,
  options,
  onChange,
  label,
}: {
  value: T;
  options: { value: T; label: string }[];
  onChange: (next: T) => void;
  label: string;
}) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    const index = options.findIndex((option) => option.value === value);
    let next = -1;
    if (event.key === "ArrowRight") next = (index + 1) % options.length;
    else if (event.key === "ArrowLeft") next = (index - 1 + options.length) % options.length;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = options.length - 1;
    if (next < 0) return;
    event.preventDefault();
    onChange(options[next]!.value);
    refs.current[next]?.focus();
  };
  return (
    <div role="radiogroup" aria-label={label} className="nt-segmented" onKeyDown={onKeyDown}>
      {options.map((option, index) => (
        <button
          key={option.value}
          ref={(element) => {
            refs.current[index] = element;
          }}
          type="button"
          role="radio"
          aria-checked={option.value === value}
          tabIndex={option.value === value ? 0 : -1}
          onClick={() => onChange(option.value)}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}

export function ColourDot({ colour }: { colour: string }) {
  return <span className="nt-dot" style={{ background: `var(--nt-${colour})` }} aria-hidden />;
}

export function KeyCap({ children }: { children: ReactNode }) {
  return <kbd className="nt-keycap">{children}</kbd>;
}

// Shows its text after 500 ms of hovering, or at once on keyboard focus.
export function Hint({
  text,
  keys,
  side = "under",
  children,
}: {
  text: string;
  keys?: string;
  side?: "under" | "above" | "right";
  children: ReactElement;
}) {
  const [place, setPlace] = useState<{ x: number; y: number } | null>(null);
  const anchor = useRef<HTMLSpanElement>(null);
  const timer = useRef<number | undefined>(undefined);
  const show = useCallback(() => {
    const box = anchor.current?.getBoundingClientRect();
    if (!box) return;
    if (side === "above") setPlace({ x: box.left, y: box.top - 28 });
    else if (side === "right") setPlace({ x: box.right + 6, y: box.top });
    else setPlace({ x: box.left, y: box.bottom + 6 });
  }, [side]);
  const hide = () => {
    window.clearTimeout(timer.current);
    setPlace(null);
  };
  useEffect(() => () => window.clearTimeout(timer.current), []);
  return (
    <span
      ref={anchor}
      style={{ display: "inline-flex" }}
      onMouseEnter={() => {
        window.clearTimeout(timer.current);
        timer.current = window.setTimeout(show, 500);
      }}
      onMouseLeave={hide}
      onFocus={(event) => {
        if (event.target.matches(":focus-visible")) show();
      }}
      onBlur={hide}
    >
      {children}
      {place ? (
        <span role="tooltip" className="nt-hint" style={{ left: place.x, top: place.y }}>
          {text}
          {keys ? <KeyCap>{keys}</KeyCap> : null}
        </span>
      ) : null}
    </span>
  );
}

// ---- Help links ----------------------------------------------------------------------------

export const HELP_SITE = "https://noraltac.app/help/";

export const HELP_TOPICS = {
  home: "",
  addExtension: "getting-started/#add-the-browser-extension",
  savingFails: "troubleshooting/#saving-from-the-browser-fails",
  libraryWontOpen: "troubleshooting/#the-library-wont-open",
  libraryMessages: "troubleshooting/#messages-while-you-work",
  readingMode: "troubleshooting/#a-page-wont-open-in-reading-mode",
  feedsDontUpdate: "troubleshooting/#feeds-dont-update",
  updatesFail: "troubleshooting/#updates-fail",
  sync: "sync/",
  aiAssistants: "ai-assistants/",
} as const;

export type HelpTopic = keyof typeof HELP_TOPICS;

export function helpAddress(topic: HelpTopic): string {
  return HELP_SITE + HELP_TOPICS[topic];
}

export function HelpLink({
  topic,
  label = "learnMore",
  onFailure,
}: {
  topic: HelpTopic;
  label?: "learnMore" | "help";
  onFailure: (text: string) => void;
}) {
  const { t } = useTranslation();
  return (
    <button
      type="button"
      className="nt-btn-link"
      onClick={() => {
        commands.openUrlExternal(helpAddress(topic)).catch((failure: unknown) => onFailure(errorText(failure)));
      }}
    >
      {t(`help.${label}`)}
    </button>
  );
}

// ---- Action runner -------------------------------------------------------------------------

export function useActionRunner() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const run = useCallback(async <T,>(action: () => Promise<T>): Promise<T | undefined> => {
    setBusy(true);
    setError(null);
    try {
      return await action();
    } catch (failure) {
      if (live.current) setError(errorText(failure));
      return undefined;
    } finally {
      if (live.current) setBusy(false);
    }
  }, []);
  return { busy, error, setError, run };
}
