// The bar the page draws in place of a native title bar: a drag region with the window's
// buttons, Linux style from the desktop's own button lists, else Windows style.

import { Copy, Minus, Square, X } from "lucide-react";
import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { bridgePresent, desktopSet, k_window_resized, listen, shell, type DesktopInfo } from "../api/api";

function logged(what: string) {
  return (failure: unknown) => console.error(`${what} failed`, failure);
}

// A primary press directly on a drag region moves the window; a double click maximises.
export function dragRegionMouseDown(event: Pick<ReactMouseEvent, "button" | "detail" | "target" | "currentTarget">): void {
  if (event.button !== 0 || event.target !== event.currentTarget) return;
  if (event.detail >= 2) {
    shell.internalToggleMaximize().catch(logged("Maximising the window"));
    return;
  }
  shell.startDragging().catch(logged("Moving the window"));
}

const dragRegion = {
  "data-drag-region": "true",
  onMouseDown: dragRegionMouseDown,
};

type ButtonName = "minimize" | "maximize" | "close";

function useButtonAction(name: ButtonName): () => void {
  return () => {
    if (!bridgePresent) return;
    const action = name === "minimize" ? shell.minimize : name === "maximize" ? shell.toggleMaximize : shell.close;
    action().catch(logged(`The ${name} button`));
  };
}

function ButtonSymbol({ name, maximized }: { name: ButtonName; maximized: boolean }) {
  if (name === "minimize") return <Minus size={14} aria-hidden />;
  if (name === "close") return <X size={14} aria-hidden />;
  return maximized ? <Copy size={12} aria-hidden /> : <Square size={12} aria-hidden />;
}

function BarButton({ name, maximized, linux }: { name: ButtonName; maximized: boolean; linux: boolean }) {
  const { t } = useTranslation();
  const label =
    name === "minimize" ? t("window.minimize") : name === "close" ? t("window.close") : maximized ? t("window.restore") : t("window.maximize");
  const action = useButtonAction(name);
  if (linux) {
    return (
      <button type="button" className="nt-linuxbtn" aria-label={label} title={label} onClick={action} data-button={name}>
        <span>
          <ButtonSymbol name={name} maximized={maximized} />
        </span>
      </button>
    );
  }
  return (
    <button
      type="button"
      className={`nt-winbtn${name === "close" ? " nt-winbtn-close" : ""}`}
      aria-label={label}
      title={label}
      onClick={action}
      data-button={name}
    >
      <ButtonSymbol name={name} maximized={maximized} />
    </button>
  );
}

const BUTTON_NAMES = new Set<string>(["minimize", "maximize", "close"]);
const onlyButtons = (names: string[] | undefined) => (names ?? []).filter((n): n is ButtonName => BUTTON_NAMES.has(n));

export function WindowBar() {
  const [info, setInfo] = useState<DesktopInfo | undefined>(undefined);
  const [maximized, setMaximized] = useState(false);
  const linuxTimer = useRef<number | undefined>(undefined);

  useEffect(() => {
    const set = desktopSet;
    if (!bridgePresent || !set) return;
    let live = true;
    const askDesktop = () =>
      set.getDesktop().then(
        (answer) => {
          if (live) setInfo(answer);
        },
        logged("Reading the desktop"),
      );
    const askMaximized = () =>
      shell.isMaximized().then(
        (answer) => {
          if (live) setMaximized(answer === true);
        },
        logged("Asking whether the window is maximised"),
      );
    void askDesktop();
    void askMaximized();
    const unlisten = listen(k_window_resized, () => {
      void askMaximized();
      window.clearTimeout(linuxTimer.current);
      linuxTimer.current = window.setTimeout(() => void askDesktop(), 300);
    });
    return () => {
      live = false;
      unlisten();
      window.clearTimeout(linuxTimer.current);
    };
  }, []);

  // A native frame follows the page's theme.
  useEffect(() => {
    if (!info?.native_frame) return;
    const root = document.documentElement;
    root.setAttribute("data-mac-frame", "");
    const send = () =>
      shell.setTheme(root.getAttribute("data-theme") === "dark" ? "dark" : "light").catch(logged("Setting the frame theme"));
    void send();
    const observer = new MutationObserver(() => void send());
    observer.observe(root, { attributes: true, attributeFilter: ["data-theme"] });
    return () => {
      observer.disconnect();
      root.removeAttribute("data-mac-frame");
    };
  }, [info?.native_frame]);

  if (info?.native_frame) return null;
  if (info?.linux) {
    return (
      <header className="nt-windowbar nt-windowbar-linux" {...dragRegion}>
        {onlyButtons(info.left).map((name) => (
          <BarButton key={`l-${name}`} name={name} maximized={maximized} linux />
        ))}
        <div className="nt-windowbar-spacer" {...dragRegion} />
        {onlyButtons(info.right).map((name) => (
          <BarButton key={`r-${name}`} name={name} maximized={maximized} linux />
        ))}
      </header>
    );
  }
  return (
    <header className="nt-windowbar nt-windowbar-windows" {...dragRegion}>
      <div className="nt-windowbar-spacer" {...dragRegion} />
      {(["minimize", "maximize", "close"] as const).map((name) => (
        <BarButton key={name} name={name} maximized={maximized} linux={false} />
      ))}
    </header>
  );
}
