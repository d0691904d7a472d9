// The new-collection dialog and the generic confirmation dialog.

import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Dialog, DialogBody, DialogFooter } from "../ui/dialog";
import { Button, ErrorLine, Field, useActionRunner } from "../ui/primitives";

export function NewCollectionDialog({
  initialName = "",
  title,
  onCreate,
  onClose,
}: {
  initialName?: string;
  title?: string;
  // Takes the trimmed name; a failure's text stays in the dialog.
  onCreate: (name: string) => Promise<unknown>;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const [name, setName] = useState(initialName);
  const { busy, error, run } = useActionRunner();
  const trimmed = name.trim();
  return (
    <Dialog title={title ?? t("collection.title")} width={400} locked={busy} onClose={onClose}>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          if (busy || trimmed === "") return;
          void run(() => onCreate(trimmed));
        }}
      >
        <DialogBody>
          <Field label={t("collection.name")}>
            {({ id, describedBy }) => (
              <input
                id={id}
                aria-describedby={describedBy}
                value={name}
                required
                autoFocus
                autoComplete="off"
                placeholder={t("collection.placeholder")}
                onChange={(event) => setName(event.target.value)}
              />
            )}
          </Field>
          <ErrorLine text={error} reserve />
        </DialogBody>
        <DialogFooter>
          <Button look="primary" type="submit" disabled={busy || trimmed === ""}>
            {t("collection.create")}
          </Button>
        </DialogFooter>
      </form>
    </Dialog>
  );
}

export function ConfirmDialog({
  title,
  text,
  more,
  confirmLabel,
  onConfirm,
  onClose,
}: {
  title: string;
  text: ReactNode;
  more?: ReactNode;
  confirmLabel: string;
  onConfirm: () => Promise<unknown>;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const { busy, error, run } = useActionRunner();
  return (
    <Dialog title={title} width={400} locked={busy} onClose={onClose}>
      <DialogBody>
        <p className="nt-confirm-text">{text}</p>
        {more ? <p className="nt-confirm-text">{more}</p> : null}
        <ErrorLine text={error} reserve />
      </DialogBody>
      <DialogFooter>
        <Button look="secondary" disabled={busy} onClick={onClose} autoFocus>
          {t("common.keep")}
        </Button>
        <Button look="on-danger" disabled={busy} onClick={() => void run(onConfirm)}>
          {confirmLabel}
        </Button>
      </DialogFooter>
    </Dialog>
  );
}
