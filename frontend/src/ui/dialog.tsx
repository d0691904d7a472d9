// The modal dialog shell and the parts dialogs are laid out with.

import { X } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { IconButton, KeyCap } from "./primitives";

export interface DialogProps {
  title: ReactNode;
  caption?: string;
  eyebrow?: boolean;
  badge?: ReactNode;
  onClose: () => void;
  // While locked (its action runs) Escape and the backdrop do nothing and Close is disabled.
  locked?: boolean;
  width?: number;
  height?: number;
  drawer?: boolean;
  label?: string;
  children: ReactNode;
}

export function Dialog({ title, caption, eyebrow, badge, onClose, locked = false, width, height, drawer = false, label, children }: DialogProps) {
  const { t } = useTranslation();
  const ref = useRef<HTMLDialogElement>(null);
  const [shown, setShown] = useState(false);
  const lockedRef = useRef(locked);
  lockedRef.current = locked;
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useLayoutEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (!dialog.open) dialog.showModal();
    setShown(true);
    return () => {
      if (dialog.open) dialog.close();
      if (before && before.isConnected) before.focus();
    };
  }, []);

  const requestClose = () => {
    if (!lockedRef.current) closeRef.current();
  };

  const titleId = `nt-dialog-title-${useRef(Math.random().toString(36).slice(2)).current}`;
  const style: Record<string, string | number> = {};
  if (width !== undefined) style["--nt-dialog-width"] = `${width}px`;
  if (height !== undefined) style.height = height;

  return (
    <dialog
      ref={ref}
      className={`nt-dialog${drawer ? " nt-dialog-drawer" : ""}`}
      style={style}
      aria-labelledby={label ? undefined : titleId}
      aria-label={label}
      onKeyDown={(event) => {
        if (event.key !== "Escape") return;
        // Handled here, so the browser's own close request never starts: a locked dialog
        // stays open however often Escape is pressed.
        event.preventDefault();
        event.stopPropagation();
        requestClose();
      }}
      onCancel={(event) => {
        event.preventDefault();
        requestClose();
      }}
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) {
          const box = event.currentTarget.getBoundingClientRect();
          const inside = event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
          if (!inside) requestClose();
        }
      }}
    >
      <div className="nt-dialog-inner">
        <div className="nt-dialog-head">
          <div style={{ flex: 1 }}>
            {caption ? <div className="nt-dialog-caption">{caption}</div> : null}
            <h2 id={titleId} className={eyebrow ? "nt-eyebrow" : undefined}>
              {title}
              {badge ? <span className="nt-dialog-badge">{badge}</span> : null}
            </h2>
          </div>
          {drawer ? <KeyCap>Esc</KeyCap> : null}
          <IconButton label={t("common.close")} disabled={locked} onClick={requestClose}>
            <X size={16} aria-hidden />
          </IconButton>
        </div>
        {shown ? children : null}
      </div>
    </dialog>
  );
}

export function DialogBody({ children }: { children: ReactNode }) {
  return <div className="nt-dialog-body">{children}</div>;
}

export function DialogFooter({ children }: { children: ReactNode }) {
  return <div className="nt-dialog-footer">{children}</div>;
}

// Every step is laid out, so the dialog keeps the size of its largest one.
export function StepPanels({ step, steps }: { step: number; steps: ReactNode[] }) {
  const refs = useRef<(HTMLDivElement | null)[]>([]);
  useEffect(() => {
    const panel = refs.current[step];
    if (!panel || panel.contains(document.activeElement)) return;
    const target = panel.querySelector<HTMLElement>("button, input, textarea, select, [tabindex]:not([tabindex='-1'])") ?? panel;
    target.focus();
  }, [step]);
  return (
    <div className="nt-steps">
      {steps.map((content, index) => (
        <div
          key={index}
          ref={(element) => {
            refs.current[index] = element;
          }}
          tabIndex={-1}
          data-inactive={index === step ? undefined : ""}
          inert={index !== step}
          aria-hidden={index !== step}
        >
          {content}
        </div>
      ))}
    </div>
  );
}

export function TabPanels({ active, panels }: { active: string; panels: { id: string; content: ReactNode }[] }) {
  return (
    <div className="nt-steps">
      {panels.map((panel) => (
        <div key={panel.id} role="tabpanel" hidden={panel.id !== active} inert={panel.id !== active}>
          {panel.content}
        </div>
      ))}
    </div>
  );
}
