// The settings page: one column of titled groups, each row a title, a one-line description
// and its controls. General is always open; the others fold, and the open ones are stored.
// The rows of each group live in their own component below, so a group takes a new row
// without touching the others; `slots` lets the layout put rows of its own into a group.

import { ExternalLink } from "lucide-react";
import { useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { commands, desktopSet, listen, platform } from "../api/api";
import type { AppState, Surface } from "../library/appState";
import { useAppState } from "../library/appState";
import type { DesktopStatus, SyncStatus } from "../library/statusHooks";
import type { Notices } from "../layout/notices";
import { LanguageSelect } from "../i18n/LanguageSelect";
import { ConfirmDialog } from "../dialogs/SmallDialogs";
import { changelogAddress, ctrlKeyText } from "../shared/view";
import { AppThemeContext } from "../theme/theme";
import { Button, KeyCap, Segmented, Switch } from "../ui/primitives";
import { PageHeading } from "../ui/toast";
import { ConnectionsGroup, connectionsSummary } from "./ConnectionsGroup";
import { BackupsGroup, backupsSummary, type DataSummary } from "./BackupsGroup";
import { StorageGroup, storageSummary, type OfflineStats } from "./StorageGroup";
import { SettingsGroup, SettingsRow } from "./rows";
import { captureNeedsLook, FEED_INTERVALS, feedsSummary, intervalLabel, readOpenGroups, writeOpenGroups, type GroupName } from "./settingsText";
import { useBusy, type Busy } from "./useBusy";
import type { CaptureStatus } from "../connect/captureText";
import "./settings.css";

export interface AppSettings {
  close_to_tray?: boolean;
  reading_mark_at_end?: boolean;
  reading_save_offline?: boolean;
  feeds_refresh_minutes?: number;
  [key: string]: unknown;
}

export const HELP_HOME = "https://noraltac.app/help/";
export const ISSUES_PAGE = "https://github.com/noral-tac/noral-tac/issues";
export const PRODUCT_SITE = "noraltac.app";

// The licenses page has a page per language; English where there is none.
export function licensesAddress(language: string): string {
  return `https://noraltac.app/${language === "en" ? "" : `${language.toLowerCase()}/`}licenses/`;
}

export interface SettingsProps {
  store: AppState;
  notices: Notices;
  desktop: DesktopStatus;
  sync: SyncStatus | null;
  // The library's bookmarks now, for the restore confirmation.
  count: number;
  // Rows other parts of the window put into a group: after the version row of General, and
  // at the top of Sync and backups.
  slots?: { general?: ReactNode; backups?: ReactNode };
}

// What every group's rows are handed.
export interface GroupProps extends SettingsProps {
  busy: Busy;
  settings: AppSettings | null;
  setSettings: (next: AppSettings) => void;
  open: (surface: Surface) => void;
  openUrl: (url: string, busyName: string) => void;
  trayKnown: boolean;
}

function ExternalLabel({ text }: { text: string }) {
  return (
    <>
      {text} <ExternalLink size={12} aria-hidden />
    </>
  );
}

function GeneralRows(props: GroupProps) {
  const { t } = useTranslation();
  const { busy, settings, setSettings, desktop } = props;
  const theme = useContext(AppThemeContext);
  const [autostart, setAutostart] = useState<boolean | null>(null);
  useEffect(() => {
    if (!platform.capabilities.autostart || !desktopSet) return;
    let live = true;
    desktopSet.getAutostart().then(
      (on) => live && setAutostart(Boolean(on)),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  const tray = props.trayKnown;
  return (
    <>
      <SettingsRow name="language" title={t("settings.language")} description={t("settings.languageHint")}>
        <LanguageSelect className="nt-select" />
      </SettingsRow>
      <SettingsRow name="theme" title={t("settings.theme")} description={t("settings.themeHint")}>
        {theme ? (
          <Segmented
            label={t("settings.theme")}
            value={theme.theme}
            onChange={theme.setTheme}
            options={[
              { value: "system", label: t("settings.themeSystem") },
              { value: "light", label: t("settings.themeLight") },
              { value: "dark", label: t("settings.themeDark") },
            ]}
          />
        ) : null}
      </SettingsRow>
      {platform.capabilities.autostart && desktopSet ? (
        <SettingsRow name="autostart" title={t("settings.autostart")} description={tray ? t("settings.autostartHint") : t("settings.autostartHintBackground")}>
          <Switch
            label={t("settings.autostart")}
            checked={autostart === true}
            disabled={autostart === null || busy.is("autostart")}
            onChange={(next) =>
              void busy.run("autostart", async () => {
                await desktopSet!.setAutostart(next);
                setAutostart(next);
              })
            }
          />
        </SettingsRow>
      ) : null}
      {platform.capabilities.tray && desktopSet ? (
        <SettingsRow name="tray" title={tray ? t("settings.tray") : t("settings.trayBackground")} description={tray ? t("settings.trayHint") : t("settings.trayBackgroundHint")}>
          <Switch
            label={tray ? t("settings.tray") : t("settings.trayBackground")}
            checked={settings?.close_to_tray ?? true}
            disabled={settings === null || busy.is("tray")}
            onChange={(next) =>
              void busy.run("tray", async () => {
                await desktopSet!.setCloseToTray(next);
                setSettings({ ...settings, close_to_tray: next });
              })
            }
          />
        </SettingsRow>
      ) : null}
      <SettingsRow name="version" title={`Noral Tac${desktop.version ? ` ${desktop.version}` : ""}`}>
        {desktop.version ? (
          <button type="button" className="nt-btn-link" disabled={busy.is("changelog")} onClick={() => props.openUrl(changelogAddress(desktop.version!), "changelog")}>
            {t("settings.changelog")} ↗
          </button>
        ) : null}
      </SettingsRow>
      {props.slots?.general}
      {platform.capabilities.quit && desktopSet ? (
        <SettingsRow name="quit" title={t("settings.quit")} description={t("settings.quitHint")}>
          <KeyCap>{ctrlKeyText("Q")}</KeyCap>
          <Button small disabled={busy.is("quit")} onClick={() => void busy.run("quit", () => desktopSet!.quitApp())}>
            {t("settings.quitButton")}
          </Button>
        </SettingsRow>
      ) : null}
    </>
  );
}

function ReadingRows(props: GroupProps) {
  const { t } = useTranslation();
  const { busy, settings, setSettings } = props;
  const nav = useAppState(props.store);
  const toggle = (key: "reading_mark_at_end" | "reading_save_offline", busyName: string, call: (on: boolean) => Promise<unknown>) => (next: boolean) =>
    void busy.run(busyName, async () => {
      await call(next);
      setSettings({ ...settings, [key]: next });
    });
  return (
    <>
      <SettingsRow name="openLinks" title={t("settings.openLinks")} description={t("settings.openLinksHint")}>
        <Segmented
          label={t("settings.openLinks")}
          value={nav.openLinks}
          onChange={(value) => props.store.setOpenLinks(value)}
          options={[
            { value: "browser", label: t("settings.openLinksBrowser") },
            { value: "reader", label: t("settings.openLinksReader") },
          ]}
        />
      </SettingsRow>
      <SettingsRow name="markRead" title={t("settings.markRead")} description={t("settings.markReadHint")}>
        <Switch label={t("settings.markRead")} checked={settings?.reading_mark_at_end ?? true} disabled={settings === null || busy.is("markRead")} onChange={toggle("reading_mark_at_end", "markRead", commands.setReadingMarkAtEnd)} />
      </SettingsRow>
      <SettingsRow name="saveOffline" title={t("settings.saveOffline")} description={t("settings.saveOfflineHint")}>
        <Switch label={t("settings.saveOffline")} checked={settings?.reading_save_offline ?? false} disabled={settings === null || busy.is("saveOffline")} onChange={toggle("reading_save_offline", "saveOffline", commands.setReadingSaveOffline)} />
      </SettingsRow>
      <SettingsRow name="sendToReading" title={t("settings.sendToReading")} description={t("settings.sendToReadingHint")}>
        <KeyCap>R</KeyCap>
      </SettingsRow>
    </>
  );
}

function FeedsRows(props: GroupProps) {
  const { t } = useTranslation();
  const { busy, settings, setSettings, notices } = props;
  const [confirming, setConfirming] = useState(false);
  const minutes = settings?.feeds_refresh_minutes ?? 60;
  const shown = (FEED_INTERVALS as readonly number[]).includes(minutes) ? minutes : 60;
  return (
    <>
      <SettingsRow name="feedsCheck" title={t("feeds.settings.check")} description={t("feeds.settings.checkHint")} wide>
        <Segmented
          label={t("feeds.settings.check")}
          value={String(shown)}
          onChange={(value) => {
            if (settings === null || busy.is("feedsCheck")) return;
            const next = Number(value);
            void busy.run("feedsCheck", async () => {
              await commands.setFeedsRefreshMinutes(next);
              setSettings({ ...settings, feeds_refresh_minutes: next });
            });
          }}
          options={FEED_INTERVALS.map((value) => ({ value: String(value), label: intervalLabel(value) }))}
        />
      </SettingsRow>
      <SettingsRow name="feedsKeep" title={t("feeds.settings.keep")} description={t("feeds.settings.keepHint")} />
      <SettingsRow name="opml" title={t("feeds.settings.opml")} description={t("feeds.settings.opmlHint")}>
        <Button
          small
          disabled={busy.is("opmlExport")}
          onClick={() =>
            void busy.run("opmlExport", async () => {
              const outcome = (await commands.exportOpml()) as { outcome?: string; count?: number; file_name?: string; folder?: string; problem?: string; detail?: string } | null;
              if (outcome?.outcome === "saved") notices.setNotice({ text: t("feeds.notice.exported", { count: outcome.count ?? 0, name: outcome.file_name ?? "" }) });
              else if (outcome?.outcome === "failed") {
                const key = { disk_full: "export.diskFull", no_permission: "export.noPermission", in_use: "export.inUse" }[outcome.problem ?? ""] ?? "export.other";
                notices.sayAlert(t(key, { name: outcome.file_name ?? "", folder: outcome.folder ?? "", detail: outcome.detail ?? "" }));
              }
            })
          }
        >
          {t("feeds.settings.export")}
        </Button>
        <Button small onClick={() => props.open("importFeeds")}>
          {t("feeds.settings.import")}
        </Button>
      </SettingsRow>
      <SettingsRow name="feedCache" title={t("feeds.settings.clear")} description={t("feeds.settings.clearHint")}>
        <Button small disabled={busy.is("feedCache")} onClick={() => setConfirming(true)}>
          {t("feeds.settings.clearButton")}
        </Button>
      </SettingsRow>
      {confirming ? (
        <ConfirmDialog
          title={t("feeds.settings.clearTitle")}
          text={t("feeds.settings.clearText")}
          confirmLabel={t("feeds.settings.clearConfirm")}
          onConfirm={async () => {
            await commands.clearFeedCache();
            setConfirming(false);
            notices.setNotice({ text: t("feeds.notice.cacheCleared") });
          }}
          onClose={() => setConfirming(false)}
        />
      ) : null}
    </>
  );
}

function SupportRows(props: GroupProps) {
  const { t, i18n } = useTranslation();
  const { busy } = props;
  return (
    <>
      <SettingsRow name="help" title={t("settings.help")} description={t("settings.helpHint", { site: PRODUCT_SITE })}>
        <Button small disabled={busy.is("help")} onClick={() => props.openUrl(HELP_HOME, "help")}>
          {t("settings.helpButton")}
        </Button>
      </SettingsRow>
      <SettingsRow name="feedback" title={t("settings.feedback")} description={t("settings.feedbackHint")}>
        <Button small onClick={() => props.open("feedback")}>
          {t("settings.feedbackButton")}
        </Button>
      </SettingsRow>
      <SettingsRow name="github" title={t("settings.github")} description={t("settings.githubHint")}>
        <Button small disabled={busy.is("github")} onClick={() => props.openUrl(ISSUES_PAGE, "github")}>
          <ExternalLabel text={t("settings.open")} />
        </Button>
      </SettingsRow>
      <SettingsRow name="licenses" title={t("settings.licenses")} description={t("settings.licensesHint")}>
        <Button small disabled={busy.is("licenses")} onClick={() => props.openUrl(licensesAddress(i18n.language), "licenses")}>
          <ExternalLabel text={t("settings.open")} />
        </Button>
      </SettingsRow>
    </>
  );
}

function readingSummary(openLinks: string, settings: AppSettings | null, t: (key: string) => string): string {
  const where = openLinks === "reader" ? t("settings.openLinksReader") : t("settings.openLinksBrowser");
  return settings?.reading_mark_at_end ?? true ? `${where} · ${t("settings.summaryMarkRead")}` : where;
}

export function SettingsPanel(props: SettingsProps) {
  const { t } = useTranslation();
  const busy = useBusy(props.notices.sayAlert);
  const nav = useAppState(props.store);
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [openGroups, setOpenGroups] = useState<Set<GroupName>>(readOpenGroups);
  const [trayKnown, setTrayKnown] = useState(true);
  const [summary, setSummary] = useState<DataSummary | null>(null);
  const [offline, setOffline] = useState<OfflineStats | null>(null);
  const capture = props.desktop.capture as CaptureStatus | null;
  const [mcpOn, setMcpOn] = useState<boolean | null>(null);

  useEffect(() => {
    let live = true;
    commands.getAppSettings().then(
      (record) => live && setSettings((record ?? {}) as AppSettings),
      (failure: unknown) => live && props.notices.sayAlert(String((failure as Error).message ?? failure)),
    );
    desktopSet?.getDesktop().then(
      (desktop) => live && typeof desktop?.tray === "boolean" && setTrayKnown(desktop.tray),
      () => undefined,
    );
    return () => {
      live = false;
    };
    // Once per visit.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The data summary and the offline statistics follow the library's changes.
  const reloadSummary = useCallback(() => {
    (commands.getDataSummary() as Promise<DataSummary>).then(setSummary, () => undefined);
  }, []);
  const reloadOffline = useCallback(() => {
    (commands.offlineStats() as Promise<OfflineStats>).then(setOffline, () => undefined);
  }, []);
  useEffect(() => {
    reloadSummary();
    reloadOffline();
    const offs = ["bookmark-changed", "bookmarks-changed", "library-invalidated"].map((event) =>
      listen(event, () => {
        reloadOffline();
        reloadSummary();
      }),
    );
    return () => offs.forEach((off) => off());
  }, [reloadSummary, reloadOffline]);

  const toggle = (name: GroupName) => {
    setOpenGroups((before) => {
      const next = new Set(before);
      // A group opened by itself counts as open when the person folds it.
      if (next.has(name) || (name === "connections" && autoOpen && !handled)) next.delete(name);
      else next.add(name);
      writeOpenGroups(next);
      return next;
    });
    if (name === "connections") setHandled(true);
  };
  // Connections opens by itself while capture needs a look; that is not stored.
  const [handled, setHandled] = useState(false);
  const autoOpen = captureNeedsLook(capture?.state);
  const isOpen = (name: GroupName) => openGroups.has(name) || (name === "connections" && autoOpen && !handled);

  const groupProps: GroupProps = {
    ...props,
    busy,
    settings,
    setSettings,
    trayKnown,
    open: (surface) => props.store.setSurface(surface),
    openUrl: (url, busyName) => void busy.run(busyName, () => commands.openUrlExternal(url)),
  };
  const connections = platform.capabilities.browser_capture || platform.capabilities.mcp;
  const groups = useMemo(
    () =>
      [
        connections ? { name: "connections" as const, title: t("settings.connections"), summary: connectionsSummary(capture, mcpOn), rows: <ConnectionsGroup {...groupProps} onMcp={setMcpOn} /> } : null,
        { name: "reading" as const, title: t("settings.reading"), summary: readingSummary(nav.openLinks, settings, t), rows: <ReadingRows {...groupProps} /> },
        { name: "feeds" as const, title: t("settings.feeds"), summary: settings ? feedsSummary(settings.feeds_refresh_minutes ?? 60) : "", rows: <FeedsRows {...groupProps} /> },
        {
          name: "backups" as const,
          title: t("settings.syncAndBackups"),
          summary: backupsSummary(summary),
          rows: <BackupsGroup {...groupProps} summary={summary} setSummary={setSummary} />,
          after: t("settings.backupNote"),
        },
        { name: "storage" as const, title: t("settings.storage"), summary: storageSummary(offline), rows: <StorageGroup {...groupProps} summary={summary} offline={offline} reloadOffline={reloadOffline} /> },
        { name: "support" as const, title: t("settings.support"), summary: t("settings.summarySupport"), rows: <SupportRows {...groupProps} /> },
      ].filter((group): group is NonNullable<typeof group> => group !== null),
    // Rebuilt on every draw: the rows read the live props.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [groupProps],
  );
  return (
    <div className="nt-settings">
      <SettingsGroup name="general" title={t("settings.general")}>
        <GeneralRows {...groupProps} />
      </SettingsGroup>
      {groups.map((group) => (
        <SettingsGroup key={group.name} name={group.name} title={group.title} summary={group.summary} open={isOpen(group.name)} onToggle={() => toggle(group.name)} after={"after" in group ? group.after : undefined}>
          {group.rows}
        </SettingsGroup>
      ))}
    </div>
  );
}

export function SettingsPage(props: SettingsProps) {
  const { t } = useTranslation();
  return (
    <div className="nt-settings-page">
      <PageHeading title={t("nav.settings")} />
      <SettingsPanel {...props} />
    </div>
  );
}
