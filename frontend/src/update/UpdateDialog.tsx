// The update dialog (surface `update`): what is new, the download with its progress, the
// install, and what went wrong. The update state comes from the window; this only reads it.

import { ExternalLink, Loader2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Dialog, DialogBody, DialogFooter } from "../ui/dialog";
import { Button, HelpLink } from "../ui/primitives";
import { downloadPercent, notesAddress } from "../shared/view";
import { clipForShow } from "../maintenance/plainText";
import { DOWNLOAD_PAGE, dialogTitle, problemText, sizeLine, type FullUpdateStatus } from "./update";
import "./update.css";

export interface UpdateDialogProps {
  status: FullUpdateStatus;
  current: string;
  linux: boolean;
  onClose: () => void;
  install: () => void;
  cancel: () => void;
  open: (url: string) => void;
  onFailure: (text: string) => void;
}

const NOTE_LINES = 200;

export function UpdateDialog({ status, current, linux, onClose, install, cancel, open, onFailure }: UpdateDialogProps) {
  const { t } = useTranslation();
  // The notes of the moment the dialog opened.
  const [notes] = useState(() => (Array.isArray(status.notes) ? status.notes : []).slice(0, NOTE_LINES).map((line) => clipForShow(String(line), 2000)));
  const body = useRef<HTMLDivElement>(null);
  const state = status.state;
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    if (!body.current?.contains(document.activeElement)) body.current?.focus();
  }, [state]);
  const version = status.version ?? "";
  const percent = downloadPercent(status);
  let content;
  let footer;
  if (state === "downloading") {
    content = (
      <>
        <div className="nt-progress nt-update-bar" role="progressbar" aria-label={t("update.downloadingTitle", { version })} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
          <span style={{ width: `${percent ?? 0}%` }} />
        </div>
        <p className="nt-update-size">
          <span>{sizeLine(status)}</span>
          {percent !== undefined ? <span data-percent="">{`${percent}%`}</span> : null}
        </p>
        <p className="nt-update-hint">{t("update.hideHint")}</p>
      </>
    );
    footer = (
      <>
        <Button look="secondary" onClick={cancel}>
          {t("update.cancel")}
        </Button>
        <Button look="primary" onClick={onClose}>
          {t("update.hide")}
        </Button>
      </>
    );
  } else if (state === "installing") {
    content = (
      <div className="nt-update-installing">
        <Loader2 size={20} aria-hidden className="nt-update-spin" />
        {linux ? (
          <p>
            {t("update.passwordAsked")} {t("update.installingKeep", { current })}
          </p>
        ) : (
          <p>{t("update.closing")}</p>
        )}
      </div>
    );
    footer = null;
  } else if (state === "failed") {
    content = (
      <>
        <p>{t("update.keepsWorking", { current })}</p>
        <div className="nt-update-warning" role="alert">
          {problemText(status.problem)}
          {status.problem === "install_failed" ? (
            <>
              {" "}
              <button type="button" className="nt-btn-link" onClick={() => open(DOWNLOAD_PAGE)}>
                {DOWNLOAD_PAGE.replace(/^https:\/\//, "").replace(/\/$/, "")}
              </button>
            </>
          ) : null}
        </div>
        <HelpLink topic="updatesFail" onFailure={onFailure} />
      </>
    );
    footer = (
      <>
        <Button look="secondary" onClick={onClose}>
          {t("common.close")}
        </Button>
        <Button look="primary" onClick={install}>
          {t("common.retry")}
        </Button>
      </>
    );
  } else {
    content = (
      <>
        <p>{t("update.current", { current })}</p>
        {notes.length > 0 ? (
          <>
            <h3 className="nt-update-new">{t("update.whatsNew", { version })}</h3>
            <ul className="nt-update-notes" lang="en" tabIndex={0}>
              {notes.map((line, index) => (
                <li key={index}>{line}</li>
              ))}
            </ul>
          </>
        ) : null}
        <button type="button" className="nt-btn-link nt-update-changelog" onClick={() => open(notesAddress(status))}>
          {t("update.fullChangelog")} <ExternalLink size={12} aria-hidden />
        </button>
        <p className="nt-update-hint">{linux ? t("update.linuxHint") : t("update.windowsHint")}</p>
      </>
    );
    footer = (
      <>
        <Button look="secondary" onClick={onClose}>
          {t("update.later")}
        </Button>
        <Button look="primary" onClick={install}>
          {t("update.update")}
        </Button>
      </>
    );
  }
  return (
    <Dialog title={dialogTitle(status)} width={460} onClose={onClose}>
      <DialogBody>
        <div ref={body} tabIndex={-1} className="nt-update-body" data-state={state}>
          {content}
        </div>
      </DialogBody>
      {footer ? <DialogFooter>{footer}</DialogFooter> : null}
    </Dialog>
  );
}
