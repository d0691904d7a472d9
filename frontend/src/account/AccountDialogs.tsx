// Signing in with an e-mailed one-time code, and deleting the account after a fresh code,
// with the answers that do not arrive.

import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands, listen } from "../api/api";
import { toCommandError } from "../api/errors";
import { currentLanguage } from "../i18n/i18n";
import { Dialog, DialogBody, DialogFooter, StepPanels } from "../ui/dialog";
import { Button, ErrorLine } from "../ui/primitives";
import "../settings/dialogs.css";
import { DeletionItem, DeletionSection } from "../ui/toast";
import { codeReady, countdownText, deletionErrorText, RESEND_SECONDS, signInErrorText, type AccountInfo } from "./accountRules";

// The signed-in e-mail and a pending deletion, kept current by `account-changed`.
export function useAccount(): AccountInfo | null {
  const [account, setAccount] = useState<AccountInfo | null>(null);
  useEffect(() => {
    let live = true;
    const ask = () =>
      (commands.getAccount() as Promise<AccountInfo>).then(
        (info) => live && setAccount(info),
        () => undefined,
      );
    void ask();
    const off = listen<AccountInfo>("account-changed", (info) => (info && typeof info === "object" ? live && setAccount(info) : void ask()));
    return () => {
      live = false;
      off();
    };
  }, []);
  return account;
}

// The deletion dialog once the account is known; signed out, there is nothing to delete. The
// account it opened for stays its subject while the deletion signs this computer out.
export function DeleteAccountSurface({ onClose }: { onClose: () => void }) {
  const account = useAccount();
  const [subject, setSubject] = useState<{ email: string; pending: boolean } | null>(null);
  useEffect(() => {
    if (subject || !account) return;
    const email = account.email ?? account.pending_deletion;
    if (email) setSubject({ email, pending: Boolean(account.pending_deletion) });
    else onClose();
  }, [account, subject, onClose]);
  if (!subject) return null;
  return <DeleteAccountDialog email={subject.email} pending={subject.pending} onClose={onClose} />;
}

// Seconds left until a new code may be asked for; restarted by each code sent.
export function useResendCountdown() {
  const [left, setLeft] = useState(0);
  const timer = useRef<number | undefined>(undefined);
  const start = useCallback(() => {
    window.clearInterval(timer.current);
    const until = Date.now() + RESEND_SECONDS * 1000;
    setLeft(RESEND_SECONDS - 1);
    timer.current = window.setInterval(() => {
      const seconds = Math.ceil((until - Date.now()) / 1000) - 1;
      setLeft(Math.max(0, seconds));
      if (seconds <= 0) window.clearInterval(timer.current);
    }, 1000);
  }, []);
  useEffect(() => () => window.clearInterval(timer.current), []);
  return { left, start };
}

function CodeField({ value, onChange, invalid, label, describedBy }: { value: string; onChange: (value: string) => void; invalid: boolean; label: string; describedBy?: string }) {
  return (
    <div className="nt-field">
      <label htmlFor="nt-code">{label}</label>
      <input
        id="nt-code"
        className="nt-code-field"
        inputMode="numeric"
        autoComplete="one-time-code"
        maxLength={7}
        value={value}
        aria-invalid={invalid || undefined}
        aria-describedby={describedBy}
        onChange={(event) => onChange(event.target.value)}
      />
    </div>
  );
}

function Resend({ left, busy, onResend }: { left: number; busy: boolean; onResend: () => void }) {
  const { t } = useTranslation();
  return left > 0 ? (
    <span className="nt-field-hint" data-resend="">
      {t("signIn.sendAgainIn", { time: countdownText(left) })}
    </span>
  ) : (
    <button type="button" className="nt-btn-link" disabled={busy} onClick={onResend}>
      {t("signIn.sendAgain")}
    </button>
  );
}

