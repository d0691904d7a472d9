// The restore-backup dialog: the copies in the backups folder, newest first with the first
// readable one chosen, or a copy file the person picks; restoring replaces the library after a
// confirmation, and the result names the safety copy of the library it replaced.

import { Check } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands, desktopSet, platform } from "../api/api";
import { errorText } from "../api/errors";
import { currentLanguage, translate } from "../i18n/i18n";
import { ctrlKeyText } from "../shared/view";
import { Dialog, DialogBody, DialogFooter } from "../ui/dialog";
import { Button, ErrorLine } from "../ui/primitives";
import { RestoreArchiveDialog } from "../backups/RestoreArchiveDialog";

export interface BackupCopy {
  file_name: string;
  kind: "automatic" | "before_update" | "before_restore" | "other" | string;
  created_at: string;
  bytes: number;
  bookmarks: number | null;
}

type Problem = { problem: "not_database" } | { problem: "not_ours" } | { problem: "newer"; schema?: number } | { problem: "damaged"; detail?: string } | { problem: "unreadable"; detail?: string } | { problem: string; detail?: string };

interface Entry {
  copy: BackupCopy;
  picked: boolean;
}

type Step = { step: "list" } | { step: "confirm" } | { step: "running" } | { step: "done"; bookmarks: number; previous: string; when: string } | { step: "rejected"; fileName: string; problem: Problem };

// "Today, 09:30", "Yesterday, 18:05", "3 Dec, 09:30" (with the year when not this one).
export function copyDateWords(at: string, inSentence = false, now: Date = new Date(), locale: string = currentLanguage()): string {
  const date = new Date(at);
  if (Number.isNaN(date.getTime())) return at;
  const time = new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit" }).format(date);
  const midnight = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const days = Math.round((midnight(now) - midnight(date)) / 86_400_000);
  if (days === 0) return translate(inSentence ? "backup.todayAt" : "backup.today", { time });
  if (days === 1) return translate(inSentence ? "backup.yesterdayAt" : "backup.yesterday", { time });
  const day = new Intl.DateTimeFormat(locale, { day: "numeric", month: "short", ...(date.getFullYear() !== now.getFullYear() ? { year: "numeric" } : {}) }).format(date);
  return translate("backup.on", { date: day, time });
}

export function backupProblemText(problem: Problem): string {
  switch (problem.problem) {
    case "not_database":
      return translate("backup.notDatabase");
    case "not_ours":
      return translate("backup.notOurs");
    case "newer":
      return translate("backup.newer", { schema: "schema" in problem ? (problem.schema ?? "") : "" });
    case "damaged":
      return translate("backup.damaged", { detail: "detail" in problem ? (problem.detail ?? "") : "" });
    default:
      return translate("backup.unreadable", { detail: "detail" in problem ? (problem.detail ?? "") : "" });
  }
}

// Megabytes with one decimal, in the interface language.
function megabytes(bytes: number, locale: string = currentLanguage()): string {
  return new Intl.NumberFormat(locale, { style: "unit", unit: "megabyte", maximumFractionDigits: 1, minimumFractionDigits: 1 }).format(bytes / 1_000_000);
}

