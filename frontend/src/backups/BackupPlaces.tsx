// The list of places the library is copied to automatically: folders and storage buckets,
// each with its last copy, an open button for reachable folders and a stop button.

import { FolderOpen, Lock, Plus, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands, desktopSet, listen, platform } from "../api/api";
import { errorText } from "../api/errors";
import { elementAnchor, useMenuState } from "../library/Menu";
import { Button, IconButton } from "../ui/primitives";
import { placeLine, type BackupPlace } from "./placeText";

export function BackupPlaces({ onError, addBucket }: { onError: (text: string) => void; addBucket: (saved: (list: BackupPlace[]) => void) => void }) {
  const { t } = useTranslation();
  const [places, setPlaces] = useState<BackupPlace[] | null>(null);
  const [busy, setBusy] = useState(false);
  const addButton = useRef<HTMLButtonElement>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    (commands.getBackupFolders() as Promise<BackupPlace[]>).then(
      (list) => live.current && setPlaces(Array.isArray(list) ? list : []),
      () => undefined,
    );
    const off = listen<BackupPlace[]>("backup-folder", (list) => Array.isArray(list) && setPlaces(list));
    return () => {
      live.current = false;
      off();
    };
  }, []);
  const run = async (action: () => Promise<unknown>) => {
    if (busy) return;
    setBusy(true);
    try {
      const answer = await action();
      if (live.current && Array.isArray(answer)) setPlaces(answer as BackupPlace[]);
    } catch (failure) {
      if (live.current) onError(errorText(failure));
    } finally {
      if (live.current) setBusy(false);
    }
  };
  const menu = useMenuState(
    t("backupPlaces.folder.addMenu"),
    () => [
      { kind: "heading", label: t("backupPlaces.folder.addMenu") },
      {
        id: "folder",
        label: t("backupPlaces.folder.addFolder"),
        description: t("backupPlaces.folder.addFolderHint"),
        disabled: !desktopSet || !platform.capabilities.folder_picker,
        onSelect: () =>
          void run(async () => {
            const list = (await desktopSet!.addBackupFolder(t("backupPlaces.folder.pickerTitle"))) as BackupPlace[] | null;
            // The picker dismissed answers nothing new.
            return Array.isArray(list) && list.length > 0 ? list : undefined;
          }),
      },
      {
        id: "bucket",
        label: t("backupPlaces.folder.addBucket"),
        description: t("backupPlaces.folder.addBucketHint"),
        disabled: !desktopSet,
        onSelect: () => addBucket((list) => live.current && setPlaces(list)),
      },
    ],
    { width: 248 },
  );
  if (places === null) return null;
  return (
    <div className="nt-backup-places">
      <div className="nt-backup-places-head">
        <div className="nt-settings-text">
          <div className="nt-settings-title">{t("backupPlaces.title")}</div>
          <div className="nt-settings-desc">{t("backupPlaces.folder.hint")}</div>
        </div>
        <Button small ref={addButton} disabled={busy} aria-haspopup="menu" aria-expanded={menu.open} onClick={(event) => menu.show(elementAnchor(event.currentTarget), event.currentTarget)}>
          <Plus size={14} aria-hidden /> {t("backupPlaces.folder.add")}
        </Button>
      </div>
      <ul className="nt-backup-places-list" aria-label={t("backupPlaces.folder.list")}>
        {places.length === 0 ? <li className="nt-backup-places-empty">{t("backupPlaces.folder.empty")}</li> : null}
        {places.map((place) => {
          const line = placeLine(place);
          const bucket = place.kind === "bucket";
          return (
            <li key={place.id} className={`nt-backup-place${line.unreachable ? " nt-backup-place-unreachable" : ""}`} data-place={place.kind}>
              {bucket && place.sealed ? (
                <span className="nt-backup-place-lock" title={t("backupPlaces.bucket.sealed")} role="img" aria-label={t("backupPlaces.bucket.sealed")}>
                  <Lock size={12} aria-hidden />
                </span>
              ) : null}
              <span className="nt-backup-place-line">
                {line.before ? <span className="nt-backup-place-words">{line.before}</span> : null}
                <bdi className="nt-backup-place-path" title={place.path}>
                  {line.path}
                </bdi>
                <span className="nt-backup-place-words">{line.after}</span>
              </span>
              {!bucket && !place.unreachable && platform.capabilities.file_manager && desktopSet ? (
                <IconButton label={t("backupPlaces.folder.open")} title={t("backupPlaces.folder.open")} size={24} disabled={busy} onClick={() => void run(() => desktopSet!.openBackupFolder(place.id))}>
                  <FolderOpen size={13} aria-hidden />
                </IconButton>
              ) : null}
              <IconButton
                label={bucket ? t("backupPlaces.bucket.stop") : t("backupPlaces.folder.stop")}
                title={bucket ? t("backupPlaces.bucket.stop") : t("backupPlaces.folder.stop")}
                size={24}
                disabled={busy}
                onClick={() => void run(() => commands.removeBackupFolder(place.id))}
              >
                <X size={13} aria-hidden />
              </IconButton>
            </li>
          );
        })}
      </ul>
      {menu.menu}
    </div>
  );
}
