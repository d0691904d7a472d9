// The form that adds an S3-compatible storage bucket as a backup destination, with optional
// encryption of its archives by a passphrase. The bucket fields are shared with the
// restore-archive dialog's "other storage".

import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { desktop } from "../api/api";
import { errorText, toCommandError } from "../api/errors";
import { Dialog, DialogBody, DialogFooter } from "../ui/dialog";
import { Button, ErrorLine, Field, Switch } from "../ui/primitives";
import { bucketComplete, bucketFingerprint, bucketSettings, EMPTY_BUCKET, isPlainHttp, passphraseCheck, PASSPHRASE_MIN, type BucketFields } from "./bucket";
import type { BackupPlace } from "./placeText";

// No field autocompletes, capitalises or spell-checks.
const PLAIN = { autoComplete: "off", autoCapitalize: "off", autoCorrect: "off", spellCheck: false } as const;

export function BucketFieldset({ fields, onChange, disabled, focusFirst = true }: { fields: BucketFields; onChange: (next: BucketFields) => void; disabled?: boolean; focusFirst?: boolean }) {
  const { t } = useTranslation();
  const set = <K extends keyof BucketFields>(key: K, value: BucketFields[K]) => onChange({ ...fields, [key]: value });
  const http = isPlainHttp(fields.endpoint);
  return (
    <fieldset className="nt-bucket-fields" disabled={disabled}>
      <Field label={t("bucket.endpoint")}>
        {({ id }) => <input id={id} type="url" inputMode="url" autoFocus={focusFirst} placeholder={t("bucket.endpointHint")} value={fields.endpoint} onChange={(event) => set("endpoint", event.target.value)} {...PLAIN} />}
      </Field>
      {http ? (
        <div className="nt-bucket-http">
          <p className="nt-field-hint nt-warning">{t("bucket.httpWarning")}</p>
          <label className="nt-check">
            <input type="checkbox" checked={fields.plainHttpOk} onChange={(event) => set("plainHttpOk", event.target.checked)} />
            {t("bucket.httpOk")}
          </label>
        </div>
      ) : null}
      <div className="nt-field-pair">
        <Field label={t("bucket.region")}>{({ id }) => <input id={id} value={fields.region} onChange={(event) => set("region", event.target.value)} {...PLAIN} />}</Field>
        <Field label={t("bucket.bucket")}>{({ id }) => <input id={id} value={fields.bucket} onChange={(event) => set("bucket", event.target.value)} {...PLAIN} />}</Field>
      </div>
      <div className="nt-field-pair">
        <Field label={t("bucket.prefix")}>{({ id }) => <input id={id} value={fields.prefix} onChange={(event) => set("prefix", event.target.value)} {...PLAIN} />}</Field>
        <div className="nt-field nt-field-switch">
          <span>{t("bucket.pathStyle")}</span>
          <Switch label={t("bucket.pathStyle")} checked={fields.pathStyle} onChange={(next) => set("pathStyle", next)} disabled={disabled} />
        </div>
      </div>
      <Field label={t("bucket.keyId")}>{({ id }) => <input id={id} value={fields.keyId} onChange={(event) => set("keyId", event.target.value)} {...PLAIN} />}</Field>
      <Field label={t("bucket.secret")}>{({ id }) => <input id={id} type="password" value={fields.secret} onChange={(event) => set("secret", event.target.value)} {...PLAIN} autoComplete="new-password" />}</Field>
    </fieldset>
  );
}