export function RestoreBackupDialog({
  count,
  onRestored,
  onClose,
}: {
  // The library's bookmarks now; absent while the library is closed.
  count?: number;
  onRestored: () => Promise<void> | void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const [entries, setEntries] = useState<Entry[] | null>(null);
  const [chosen, setChosen] = useState<number>(-1);
  const [step, setStep] = useState<Step>({ step: "list" });
  const [error, setError] = useState<string | null>(null);
  const [archive, setArchive] = useState(false);
  const keep = useRef<HTMLButtonElement>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  useEffect(() => {
    (commands.listBackups() as Promise<BackupCopy[]>).then(
      (copies) => {
        if (!live.current) return;
        const list = (Array.isArray(copies) ? copies : []).map((copy) => ({ copy, picked: false }));
        setEntries(list);
        setChosen(list.findIndex((entry) => entry.copy.bookmarks !== null));
      },
      (failure: unknown) => {
        if (!live.current) return;
        setEntries([]);
        setError(errorText(failure));
      },
    );
  }, []);

  const selected = entries && chosen >= 0 ? entries[chosen] : undefined;
  // The confirmation gives the focus to "Keep" first.
  useEffect(() => {
    if (step.step === "confirm") keep.current?.focus();
  }, [step.step]);

  const pick = async () => {
    setError(null);
    try {
      const answer = (await commands.pickBackup()) as { outcome: string; copy?: BackupCopy; file_name?: string; problem?: Problem };
      if (!live.current) return;
      if (answer.outcome === "ready" && answer.copy) {
        setEntries((before) => [{ copy: answer.copy!, picked: true }, ...(before ?? []).filter((entry) => !entry.picked)]);
        setChosen(0);
        setStep({ step: "list" });
      } else if (answer.outcome === "rejected") {
        setStep({ step: "rejected", fileName: answer.file_name ?? "", problem: answer.problem ?? { problem: "unreadable" } });
      }
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    }
  };

  const restore = async () => {
    if (!selected) return;
    const when = copyDateWords(selected.copy.created_at, true);
    setStep({ step: "running" });
    setError(null);
    try {
      const source = selected.picked ? { from: "picked" } : { from: "listed", file_name: selected.copy.file_name };
      const answer = (await commands.restoreBackup(source)) as { outcome: string; bookmarks?: number; previous?: string; problem?: Problem; detail?: string };
      if (!live.current) return;
      if (answer.outcome === "restored") {
        setStep({ step: "done", bookmarks: answer.bookmarks ?? 0, previous: answer.previous ?? "", when });
        await onRestored();
      } else if (answer.outcome === "rejected") {
        setStep({ step: "rejected", fileName: selected.copy.file_name, problem: answer.problem ?? { problem: "unreadable" } });
      } else {
        setStep({ step: "confirm" });
        setError(answer.outcome === "backup_failed" ? t("backup.backupFailed", { detail: answer.detail ?? "" }) : t("backup.failed", { reason: answer.detail ?? answer.outcome }));
      }
    } catch (failure) {
      if (!live.current) return;
      setStep({ step: "confirm" });
      setError(t("backup.failed", { reason: errorText(failure) }));
    }
  };

  let body: React.ReactNode;
  let footer: React.ReactNode;
  switch (step.step) {
    case "list":
      body = (
        <>
          <p className="nt-confirm-text">{t("backup.lead")}</p>
          {entries === null ? (
            <p className="nt-field-hint" aria-busy="true">
              {t("backup.loading")}
            </p>
          ) : entries.length === 0 ? (
            <p className="nt-field-hint">{t("backup.empty")}</p>
          ) : (
            <div className="nt-backup-list" role="radiogroup" aria-label={t("backup.title")}>
              {entries.map((entry, index) => {
                const readable = entry.copy.bookmarks !== null;
                return (
                  <label key={`${entry.picked ? "p" : "l"}:${entry.copy.file_name}`} className={`nt-backup-row${index === chosen ? " nt-backup-row-on" : ""}`} data-disabled={readable ? undefined : ""}>
                    <input type="radio" name="nt-backup" checked={index === chosen} disabled={!readable} onChange={() => setChosen(index)} />
                    <span className="nt-backup-when">{copyDateWords(entry.copy.created_at)}</span>
                    <span className="nt-backup-kind">{entry.picked ? entry.copy.file_name : t(`backup.kind.${["automatic", "before_update", "before_restore"].includes(entry.copy.kind) ? entry.copy.kind : "other"}`)}</span>
                    <span className="nt-backup-size">{megabytes(entry.copy.bytes)}</span>
                    <span className="nt-backup-count">{readable ? t("backup.bookmarks", { count: entry.copy.bookmarks ?? 0 }) : t("backup.unreadableShort")}</span>
                  </label>
                );
              })}
            </div>
          )}
          <ErrorLine text={error} />
        </>
      );
      footer = (
        <>
          <Button look="secondary" onClick={() => void pick()}>
            {t("backup.choose")}
          </Button>
          {desktopSet ? (
            <Button look="secondary" onClick={() => setArchive(true)}>
              {t("archive.open")}
            </Button>
          ) : null}
          <span style={{ flex: 1 }} />
          <Button look="primary" disabled={!selected} onClick={() => setStep({ step: "confirm" })}>
            {t("backup.run")}
          </Button>
        </>
      );
      break;
    case "confirm":
    case "running":
      body = (
        <>
          <h3 className="nt-confirm-title">{t("backup.confirmTitle")}</h3>
          <p className="nt-confirm-text">
            {count === undefined
              ? t("backup.confirmClosed")
              : t("backup.confirmText", { count, copy: selected?.copy.bookmarks ?? 0, when: selected ? copyDateWords(selected.copy.created_at, true) : "", undo: ctrlKeyText("Z") })}
          </p>
          <ErrorLine text={error} />
        </>
      );
      footer = (
        <>
          <Button ref={keep} look="secondary" disabled={step.step === "running"} onClick={() => setStep({ step: "list" })}>
            {t("common.keep")}
          </Button>
          <Button look="primary" disabled={step.step === "running"} onClick={() => void restore()}>
            {step.step === "running" ? t("backup.running") : t("backup.confirm")}
          </Button>
        </>
      );
      break;
    case "rejected":
      body = (
        <>
          <p className="nt-backup-file">{step.fileName}</p>
          <p className="nt-confirm-text">{t("backup.checkedBad")}</p>
          <p role="alert" className="nt-error-line">
            {backupProblemText(step.problem)}
          </p>
        </>
      );
      footer = (
        <>
          <Button look="secondary" onClick={onClose}>
            {t("common.close")}
          </Button>
          <Button look="primary" onClick={() => void pick()}>
            {t("backup.another")}
          </Button>
        </>
      );
      break;
    case "done":
      body = (
        <div className="nt-backup-done">
          <Check size={28} aria-hidden />
          <p className="nt-confirm-text">{t("backup.summary", { count: step.bookmarks, when: step.when })}</p>
          {count !== undefined ? <p className="nt-field-hint">{t("backup.journalCleared")}</p> : null}
          <PreviousLibraryLine name={step.previous} />
        </div>
      );
      footer = (
        <Button look="primary" onClick={onClose}>
          {t("import.done")}
        </Button>
      );
      break;
  }
  if (archive) return <RestoreArchiveDialog {...(count === undefined ? {} : { count })} onRestored={onRestored} onBack={() => setArchive(false)} onClose={onClose} />;
  return (
    <Dialog title={t("backup.title")} width={520} locked={step.step === "running"} onClose={onClose}>
      <DialogBody>{body}</DialogBody>
      <DialogFooter>{footer}</DialogFooter>
    </Dialog>
  );
}

/** The done step's line naming where the replaced library was kept, with a button that shows
 *  it in the file manager where there is one. Shared by both restore dialogs. */
export function PreviousLibraryLine({ name }: { name: string | null | undefined }) {
  const { t } = useTranslation();
  const [revealError, setRevealError] = useState<string | null>(null);
  if (!name) return null;
  return (
    <>
      <p className="nt-backup-previous">
        {t("backup.previous", { name })}{" "}
        {platform.capabilities.file_manager && desktopSet ? (
          <Button small look="ghost" onClick={() => desktopSet!.revealBackup(name).catch((failure: unknown) => setRevealError(errorText(failure)))}>
            {t("export.show")}
          </Button>
        ) : null}
      </p>
      <ErrorLine text={revealError} />
    </>
  );
}
