// The restore-archive dialog: the archives of a bucket in the list, or of one typed in,
// newest first; restoring replaces the library after a confirmation, and the result names
// the safety copy of the library it replaced. The passphrase of a sealed archive is kept only
// while the confirmation shows it.

import { Check, Lock } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../api/api";
import { errorReason, errorText, toCommandError } from "../api/errors";
import { backupProblemText, copyDateWords, PreviousLibraryLine } from "../import/RestoreBackupDialog";
import { sizeText } from "../shared/view";
import { currentLanguage } from "../i18n/i18n";
import { Dialog, DialogBody, DialogFooter } from "../ui/dialog";
import { Button, ErrorLine, Field } from "../ui/primitives";
import { bucketComplete, bucketSettings, computerLabel, EMPTY_BUCKET, type ArchiveEntry, type BucketFields } from "./bucket";
import { BucketFieldset } from "./BucketForm";
import type { BackupPlace } from "./placeText";

type Step =
  | { step: "source" }
  | { step: "list" }
  | { step: "confirm" }
  | { step: "running" }
  | { step: "done"; bookmarks: number; previous: string; when: string; offline: boolean; feeds: boolean }
  | { step: "rejected"; text: string };

export function RestoreArchiveDialog({
  count,
  onRestored,
  onBack,
  onClose,
}: {
  count?: number;
  onRestored: () => Promise<void> | void;
  onBack: () => void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const [buckets, setBuckets] = useState<BackupPlace[] | null>(null);
  // A stored bucket's id, or "other" for one typed in.
  const [source, setSource] = useState<string>("other");
  const [fields, setFields] = useState<BucketFields>({ ...EMPTY_BUCKET });
  const [archives, setArchives] = useState<ArchiveEntry[]>([]);
  const [chosen, setChosen] = useState(0);
  const [finding, setFinding] = useState(false);
  const [step, setStep] = useState<Step>({ step: "source" });
  const [error, setError] = useState<string | null>(null);
  const [passphrase, setPassphrase] = useState("");
  const [wrongPassphrase, setWrongPassphrase] = useState(false);
  const passphraseRef = useRef<HTMLInputElement>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    (commands.getBackupFolders() as Promise<BackupPlace[]>).then(
      (list) => {
        if (!live.current) return;
        const kept = (Array.isArray(list) ? list : []).filter((place) => place.kind === "bucket");
        setBuckets(kept);
        if (kept.length > 0) setSource(kept[0]!.id);
      },
      () => live.current && setBuckets([]),
    );
    return () => {
      live.current = false;
    };
  }, []);
  // The passphrase never outlives the confirmation it was typed into.
  const forgetPassphrase = () => {
    setPassphrase("");
    setWrongPassphrase(false);
  };
  useEffect(() => {
    if (step.step === "confirm") passphraseRef.current?.focus();
  }, [step.step]);

  const bucketRef = () => (source === "other" ? { given: bucketSettings(fields), secret: fields.secret } : { saved: source });
  const archive = archives[chosen];
  const find = async () => {
    setFinding(true);
    setError(null);
    try {
      const list = (await commands.listArchives(bucketRef())) as ArchiveEntry[];
      if (!live.current) return;
      setArchives(Array.isArray(list) ? list : []);
      setChosen(0);
      setStep({ step: "list" });
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    } finally {
      if (live.current) setFinding(false);
    }
  };
  const restore = async () => {
    if (!archive) return;
    const when = copyDateWords(archive.created_at, true);
    setStep({ step: "running" });
    setError(null);
    setWrongPassphrase(false);
    try {
      const answer = (await commands.restoreArchive(bucketRef(), archive.key, archive.sealed ? passphrase : null)) as {
        outcome: string;
        bookmarks?: number;
        previous?: string;
        offline_left_out?: boolean;
        feeds_left_out?: boolean;
        problem?: { problem: string; detail?: string };
        detail?: string;
      };
      if (!live.current) return;
      forgetPassphrase();
      if (answer.outcome === "restored") {
        setStep({ step: "done", bookmarks: answer.bookmarks ?? 0, previous: answer.previous ?? "", when, offline: Boolean(answer.offline_left_out), feeds: Boolean(answer.feeds_left_out) });
        await onRestored();
      } else if (answer.outcome === "rejected") {
        setStep({ step: "rejected", text: backupProblemText(answer.problem ?? { problem: "unreadable" }) });
      } else {
        setStep({ step: "confirm" });
        setError(answer.outcome === "backup_failed" ? t("backup.backupFailed", { detail: answer.detail ?? "" }) : t("backup.failed", { reason: answer.detail ?? answer.outcome }));
      }
    } catch (failure) {
      if (!live.current) return;
      setStep({ step: "confirm" });
      forgetPassphrase();
      if (toCommandError(failure).detail === "wrong_passphrase") {
        setWrongPassphrase(true);
        passphraseRef.current?.focus();
      } else setError(t("backup.failed", { reason: errorReason(failure) }));
    }
  };
  const close = () => {
    forgetPassphrase();
    if (step.step === "confirm") setStep({ step: "list" });
    else onClose();
  };
  const back = () => {
    forgetPassphrase();
    onBack();
  };

  const when = archive ? copyDateWords(archive.created_at, true) : "";
  const otherComplete = bucketComplete(fields);
  let body: React.ReactNode;
  let footer: React.ReactNode;
  switch (step.step) {
    case "source":
      body = (
        <>
          {buckets === null ? null : buckets.length > 0 ? <p className="nt-confirm-text">{t("archive.sourceLead")}</p> : <p className="nt-confirm-text">{t("archive.givenLead")}</p>}
          {buckets && buckets.length > 0 ? (
            <div className="nt-backup-list" role="radiogroup" aria-label={t("archive.sourceLead")}>
              {buckets.map((bucket) => (
                <label key={bucket.id} className={`nt-backup-row${source === bucket.id ? " nt-backup-row-on" : ""}`}>
                  <input type="radio" name="nt-archive-source" checked={source === bucket.id} onChange={() => setSource(bucket.id)} />
                  <bdi className="nt-backup-kind">{bucket.path}</bdi>
                  <span className="nt-backup-count">{bucket.last_copy_at ? t("backupPlaces.bucket.last", { when: copyDateWords(bucket.last_copy_at, true) }) : t("backupPlaces.bucket.none")}</span>
                </label>
              ))}
              <label className={`nt-backup-row${source === "other" ? " nt-backup-row-on" : ""}`}>
                <input type="radio" name="nt-archive-source" checked={source === "other"} onChange={() => setSource("other")} />
                <span className="nt-backup-kind">{t("archive.other")}</span>
                <span className="nt-backup-count">{t("archive.otherHint")}</span>
              </label>
            </div>
          ) : null}
          {source === "other" && buckets !== null ? <BucketFieldset fields={fields} onChange={(next) => (setFields(next), setError(null))} disabled={finding} focusFirst={buckets.length === 0} /> : null}
          <ErrorLine text={error} />
        </>
      );
      footer = (
        <>
          <Button look="secondary" disabled={finding} onClick={back}>
            {t("archive.back")}
          </Button>
          <Button look="primary" disabled={buckets === null || finding || (source === "other" && !otherComplete)} onClick={() => void find()}>
            {finding ? t("archive.finding") : t("archive.find")}
          </Button>
        </>
      );
      break;
    case "list":
      body = (
        <>
          <p className="nt-confirm-text">{t("archive.listLead")}</p>
          {archives.length === 0 ? (
            <p className="nt-field-hint">{t("archive.empty")}</p>
          ) : (
            <div className="nt-backup-list" role="radiogroup" aria-label={t("archive.list")}>
              {archives.map((entry, index) => (
                <label key={entry.key} className={`nt-backup-row${index === chosen ? " nt-backup-row-on" : ""}`}>
                  <input type="radio" name="nt-archive" checked={index === chosen} onChange={() => setChosen(index)} />
                  <span className="nt-backup-when">{copyDateWords(entry.created_at)}</span>
                  <bdi className="nt-backup-kind">{computerLabel(entry, archives)}</bdi>
                  <span className="nt-backup-size">{sizeText(entry.size, currentLanguage())}</span>
                  <span className="nt-backup-count">
                    {entry.sealed ? (
                      <>
                        <Lock size={12} aria-hidden /> {t("archive.sealed")}
                      </>
                    ) : null}
                  </span>
                </label>
              ))}
            </div>
          )}
          <ErrorLine text={error} />
        </>
      );
      footer = (
        <>
          <Button look="secondary" onClick={() => (setStep({ step: "source" }), setError(null))}>
            {t("archive.back")}
          </Button>
          <Button look="primary" disabled={!archive} onClick={() => (setStep({ step: "confirm" }), setError(null))}>
            {t("archive.run")}
          </Button>
        </>
      );
      break;
    case "confirm":
    case "running":
      body = (
        <>
          <h3 className="nt-confirm-title">{t("archive.confirmTitle", { when })}</h3>
          <p className="nt-confirm-text">{count === undefined ? t("archive.confirmClosed") : t("archive.confirmText", { count, when })}</p>
          {archive ? (
            <p className="nt-field-hint nt-archive-chosen">
              <bdi>{computerLabel(archive, archives)}</bdi>
              <span>· {sizeText(archive.size, currentLanguage())}</span>
            </p>
          ) : null}
          {archive?.sealed ? (
            <Field label={t("archive.passphrase")} hint={t("archive.passphraseHint")} error={wrongPassphrase ? t("errors.detail.wrong_passphrase") : null}>
              {({ id, describedBy }) => (
                <input
                  ref={passphraseRef}
                  id={id}
                  type="password"
                  autoComplete="off"
                  spellCheck={false}
                  aria-describedby={describedBy}
                  aria-invalid={wrongPassphrase || undefined}
                  value={passphrase}
                  disabled={step.step === "running"}
                  onChange={(event) => {
                    setPassphrase(event.target.value);
                    setWrongPassphrase(false);
                  }}
                />
              )}
            </Field>
          ) : null}
          <ErrorLine text={error} />
        </>
      );
      footer = (
        <>
          <Button look="secondary" disabled={step.step === "running"} onClick={() => (forgetPassphrase(), setStep({ step: "list" }))}>
            {t("common.keep")}
          </Button>
          <Button look="primary" disabled={step.step === "running" || (archive?.sealed === true && passphrase === "")} onClick={() => void restore()}>
            {step.step === "running" ? t("backup.running") : t("backup.confirm")}
          </Button>
        </>
      );
      break;
    case "rejected":
      body = (
        <p role="alert" className="nt-error-line">
          {step.text}
        </p>
      );
      footer = (
        <Button look="primary" onClick={() => setStep({ step: "list" })}>
          {t("archive.back")}
        </Button>
      );
      break;
    case "done":
      body = (
        <div className="nt-backup-done">
          <Check size={28} aria-hidden />
          <p className="nt-confirm-text">{t("archive.summary", { count: step.bookmarks, when: step.when })}</p>
          {count !== undefined ? <p className="nt-field-hint">{t("backup.journalCleared")}</p> : null}
          {step.offline ? <p className="nt-field-hint">{t("archive.offlineLeftOut")}</p> : null}
          {step.feeds ? <p className="nt-field-hint">{t("archive.feedsLeftOut")}</p> : null}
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
  return (
    <Dialog title={t("archive.title")} width={520} locked={step.step === "running" || finding} onClose={close}>
      <DialogBody>{body}</DialogBody>
      <DialogFooter>{footer}</DialogFooter>
    </Dialog>
  );
}
