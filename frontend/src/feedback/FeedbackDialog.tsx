// "Send feedback": a bug report, an idea or a question for the developer, with an optional
// e-mail for a reply and the technical report the native side prepares. The draft outlives
// the dialog, so closing and reopening it keeps what was typed.

import { Check } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../api/api";
import { errorText, toCommandError } from "../api/errors";
import { shownLanguage, translate } from "../i18n/i18n";
import { Dialog, DialogBody, DialogFooter } from "../ui/dialog";
import { Button, Segmented } from "../ui/primitives";
import "../settings/dialogs.css";
import { copiedText, EMPTY_DRAFT, emailLooksRight, feedbackErrorKey, MESSAGE_MAX, messageLength, messageSendable, type FeedbackDraft, type FeedbackKind } from "./feedbackRules";

export const REPORT_WAIT_MS = 3000;

// The privacy page has a page per language; English where there is none.
export function privacyAddress(language: string): string {
  return `https://noraltac.app/${language === "en" ? "" : `${language.toLowerCase()}/`}privacy/`;
}

// The draft for the life of the window.
let keptDraft: FeedbackDraft = { ...EMPTY_DRAFT };

export function feedbackFailureText(failure: unknown): string {
  const key = feedbackErrorKey(toCommandError(failure).detail);
  return key ? translate(key) : errorText(failure);
}

type Report = { state: "loading" } | { state: "ready"; text: string } | { state: "failed" };

