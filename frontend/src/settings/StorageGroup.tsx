// The Storage group: the library folder, offline copies, the search index, preview refresh
// and the record of cleaned tag names.

import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands, desktopSet, listen, platform } from "../api/api";
import { translate } from "../i18n/i18n";
import { ConfirmDialog } from "../dialogs/SmallDialogs";
import { elementAnchor, useMenuState } from "../library/Menu";
import { MeasuredRows } from "../ui/measuredRows";
import { Button } from "../ui/primitives";
import type { DataSummary } from "./BackupsGroup";
import type { GroupProps } from "./SettingsPage";
import { SettingsRow } from "./rows";
import { settingsMegabytes, whenText } from "./settingsText";

export interface OfflineStats {
  count: number;
  bytes: number;
}

export interface CleanedTag {
  key: string;
  at: string;
  action: "renamed" | "merged" | "removed" | string;
  parts: { text: string; unseen: boolean }[];
  now_named: string | null;
  bookmarks: number;
}

interface RefreshRun {
  state: string;
  done?: number;
  total?: number;
}

export function storageSummary(offline: OfflineStats | null): string {
  if (!offline) return "";
  return translate("settings.summaryOffline", { articles: translate("settings.offlineArticles", { count: offline.count }), size: settingsMegabytes(offline.bytes) });
}

export function cleanedLine(entry: CleanedTag, now: Date = new Date()): string {
  const parts = [translate(`settings.cleaned_${["renamed", "merged", "removed"].includes(entry.action) ? entry.action : "renamed"}`)];
  if (entry.action !== "renamed") parts.push(translate("settings.cleanedBookmarks", { count: entry.bookmarks }));
  const when = whenText(entry.at, "settings.cleanedToday", "settings.cleanedOn", {}, now);
  if (when) parts.push(when);
  return parts.join(" · ");
}

function CleanedEntry({ entry }: { entry: CleanedTag }) {
  const { t } = useTranslation();
  return (
    <>
      <div className="nt-cleaned-names">
        <bdi className="nt-cleaned-old">
          {(Array.isArray(entry.parts) ? entry.parts : []).map((part, index) =>
            part.unseen ? (
              <span key={index} className="nt-unseen">
                {part.text}
              </span>
            ) : (
              <span key={index}>{part.text}</span>
            ),
          )}
        </bdi>
        <span aria-label={t("settings.cleanedBecame")}> → </span>
        {entry.now_named ? <bdi className="nt-cleaned-new">{entry.now_named}</bdi> : <span className="nt-cleaned-none">{t("settings.cleanedNothingLeft")}</span>}
      </div>
      <div className="nt-settings-desc">{cleanedLine(entry)}</div>
    </>
  );
}

// The list scrolls in a box of at most 320 pixels; only the entries in sight are drawn.
function CleanedList({ entries }: { entries: CleanedTag[] }) {
  const { t } = useTranslation();
  const [box, setBox] = useState<HTMLDivElement | null>(null);
  return (
    <div ref={setBox} className="nt-cleaned-list" role="list" aria-label={t("settings.cleanedTags")}>
      <MeasuredRows
        count={entries.length}
        scroller={box}
        estimate={() => 46}
        keyOf={(index) => entries[index]!.key}
        slotClassName="nt-cleaned-row"
        slotProps={(index) => ({ role: "listitem", "aria-posinset": index + 1, "aria-setsize": entries.length })}
        row={(index) => <CleanedEntry entry={entries[index]!} />}
      />
    </div>
  );
}

function CleanedTags() {
  const { t } = useTranslation();
  const [entries, setEntries] = useState<CleanedTag[]>([]);
  const [shown, setShown] = useState(false);
  useEffect(() => {
    let live = true;
    const ask = () => (commands.getCleanedTags() as Promise<CleanedTag[]>).then((list) => live && setEntries(Array.isArray(list) ? list : []), () => undefined);
    void ask();
    const off = listen("library-invalidated", () => void ask());
    return () => {
      live = false;
      off();
    };
  }, []);
  if (entries.length === 0) return null;
  return (
    <>
      <SettingsRow name="cleanedTags" title={t("settings.cleanedTags")} description={t("settings.cleanedTagsHint", { count: entries.length })}>
        <Button small aria-expanded={shown} onClick={() => setShown((value) => !value)}>
          {shown ? t("settings.cleanedTagsHide") : t("settings.cleanedTagsShow")}
        </Button>
      </SettingsRow>
      {shown ? <CleanedList entries={entries} /> : null}
    </>
  );
}

