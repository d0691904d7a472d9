// The Sync and backups group: the automatic copies, saving and restoring a copy, the places
// copies go to, and the account.

import { useState } from "react";
import { useTranslation } from "react-i18next";
import { commands, desktopSet, platform } from "../api/api";
import { translate } from "../i18n/i18n";
import { BackupPlaces } from "../backups/BackupPlaces";
import { BucketForm } from "../backups/BucketForm";
import type { BackupPlace } from "../backups/placeText";
import { useAccount } from "../account/AccountDialogs";
import { Button } from "../ui/primitives";
import type { GroupProps } from "./SettingsPage";
import { SettingsRow } from "./rows";
import { settingsMegabytes, whenText } from "./settingsText";

export interface DataSummary {
  last_copy: string | null;
  copies: number;
  bytes: number;
  library_folder: string;
}

export function lastCopyText(summary: DataSummary | null, now: Date = new Date()): string {
  return whenText(summary?.last_copy, "settings.lastCopyToday", "settings.lastCopyOn", {}, now) ?? translate("settings.noCopies");
}

export function backupsSummary(summary: DataSummary | null): string {
  if (!summary) return "";
  return `${lastCopyText(summary)} · ${translate("settings.copies", { count: summary.copies })}`;
}

function AccountRow(props: GroupProps) {
  const { t } = useTranslation();
  const { busy } = props;
  const account = useAccount();
  if (account === null) return null;
  if (!account.email) {
    return (
      <SettingsRow name="account" title={t("account.title")} description={t("account.signedOut")}>
        <Button small onClick={() => props.open("signIn")}>
          {t("account.signIn")}
        </Button>
      </SettingsRow>
    );
  }
  return (
    <SettingsRow name="account" title={t("account.title")} description={<bdi>{t("deleteAccount.signedInAs", { email: account.email })}</bdi>}>
      <Button small disabled={busy.is("signOut")} onClick={() => void busy.run("signOut", () => commands.signOut())}>
        {t("account.signOut")}
      </Button>
      <Button small onClick={() => props.open("deleteAccount")}>
        {t("deleteAccount.open")}
      </Button>
    </SettingsRow>
  );
}

export function BackupsGroup(props: GroupProps & { summary: DataSummary | null; setSummary: (summary: DataSummary) => void }) {
  const { t } = useTranslation();
  const { busy, summary, notices } = props;
  const [bucketForm, setBucketForm] = useState<((list: BackupPlace[]) => void) | null>(null);
  const backupsLine = summary ? [t("settings.copies", { count: summary.copies }), settingsMegabytes(summary.bytes), t("settings.keeps")].join(" · ") : t("settings.keeps");
  return (
    <>
      {props.slots?.backups}
      <SettingsRow name="backups" title={t("settings.backups")} description={backupsLine}>
        {platform.capabilities.file_manager && desktopSet ? (
          <Button small disabled={busy.is("backups")} onClick={() => void busy.run("backups", () => desktopSet!.revealLibraryPlace("backups"))}>
            {t("settings.openFolder")}
          </Button>
        ) : null}
      </SettingsRow>
      <SettingsRow name="lastCopy" title={lastCopyText(summary)} description={t("settings.saveHint")}>
        <Button
          small
          disabled={busy.is("save")}
          onClick={() =>
            void busy.run("save", async () => {
              const outcome = (await commands.saveBackupCopy()) as { outcome?: string; file_name?: string; detail?: string } | null;
              if (outcome?.outcome === "saved") notices.setNotice({ text: t("settings.copySaved", { name: outcome.file_name ?? "" }) });
              else if (outcome?.outcome === "failed") notices.sayAlert(t("settings.copySaveFailed", { name: outcome.file_name ?? "", detail: outcome.detail ?? "" }));
            })
          }
        >
          {busy.is("save") ? t("settings.savingCopy") : t("settings.saveCopy")}
        </Button>
        <Button
          small
          disabled={busy.is("copy")}
          onClick={() =>
            void busy.run("copy", async () => {
              const next = (await commands.backUpNow()) as DataSummary;
              props.setSummary(next);
              notices.setNotice({ text: t("settings.copyDone") });
            })
          }
        >
          {busy.is("copy") ? t("settings.copying") : t("settings.backUpNow")}
        </Button>
      </SettingsRow>
      <SettingsRow name="restore" title={t("settings.restoreBackup")} description={t("settings.restoreHint")}>
        <Button small onClick={() => props.open("backup")}>
          {t("settings.restore")}
        </Button>
      </SettingsRow>
      {desktopSet ? <BackupPlaces onError={notices.sayAlert} addBucket={(saved) => setBucketForm(() => saved)} /> : null}
      <AccountRow {...props} />
      {bucketForm ? (
        <BucketForm
          onSaved={(list) => {
            bucketForm(list);
            setBucketForm(null);
          }}
          onClose={() => setBucketForm(null)}
        />
      ) : null}
    </>
  );
}
