// The update row of Settings' General group: the update known, or the last check and a way to
// check again.

import { Loader2 } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { desktopSet, platform } from "../api/api";
import { errorText } from "../api/errors";
import { SettingsRow } from "../settings/rows";
import { Button } from "../ui/primitives";
import { settingsUpdateRow, type FullUpdateStatus } from "./update";

export function UpdateSettingsRow({ status, openDialog, onFailure }: { status: FullUpdateStatus | null; openDialog: () => void; onFailure: (text: string) => void }) {
  const { t } = useTranslation();
  const [asking, setAsking] = useState(false);
  const row = settingsUpdateRow(asking && status?.state !== "checking" && !status?.version ? { state: "checking" } : status, platform.capabilities.updates === "self" && desktopSet !== undefined);
  if (!row.text && !row.button) return null;
  const check = async () => {
    setAsking(true);
    try {
      await desktopSet!.checkForUpdates();
    } catch (failure) {
      onFailure(errorText(failure));
    } finally {
      setAsking(false);
    }
  };
  return (
    <SettingsRow name="update" title={t("settings.updates")} description={row.text ?? undefined}>
      {row.button === "update" ? (
        <Button small look={row.primary ? "primary" : "secondary"} onClick={openDialog}>
          {t("settings.updateButton")}
        </Button>
      ) : row.button === "checking" ? (
        <Button small disabled>
          <Loader2 size={14} aria-hidden className="nt-update-spin" /> {t("settings.checkingShort")}
        </Button>
      ) : row.button ? (
        <Button small onClick={() => void check()}>
          {row.button === "retry" ? t("common.retry") : t("settings.checkUpdates")}
        </Button>
      ) : null}
    </SettingsRow>
  );
}