export function SignInDialog({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const [step, setStep] = useState<0 | 1>(0);
  const [email, setEmail] = useState("");
  const [sentTo, setSentTo] = useState("");
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const countdown = useResendCountdown();
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (failure) {
      if (live.current) setError(signInErrorText(failure));
    } finally {
      if (live.current) setBusy(false);
    }
  };
  const sendCode = (address: string) =>
    run(async () => {
      await commands.sendSignInCode(address);
      if (!live.current) return;
      setSentTo(address);
      setCode("");
      setStep(1);
      countdown.start();
    });
  const verify = () =>
    run(async () => {
      await commands.verifySignInCode(sentTo, code);
      if (live.current) onClose();
    });
  return (
    <Dialog title={step === 0 ? t("signIn.title") : t("signIn.codeTitle")} width={480} locked={busy} onClose={onClose}>
      <StepPanels
        step={step}
        steps={[
          <form
            key="email"
            onSubmit={(event) => {
              event.preventDefault();
              if (!busy && email.trim()) void sendCode(email.trim());
            }}
          >
            <DialogBody>
              <p className="nt-confirm-text">{t("signIn.lead")}</p>
              <div className="nt-field">
                <label htmlFor="nt-sign-in-email">{t("signIn.email")}</label>
                <input id="nt-sign-in-email" type="email" autoComplete="email" autoFocus value={email} onChange={(event) => setEmail(event.target.value)} />
              </div>
              <ErrorLine text={step === 0 ? error : null} />
            </DialogBody>
            <DialogFooter>
              <Button look="secondary" disabled={busy} onClick={onClose}>
                {t("common.cancel")}
              </Button>
              <Button look="primary" type="submit" disabled={busy || email.trim() === ""}>
                {t("signIn.sendCode")}
              </Button>
            </DialogFooter>
          </form>,
          <form
            key="code"
            onSubmit={(event) => {
              event.preventDefault();
              if (!busy && codeReady(code)) void verify();
            }}
          >
            <DialogBody>
              <p className="nt-confirm-text">
                {t("signIn.codeText", { email: sentTo })}
              </p>
              <CodeField label={t("signIn.code")} value={code} onChange={(value) => (setCode(value), setError(null))} invalid={step === 1 && error !== null} describedBy={error ? "nt-code-error" : undefined} />
              {step === 1 && error ? (
                <div id="nt-code-error" role="alert" className="nt-error-line">
                  {error}
                </div>
              ) : null}
              <div className="nt-code-links">
                <Resend left={countdown.left} busy={busy} onResend={() => void sendCode(sentTo)} />
                <button
                  type="button"
                  className="nt-btn-link"
                  disabled={busy}
                  onClick={() => {
                    setError(null);
                    setStep(0);
                  }}
                >
                  {t("signIn.otherEmail")}
                </button>
              </div>
            </DialogBody>
            <DialogFooter>
              <Button look="secondary" disabled={busy} onClick={() => (setError(null), setStep(0))}>
                {t("signIn.back")}
              </Button>
              <Button look="primary" type="submit" disabled={busy || !codeReady(code)}>
                {t("signIn.signIn")}
              </Button>
            </DialogFooter>
          </form>,
        ]}
      />
    </Dialog>
  );
}

type DeletionStep = "about" | "code" | "confirm" | "failed" | "unknown" | "signedOut" | "deleted" | "scheduled";

interface DeletionAnswer {
  status?: string;
  delete_at?: string | null;
}

function dateText(at: string | null | undefined): string {
  if (!at) return "";
  const date = new Date(at);
  return Number.isNaN(date.getTime()) ? at : new Intl.DateTimeFormat(currentLanguage(), { day: "numeric", month: "long", year: "numeric" }).format(date);
}

