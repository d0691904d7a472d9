// Closing the window leaves the application running beside the browser; this dialog says so
// and lets the person quit it or keep it running hidden.

import { useTranslation } from "react-i18next";
import { desktopSet } from "../api/api";
import { ctrlKeyText } from "../shared/view";
import { Dialog, DialogBody, DialogFooter } from "../ui/dialog";
import { Button, ErrorLine, useActionRunner } from "../ui/primitives";

export function BackgroundDialog({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const { busy, error, run } = useActionRunner();
  // Both go through the desktop's own commands; a build without them has neither button's effect.
  const quit = () => void run(async () => desktopSet?.quitApp());
  const hide = () =>
    void run(async () => {
      await desktopSet?.hideToBackground();
      onClose();
    });
  return (
    <Dialog title={t("background.title")} width={440} locked={busy} onClose={onClose}>
      <DialogBody>
        <p className="nt-confirm-text">{t("background.text")}</p>
        <p className="nt-field-hint">{t("background.hint", { shortcut: ctrlKeyText("Q") })}</p>
        <ErrorLine text={error} />
      </DialogBody>
      <DialogFooter>
        <Button look="secondary" disabled={busy} onClick={quit}>
          {t("background.quit")}
        </Button>
        <Button look="primary" disabled={busy} onClick={hide}>
          {t("background.hide")}
        </Button>
      </DialogFooter>
    </Dialog>
  );
}