export function BucketForm({ onSaved, onClose }: { onSaved: (list: BackupPlace[]) => void; onClose: () => void }) {
  const { t } = useTranslation();
  const [fields, setFields] = useState<BucketFields>({ ...EMPTY_BUCKET });
  const [tested, setTested] = useState<{ fingerprint: string; keyExists: boolean } | null>(null);
  const [testing, setTesting] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [encrypt, setEncrypt] = useState(true);
  const [first, setFirst] = useState("");
  const [second, setSecond] = useState("");
  const [wrongPassphrase, setWrongPassphrase] = useState(false);
  const passphraseField = useRef<HTMLInputElement>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const fingerprint = bucketFingerprint(fields);
  const isTested = tested !== null && tested.fingerprint === fingerprint;
  const keyExists = isTested && tested.keyExists;
  const rule = passphraseCheck(encrypt, keyExists, first, second);
  const complete = bucketComplete(fields);
  const change = (next: BucketFields) => {
    setFields(next);
    setError(null);
  };
  const test = async () => {
    setTesting(true);
    setError(null);
    const print = fingerprint;
    try {
      const answer = (await desktop().testBackupBucket(bucketSettings(fields), fields.secret)) as { key_exists?: boolean } | null;
      if (live.current) setTested({ fingerprint: print, keyExists: Boolean(answer?.key_exists) });
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    } finally {
      if (live.current) setTesting(false);
    }
  };
  const save = async () => {
    setSaving(true);
    setError(null);
    setWrongPassphrase(false);
    try {
      const list = (await desktop().addBackupBucket(bucketSettings(fields), fields.secret, encrypt ? first : null)) as BackupPlace[];
      if (!live.current) return;
      onSaved(Array.isArray(list) ? list : []);
    } catch (failure) {
      if (!live.current) return;
      const detail = toCommandError(failure).detail;
      if (detail === "wrong_passphrase") {
        setWrongPassphrase(true);
        passphraseField.current?.focus();
      } else setError(detail === "backup_folder_taken" ? t("bucket.taken") : errorText(failure));
    } finally {
      if (live.current) setSaving(false);
    }
  };
  const busy = testing || saving;
  return (
    <Dialog title={t("bucket.title")} width={480} locked={saving} onClose={onClose}>
      <div className="nt-bucket-frame">
        <DialogBody>
          <p className="nt-confirm-text">{t("bucket.lead")}</p>
          <BucketFieldset fields={fields} onChange={change} disabled={saving} />
          <div className="nt-bucket-test">
            <Button small disabled={!complete || busy} onClick={() => void test()}>
              {testing ? t("bucket.testing") : t("bucket.test")}
            </Button>
            <span className={`nt-field-hint${isTested ? " nt-good" : ""}`} role="status">
              {isTested ? t("bucket.tested") : t("bucket.testFirst")}
            </span>
          </div>
          <div className="nt-field nt-field-switch">
            <span>
              {t("bucket.encrypt")}
              <span className="nt-field-hint">{t("bucket.encryptHint")}</span>
            </span>
            <Switch label={t("bucket.encrypt")} checked={encrypt} onChange={setEncrypt} disabled={saving} />
          </div>
          {encrypt ? (
            <>
              {keyExists ? <p className="nt-field-hint">{t("bucket.existingKey")}</p> : null}
              <Field label={t("bucket.passphrase")} error={wrongPassphrase ? t("errors.detail.wrong_passphrase") : !keyExists && rule.short ? t("bucket.passphraseShort", { min: PASSPHRASE_MIN }) : null}>
                {({ id, describedBy }) => (
                  <input
                    ref={passphraseField}
                    id={id}
                    type="password"
                    aria-describedby={describedBy}
                    aria-invalid={wrongPassphrase || undefined}
                    value={first}
                    disabled={saving}
                    onChange={(event) => {
                      setFirst(event.target.value);
                      setWrongPassphrase(false);
                    }}
                    {...PLAIN}
                    autoComplete="new-password"
                  />
                )}
              </Field>
              {!keyExists ? (
                <>
                  <Field label={t("bucket.passphraseAgain")} error={rule.mismatch ? t("bucket.passphraseMismatch") : null}>
                    {({ id, describedBy }) => <input id={id} type="password" aria-describedby={describedBy} value={second} disabled={saving} onChange={(event) => setSecond(event.target.value)} {...PLAIN} autoComplete="new-password" />}
                  </Field>
                  <p className="nt-field-hint nt-warning">{t("bucket.lostWarning")}</p>
                </>
              ) : null}
            </>
          ) : (
            <p className="nt-field-hint nt-warning">{t("bucket.plainWarning")}</p>
          )}
          <ErrorLine text={error} />
        </DialogBody>
      </div>
      <DialogFooter>
        <Button look="secondary" disabled={saving} onClick={onClose}>
          {t("common.cancel")}
        </Button>
        <Button look="primary" disabled={!isTested || !rule.ready || busy} onClick={() => void save()}>
          {saving ? t("bucket.saving") : t("bucket.save")}
        </Button>
      </DialogFooter>
    </Dialog>
  );
}