export function DeleteAccountDialog({ email, pending, onClose }: { email: string; pending: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const [step, setStep] = useState<DeletionStep>(pending ? "unknown" : "about");
  // Where the code step goes back to, and where Continue leads from it.
  const [codeFrom, setCodeFrom] = useState<"about" | "confirm">("about");
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [stillThere, setStillThere] = useState(false);
  const [scheduledAt, setScheduledAt] = useState<string | null>(null);
  const countdown = useResendCountdown();
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const run = async (action: () => Promise<void>, onFailure: (failure: unknown) => void | Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (failure) {
      if (live.current) await onFailure(failure);
    } finally {
      if (live.current) setBusy(false);
    }
  };
  const askCode = async (from: "about" | "confirm") => {
    await commands.sendAccountCode();
    if (!live.current) return;
    setCodeFrom(from);
    setCode("");
    setStep("code");
    countdown.start();
  };
  const failedWith = (failure: unknown, from: "about" | "confirm") => {
    const detail = toCommandError(failure).detail;
    if (detail === "deletion_unknown") return setStep("unknown");
    if (detail === "fresh_sign_in") return run(() => askCode(from), (again) => setError(deletionErrorText(again)));
    setError(deletionErrorText(failure));
  };
  // The answer of delete_account and check_account_deletion.
  const took = (answer: DeletionAnswer | null) => {
    setStillThere(false);
    switch (answer?.status) {
      case "deleted":
        return setStep("deleted");
      case "signed_out":
        return setStep("signedOut");
      case "scheduled":
        setScheduledAt(answer.delete_at ?? null);
        return setStep("scheduled");
      default:
        setStep("confirm");
        setStillThere(true);
    }
  };
  const deleteNow = () =>
    run(
      async () => took((await commands.deleteAccount("now")) as DeletionAnswer),
      (failure) => {
        const detail = toCommandError(failure).detail;
        if (detail === "fresh_sign_in") return run(() => askCode("confirm"), (again) => setError(deletionErrorText(again)));
        if (detail === "deletion_unknown") return setStep("unknown");
        setError(deletionErrorText(failure));
        setStep("failed");
      },
    );
  const checkAgain = () =>
    run(
      async () => took((await commands.checkAccountDeletion()) as DeletionAnswer),
      (failure) => {
        if (toCommandError(failure).detail === "deletion_unknown") setError(deletionErrorText(failure));
        else {
          setError(deletionErrorText(failure));
        }
      },
    );
  const keep = () =>
    run(
      async () => {
        await commands.keepAccount(null);
        if (live.current) onClose();
      },
      (failure) => setError(deletionErrorText(failure)),
    );

  let title = t("deleteAccount.title");
  let body: React.ReactNode;
  let footer: React.ReactNode;
  switch (step) {
    case "about":
      body = (
        <>
          <DeletionSection title={t("deleteAccount.deletedLabel")}>
            <DeletionItem goes title={t("deleteAccount.account")} hint={<bdi>{email}</bdi>} />
            <DeletionItem goes title={t("deleteAccount.sync")} hint={t("deleteAccount.syncHint")} />
          </DeletionSection>
          <DeletionSection title={t("deleteAccount.staysLabel")}>
            <DeletionItem goes={false} title={t("deleteAccount.library")} hint={t("deleteAccount.libraryHintComputer")} />
          </DeletionSection>
        </>
      );
      footer = (
        <>
          <Button look="secondary" disabled={busy} onClick={onClose}>
            {t("common.cancel")}
          </Button>
          <Button
            look="primary"
            autoFocus
            disabled={busy}
            onClick={() =>
              void run(
                async () => {
                  await commands.getAccountDeletion(null);
                  if (live.current) setStep("confirm");
                },
                (failure) => failedWith(failure, "about"),
              )
            }
          >
            {t("deleteAccount.continue")}
          </Button>
        </>
      );
      break;
    case "code":
      title = t("deleteAccount.codeTitle");
      body = (
        <>
          <p className="nt-confirm-text">{t("deleteAccount.codeTextContinue", { email })}</p>
          <CodeField label={t("signIn.code")} value={code} onChange={(value) => (setCode(value), setError(null))} invalid={error !== null} />
          <div className="nt-code-links">
            <Resend left={countdown.left} busy={busy} onResend={() => void run(() => askCode(codeFrom), (failure) => setError(deletionErrorText(failure)))} />
          </div>
        </>
      );
      footer = (
        <>
          <Button look="secondary" disabled={busy} onClick={() => (setError(null), setStep(codeFrom))}>
            {t("signIn.back")}
          </Button>
          <Button
            look="primary"
            disabled={busy || !codeReady(code)}
            onClick={() =>
              void run(
                async () => {
                  await commands.getAccountDeletion(code);
                  if (live.current) setStep("confirm");
                },
                (failure) => {
                  if (toCommandError(failure).detail === "deletion_unknown") setStep("unknown");
                  else setError(deletionErrorText(failure));
                },
              )
            }
          >
            {t("deleteAccount.continue")}
          </Button>
        </>
      );
      break;
    case "confirm":
      title = t("deleteAccount.whenTitle");
      body = (
        <>
          <p className="nt-confirm-text">{t("deleteAccount.confirmNow")}</p>
          {stillThere ? <p className="nt-field-hint">{t("deleteAccount.stillThere")}</p> : null}
        </>
      );
      footer = (
        <>
          <Button look="secondary" disabled={busy} onClick={() => (setError(null), setStep("about"))}>
            {t("signIn.back")}
          </Button>
          <Button look="on-danger" disabled={busy} onClick={() => void deleteNow()}>
            {t("deleteAccount.delete")}
          </Button>
        </>
      );
      break;
    case "failed":
      title = t("deleteAccount.notDeletedTitle");
      body = null;
      footer = (
        <>
          <Button look="secondary" onClick={onClose}>
            {t("common.cancel")}
          </Button>
          <Button look="primary" onClick={() => (setError(null), setStep("confirm"))}>
            {t("common.retry")}
          </Button>
        </>
      );
      break;
    case "unknown":
      title = t("deleteAccount.unknownTitle");
      body = <p className="nt-confirm-text">{t("deleteAccount.unknownText")}</p>;
      footer = (
        <>
          <Button look="secondary" disabled={busy} onClick={onClose}>
            {t("common.close")}
          </Button>
          <Button look="primary" disabled={busy} onClick={() => void checkAgain()}>
            {t("deleteAccount.checkAgain")}
          </Button>
        </>
      );
      break;
    case "scheduled":
      // The service keeps the account until a date: said as such, with the way back.
      title = t("deleteAccount.scheduledTitle");
      body = <p className="nt-confirm-text">{t("deleteAccount.endsOn", { date: dateText(scheduledAt) })}</p>;
      footer = (
        <>
          <Button look="secondary" disabled={busy} onClick={() => void keep()}>
            {t("deleteAccount.keep")}
          </Button>
          <Button look="primary" disabled={busy} onClick={onClose}>
            {t("common.done")}
          </Button>
        </>
      );
      break;
    case "deleted":
      title = t("deleteAccount.doneTitle");
      body = <p className="nt-confirm-text">{t("deleteAccount.doneTextComputer")}</p>;
      footer = (
        <Button look="primary" autoFocus onClick={onClose}>
          {t("common.done")}
        </Button>
      );
      break;
    case "signedOut":
      title = t("deleteAccount.signedOutTitle");
      body = <p className="nt-confirm-text">{t("deleteAccount.signedOutText")}</p>;
      footer = (
        <Button look="primary" autoFocus onClick={onClose}>
          {t("common.done")}
        </Button>
      );
      break;
  }
  return (
    <Dialog title={title} width={480} locked={busy} onClose={onClose}>
      <DialogBody>
        <div data-step={step}>{body}</div>
        <ErrorLine text={error} />
      </DialogBody>
      <DialogFooter>{footer}</DialogFooter>
    </Dialog>
  );
}
