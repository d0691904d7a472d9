// Shows the views only once the library is open: a quiet line while it opens, a failure
// screen when opening failed.

import { DatabaseZap } from "lucide-react";
import { createContext, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { bridgePresent, commands, desktopSet, listen, platform } from "../api/api";
import { errorText } from "../api/errors";
import { currentLanguage, translate } from "../i18n/i18n";
import { Button, HelpLink } from "../ui/primitives";
import { failureOffer, failureReport, failureTexts, fileName, isStatus, type LibraryStatus, type OpenFailure } from "./gate";

export const OPENING_LINE_DELAY = 300;
const ASK_AGAIN_OPENING = 250;
const ASK_AGAIN_FAILED = 1000;

type GateState = { kind: "opening" } | { kind: "ready"; status: LibraryStatus } | { kind: "failed"; failure: OpenFailure };

// Waits for the library. Each wait is one attempt; answers and events of an attempt that has
// ended, and answers to any but the latest question, are dropped. Try again first has the
// native side start opening again and only then begins a new attempt, so an answer that
// still describes the old failure can never end it.
export function useLibraryGate(): { state: GateState; showLine: boolean; retry: () => void; reopen: () => void } {
  const [state, setState] = useState<GateState>(() => (bridgePresent ? { kind: "opening" } : { kind: "ready", status: { state: "ready" } }));
  const [showLine, setShowLine] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const [retrying, setRetrying] = useState(false);
  // Counts the entries into "opening", each with its own delay for the status line.
  const [openings, setOpenings] = useState(0);
  // The first question goes out with the gate's first render, beside the first page of the
  // list (asked before it too), rather than after the first commit: its answer then comes in
  // about when the list does, and the library's first screen waits for neither in turn.
  const [firstQuestion] = useState(() => (state.kind === "opening" ? commands.getLibraryStatus() : null));
  const firstAsked = useRef(false);

  useEffect(() => {
    if (state.kind !== "opening") {
      setShowLine(false);
      return;
    }
    const line = window.setTimeout(() => setShowLine(true), OPENING_LINE_DELAY);
    return () => window.clearTimeout(line);
  }, [state.kind, openings]);

  useEffect(() => {
    if (state.kind !== "opening" || retrying) return;
    let live = true;
    let question = 0;
    let timer: number | undefined;
    const take = (status: LibraryStatus) => {
      if (!live || status.state === "opening") return;
      live = false;
      window.clearTimeout(timer);
      unlisten();
      if (status.state === "failed") setState({ kind: "failed", failure: status });
      else setState({ kind: "ready", status });
    };
    const unlisten = listen("library-status", (payload) => {
      if (isStatus(payload)) take(payload);
    });
    const ask = () => {
      const mine = ++question;
      const asked = firstQuestion && !firstAsked.current ? firstQuestion : commands.getLibraryStatus();
      firstAsked.current = true;
      asked.then(
        (answer) => {
          if (!live || mine !== question) return;
          if (isStatus(answer) && answer.state !== "opening") take(answer);
          else timer = window.setTimeout(ask, ASK_AGAIN_OPENING);
        },
        () => {
          if (!live || mine !== question) return;
          timer = window.setTimeout(ask, ASK_AGAIN_FAILED);
        },
      );
    };
    ask();
    return () => {
      live = false;
      window.clearTimeout(timer);
      unlisten();
    };
  }, [state.kind, attempt, retrying, firstQuestion]);

  const retry = useCallback(() => {
    setState({ kind: "opening" });
    setShowLine(false);
    setOpenings((n) => n + 1);
    setRetrying(true);
    commands
      .retryLibrary()
      .catch(() => undefined)
      .then(() => {
        setRetrying(false);
        setAttempt((n) => n + 1);
      });
  }, []);

  const reopen = useCallback(() => {
    setState({ kind: "opening" });
    setShowLine(false);
    setOpenings((n) => n + 1);
    setAttempt((n) => n + 1);
  }, []);

  return { state, showLine, retry, reopen };
}

export function FailureScreen({
  failure,
  onRetry,
  onRestore,
}: {
  failure: OpenFailure;
  onRetry: () => void;
  onRestore?: () => void;
}) {
  const { t } = useTranslation();
  const [line, setLine] = useState("");
  const offer = failureOffer(failure.code);
  const { title, body } = failureTexts(failure, translate);
  const report = failureReport(failure, currentLanguage());
  const first = useRef<HTMLButtonElement>(null);
  const canReveal = platform.capabilities.file_manager && desktopSet !== undefined;
  const canQuit = platform.capabilities.quit && desktopSet !== undefined;

  useEffect(() => {
    first.current?.focus();
  }, [failure]);

  const reveal = () => {
    desktopSet?.revealLibraryPlace(offer.reveal).catch((error: unknown) => setLine(errorText(error)));
  };
  const copy = () => {
    const clipboard = navigator.clipboard;
    const done = clipboard ? clipboard.writeText(report) : Promise.reject(new Error("no clipboard"));
    done.then(
      () => setLine(t("gate.reportCopied")),
      () => setLine(t("gate.reportFailed")),
    );
  };

  return (
    <section role="alert" aria-label={title} className="nt-failure" data-code={failure.code}>
      <DatabaseZap className="nt-failure-icon" size={28} aria-hidden />
      <h1>{title}</h1>
      <p>{body}</p>
      <div className="nt-failure-file">
        {fileName(failure.database)} · {failure.code}
      </div>
      <div className="nt-failure-actions">
        {offer.retry ? (
          <Button look="primary" ref={first} onClick={onRetry}>
            {t("common.retry")}
          </Button>
        ) : null}
        {canReveal ? (
          <Button look="secondary" ref={offer.retry ? undefined : first} onClick={reveal}>
            {offer.reveal === "data" ? t("gate.openData") : t("gate.openBackup")}
          </Button>
        ) : null}
        <Button look="secondary" ref={offer.retry || canReveal ? undefined : first} onClick={copy}>
          {t("gate.copyReport")}
        </Button>
        {canQuit ? (
          <Button look="ghost" onClick={() => desktopSet?.quitApp().catch(() => undefined)}>
            {t("gate.quit")}
          </Button>
        ) : null}
      </div>
      <div className="nt-failure-more">
        {offer.restore && onRestore ? (
          <Button look="outline" small onClick={onRestore}>
            {t("gate.restore")}
          </Button>
        ) : null}
        <HelpLink topic="libraryWontOpen" onFailure={setLine} />
      </div>
      <div className="nt-status-line" role="status">
        {line}
      </div>
      <details>
        <summary>{t("gate.details")}</summary>
        <pre>{report}</pre>
      </details>
    </section>
  );
}

// The restore dialog of the failure screen plugs in here; it reports whether a restore
// succeeded when it closes.
export type RestoreDialog = (props: { onClose: (restored: boolean) => void }) => ReactNode;

// The status the gate opened the library with, for the views inside it (null outside a gate).
export const OpenedLibrary = createContext<LibraryStatus | null>(null);

export function LibraryGate({ bar, restoreDialog, children }: { bar: ReactNode; restoreDialog?: RestoreDialog; children: ReactNode }) {
  const { t } = useTranslation();
  const { state, showLine, retry, reopen } = useLibraryGate();
  const [restoring, setRestoring] = useState(false);
  if (state.kind === "ready") return <OpenedLibrary.Provider value={state.status}>{children}</OpenedLibrary.Provider>;
  return (
    <div className="nt-shell">
      {bar}
      <main className="nt-main">
        {state.kind === "opening" ? (
          showLine ? (
            <p className="nt-opening" role="status">
              {t("gate.opening")}
            </p>
          ) : null
        ) : (
          <FailureScreen failure={state.failure} onRetry={retry} onRestore={restoreDialog ? () => setRestoring(true) : undefined} />
        )}
        {restoring && restoreDialog
          ? restoreDialog({
              onClose: (restored) => {
                setRestoring(false);
                if (restored) reopen();
              },
            })
          : null}
      </main>
    </div>
  );
}