export function FeedbackDialog({ onClose }: { onClose: () => void }) {
  const { t, i18n } = useTranslation();
  const [draft, setDraftState] = useState<FeedbackDraft>(keptDraft);
  const setDraft = (next: FeedbackDraft) => {
    keptDraft = next;
    setDraftState(next);
  };
  const [report, setReport] = useState<Report>({ state: "loading" });
  const reportWait = useRef<Promise<string | null> | null>(null);
  const [showReport, setShowReport] = useState(false);
  const [emailBad, setEmailBad] = useState(false);
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [copyState, setCopyState] = useState<"copied" | "failed" | null>(null);
  const message = useRef<HTMLTextAreaElement>(null);
  const email = useRef<HTMLInputElement>(null);
  const errorBox = useRef<HTMLDivElement>(null);
  const done = useRef<HTMLButtonElement>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const language = shownLanguage();
  useEffect(() => {
    let current = true;
    setReport({ state: "loading" });
    const asked = commands.feedbackReport(i18n.language ?? language).then(
      (text) => {
        const value = typeof text === "string" ? text : null;
        if (current) setReport(value === null ? { state: "failed" } : { state: "ready", text: value });
        return value;
      },
      () => {
        if (current) setReport({ state: "failed" });
        return null;
      },
    );
    reportWait.current = asked;
    return () => {
      current = false;
    };
  }, [i18n.language, language]);
  useEffect(() => {
    if (sent) done.current?.focus();
  }, [sent]);
  useEffect(() => {
    if (failure) errorBox.current?.scrollIntoView({ block: "nearest" });
  }, [failure]);

  const length = messageLength(draft.message);
  const tooLong = length > MESSAGE_MAX;
  const canSend = messageSendable(draft.message) && !sending;
  const kindLabel = (kind: FeedbackKind) => t(`feedback.${kind}`);

  const send = async () => {
    if (!canSend) return;
    const typedEmail = draft.email.trim();
    if (typedEmail !== "" && !emailLooksRight(typedEmail)) {
      setEmailBad(true);
      email.current?.focus();
      return;
    }
    setSending(true);
    setFailure(null);
    try {
      let attached: string | null = null;
      if (draft.attach) {
        if (report.state === "ready") attached = report.text;
        else if (report.state === "loading" && reportWait.current) {
          attached = await Promise.race([reportWait.current, new Promise<null>((resolve) => window.setTimeout(() => resolve(null), REPORT_WAIT_MS))]);
        }
      }
      await commands.sendFeedback({ kind: draft.kind, message: draft.message.trim(), email: typedEmail === "" ? null : typedEmail, report: attached, language: i18n.language ?? language });
      if (!live.current) return;
      keptDraft = { ...EMPTY_DRAFT };
      setDraftState(keptDraft);
      setSent(true);
    } catch (failed) {
      if (!live.current) return;
      if (toCommandError(failed).detail === "invalid_email") {
        setEmailBad(true);
        email.current?.focus();
      } else setFailure(feedbackFailureText(failed));
    } finally {
      if (live.current) setSending(false);
    }
  };
  const copy = () => {
    const text = copiedText(kindLabel(draft.kind), draft, report.state === "ready" ? report.text : null);
    navigator.clipboard.writeText(text).then(
      () => live.current && setCopyState("copied"),
      () => live.current && setCopyState("failed"),
    );
    window.setTimeout(() => live.current && setCopyState(null), 2000);
  };

  if (sent) {
    return (
      <Dialog title={t("feedback.title")} width={480} onClose={onClose}>
        <DialogBody>
          <div className="nt-backup-done">
            <Check size={28} aria-hidden />
            <h3 className="nt-confirm-title">{t("feedback.sentTitle")}</h3>
            <p className="nt-confirm-text">{t("feedback.sentBody")}</p>
          </div>
        </DialogBody>
        <DialogFooter>
          <Button ref={done} look="primary" onClick={onClose}>
            {t("feedback.done")}
          </Button>
        </DialogFooter>
      </Dialog>
    );
  }
  return (
    <Dialog title={t("feedback.title")} width={480} locked={sending} onClose={onClose}>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void send();
        }}
      >
        <DialogBody>
          <p className="nt-confirm-text">{t("feedback.lead")}</p>
          <div className="nt-field">
            <span className="nt-field-label">{t("feedback.kind")}</span>
            <Segmented
              label={t("feedback.kind")}
              value={draft.kind}
              onChange={(kind) => setDraft({ ...draft, kind })}
              options={(["bug", "idea", "question"] as const).map((kind) => ({ value: kind, label: kindLabel(kind) }))}
            />
          </div>
          <div className="nt-field nt-feedback-message">
            <label htmlFor="nt-feedback-message">{t("feedback.message")}</label>
            <textarea
              id="nt-feedback-message"
              ref={message}
              autoFocus
              rows={6}
              placeholder={t("feedback.placeholder")}
              value={draft.message}
              aria-invalid={tooLong || undefined}
              onChange={(event) => setDraft({ ...draft, message: event.target.value })}
              onKeyDown={(event) => {
                if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
                  event.preventDefault();
                  void send();
                }
              }}
            />
            <span className={`nt-feedback-count${tooLong ? " nt-over" : ""}`}>{t("feedback.count", { count: length, max: MESSAGE_MAX })}</span>
            <span className="nt-visually-hidden" role="status">
              {tooLong ? t("errors.detail.message_too_long") : ""}
            </span>
          </div>
          <div className="nt-field">
            <label htmlFor="nt-feedback-email">{t("feedback.email")}</label>
            <input
              id="nt-feedback-email"
              ref={email}
              type="email"
              autoComplete="email"
              placeholder={t("feedback.emailPlaceholder")}
              value={draft.email}
              aria-invalid={emailBad || undefined}
              aria-describedby={emailBad ? "nt-feedback-email-bad" : undefined}
              onChange={(event) => {
                setEmailBad(false);
                setDraft({ ...draft, email: event.target.value });
              }}
            />
            {emailBad ? (
              <div id="nt-feedback-email-bad" role="alert" className="nt-error-line">
                {t("errors.detail.invalid_email")}
              </div>
            ) : null}
          </div>
          <div className="nt-feedback-report">
            <label className="nt-check">
              <input type="checkbox" checked={draft.attach && report.state !== "failed"} disabled={sending || report.state === "failed"} onChange={(event) => setDraft({ ...draft, attach: event.target.checked })} />
              {t("feedback.attach")}
            </label>
            {report.state !== "failed" ? (
              <button type="button" className="nt-btn-link" aria-expanded={showReport} onClick={() => setShowReport((value) => !value)}>
                {showReport ? t("feedback.hideReport") : t("feedback.showReport")}
              </button>
            ) : null}
          </div>
          {showReport && report.state === "ready" ? (
            <pre className="nt-feedback-report-text nt-selectable" aria-label={t("feedback.report")}>
              {report.text}
            </pre>
          ) : null}
          <p className="nt-field-hint">{report.state === "failed" ? t("feedback.reportFailed") : t("feedback.attachHint")}</p>
          <p className="nt-field-hint">
            {t("feedback.privacy")}{" "}
            <button type="button" className="nt-btn-link" onClick={() => void commands.openUrlExternal(privacyAddress(i18n.language ?? "en")).catch((failed: unknown) => setFailure(errorText(failed)))}>
              {t("feedback.privacyLink")}
            </button>
          </p>
          {failure ? (
            <div ref={errorBox} role="alert" className="nt-error-line">
              {failure}
            </div>
          ) : null}
        </DialogBody>
        <DialogFooter>
          {failure ? (
            <>
              <Button look="secondary" onClick={copy}>
                {copyState === "copied" ? t("feedback.copied") : copyState === "failed" ? t("feedback.copyFailed") : t("feedback.copy")}
              </Button>
              <Button look="primary" type="submit" disabled={!canSend}>
                {sending ? t("feedback.sending") : t("common.retry")}
              </Button>
            </>
          ) : (
            <>
              <Button look="secondary" disabled={sending} onClick={onClose}>
                {t("common.cancel")}
              </Button>
              <Button look="primary" type="submit" disabled={!canSend}>
                {sending ? t("feedback.sending") : t("feedback.send")}
              </Button>
            </>
          )}
        </DialogFooter>
      </form>
    </Dialog>
  );
}