function PreviewRefreshRow(props: GroupProps) {
  const { t } = useTranslation();
  const { busy } = props;
  const [run, setRun] = useState<RefreshRun | null>(null);
  const [counts, setCounts] = useState<{ missing?: number; all?: number } | null>(null);
  const askCounts = () => (commands.getPreviewCounts() as Promise<{ missing?: number; all?: number }>).then(setCounts, () => undefined);
  const running = run?.state === "running";
  useEffect(() => {
    let live = true;
    (commands.getPreviewRefresh() as Promise<RefreshRun>).then((status) => live && setRun(status), () => undefined);
    const off = listen<RefreshRun>("preview-refresh", (status) => live && setRun(status));
    return () => {
      live = false;
      off();
    };
  }, []);
  useEffect(() => {
    void askCounts();
  }, [running]);
  const count = (value: number | undefined) => (value === undefined ? "…" : value);
  const menu = useMenuState(
    t("settings.refreshChoice"),
    () => [
      { kind: "heading", label: t("settings.refreshChoice") },
      { id: "missing", label: t("settings.refreshMissing"), count: typeof counts?.missing === "number" ? counts.missing : undefined, prefix: counts?.missing === undefined ? "…" : undefined, disabled: counts?.missing === 0, onSelect: () => void busy.run("refresh", () => commands.startPreviewRefresh("missing")) },
      { id: "all", label: t("settings.refreshAll"), count: typeof counts?.all === "number" ? counts.all : undefined, prefix: counts?.all === undefined ? "…" : undefined, disabled: counts?.all === 0, onSelect: () => void busy.run("refresh", () => commands.startPreviewRefresh("all")) },
    ],
    { width: 340 },
  );
  void count;
  return (
    <SettingsRow name="refreshPreviews" title={t("settings.refreshPreviews")} description={t("settings.refreshPreviewsHint")}>
      {running ? (
        <>
          <span className="nt-settings-progress">{t("settings.refreshProgress", { done: run?.done ?? 0, total: run?.total ?? 0 })}</span>
          <Button small disabled={busy.is("refreshStop")} onClick={() => void busy.run("refreshStop", () => commands.stopPreviewRefresh())}>
            {t("settings.refreshStop")}
          </Button>
        </>
      ) : (
        <Button
          small
          aria-haspopup="menu"
          aria-expanded={menu.open}
          disabled={busy.is("refresh")}
          onClick={(event) => {
            void askCounts();
            menu.show(elementAnchor(event.currentTarget), event.currentTarget);
          }}
        >
          {t("settings.refreshButton")}
        </Button>
      )}
      {menu.menu}
    </SettingsRow>
  );
}

export function StorageGroup(props: GroupProps & { summary: DataSummary | null; offline: OfflineStats | null; reloadOffline: () => void }) {
  const { t } = useTranslation();
  const { busy, summary, offline, notices } = props;
  const [removing, setRemoving] = useState(false);
  const fm = platform.capabilities.file_manager && desktopSet;
  const articles = t("settings.offlineArticles", { count: offline?.count ?? 0 });
  return (
    <>
      <SettingsRow name="folder" title={t("settings.folder")} description={summary ? <bdi className="nt-settings-path">{summary.library_folder}</bdi> : undefined}>
        {fm ? (
          <Button small disabled={busy.is("folder")} onClick={() => void busy.run("folder", () => desktopSet!.revealLibraryPlace("data"))}>
            {t("settings.open")}
          </Button>
        ) : null}
      </SettingsRow>
      <SettingsRow
        name="offline"
        title={t("settings.offlineStats", { articles, size: settingsMegabytes(offline?.bytes ?? 0) })}
        description={
          <>
            {t("settings.offlineHint")} {t("settings.removeCopiesHint")}
          </>
        }
      >
        {fm ? (
          <Button small disabled={busy.is("offlineFolder")} onClick={() => void busy.run("offlineFolder", () => desktopSet!.revealOfflineFolder())}>
            {t("settings.showFolder")}
          </Button>
        ) : null}
        <Button small disabled={!offline || offline.count === 0} onClick={() => setRemoving(true)}>
          {t("settings.removeCopiesButton")}
        </Button>
      </SettingsRow>
      <SettingsRow name="index" title={t("settings.searchIndex")} description={t("settings.searchIndexHint")}>
        <Button
          small
          disabled={busy.is("index")}
          onClick={() =>
            void busy.run("index", async () => {
              const answer = (await commands.rebuildSearchIndex()) as { bookmarks?: number; count?: number } | number | null;
              const count = typeof answer === "number" ? answer : (answer?.bookmarks ?? answer?.count ?? 0);
              notices.setNotice({ text: t("settings.rebuildDone", { count }) });
            })
          }
        >
          {busy.is("index") ? t("settings.rebuilding") : t("settings.rebuild")}
        </Button>
      </SettingsRow>
      <PreviewRefreshRow {...props} />
      <CleanedTags />
      {removing && offline ? (
        <ConfirmDialog
          title={t("settings.removeCopiesTitle")}
          text={t("settings.removeCopiesText", { count: offline.count })}
          confirmLabel={t("settings.removeCopiesConfirm")}
          onConfirm={async () => {
            const answer = (await commands.removeAllOfflineCopies()) as { removed?: number; count?: number } | number | null;
            const count = typeof answer === "number" ? answer : (answer?.removed ?? answer?.count ?? offline.count);
            setRemoving(false);
            props.reloadOffline();
            notices.setNotice({ text: t("settings.copiesRemoved", { count }) });
          }}
          onClose={() => setRemoving(false)}
        />
      ) : null}
    </>
  );
}
