// The "Sync" row at the top of Settings' Sync and backups group, while the build has sync.

import { useTranslation } from "react-i18next";
import { SettingsRow } from "../settings/rows";
import { Button } from "../ui/primitives";
import { shortStatus, type SyncRecord } from "./syncTexts";
import "./sync.css";

export function SyncSettingsRow({ status, open }: { status: SyncRecord | null; open: () => void }) {
  const { t } = useTranslation();
  if (!status?.available) return null;
  const short = shortStatus(status);
  const description = short ? (
    <span className="nt-sync-short" data-tone={short.tone}>
      <span className={`nt-sync-tone nt-sync-tone-${short.tone}`} aria-hidden />
      {short.text}
    </span>
  ) : (
    t("sync.settingsOff")
  );
  return (
    <SettingsRow name="sync" title={t("sync.title")} description={description}>
      <Button small onClick={open}>
        {short ? t("sync.manage") : t("sync.setUp")}
      </Button>
    </SettingsRow>
  );
}
