// The single module through which views call the native side and hear its events.
// The native side matches argument names exactly, so every command's argument object is
// written here once.

import * as bridge from "../bridge";
import { CommandError, toCommandError } from "./errors";
import { bookmarkPatch, bookmarkQuery, type BookmarkEdit, type BookmarkFilters, type QueryExtra } from "./query";

export { CommandError, errorReason, errorText, toCommandError, bucketProblemReason } from "./errors";
export { bookmarkPatch, bookmarkQuery } from "./query";
export type { BookmarkEdit, BookmarkFilters, QueryExtra } from "./query";

// ---- Platform record ---------------------------------------------------------------------

export interface Capabilities {
  file_manager: boolean;
  tray: boolean;
  autostart: boolean;
  updates: string;
  browser_capture: boolean;
  mcp: boolean;
  quit: boolean;
  folder_picker: boolean;
  share_intake: boolean;
  haptics: boolean;
  icon_service: boolean;
}

export interface PlatformRecord {
  platform: string;
  capabilities: Capabilities;
}

export const defaultPlatform: PlatformRecord = Object.freeze({
  platform: "desktop",
  capabilities: Object.freeze({
    file_manager: true,
    tray: true,
    autostart: true,
    updates: "self",
    browser_capture: true,
    mcp: true,
    quit: true,
    folder_picker: true,
    share_intake: false,
    haptics: false,
    icon_service: true,
  }),
});

export function readPlatform(source: unknown = window.__NORAL__): PlatformRecord {
  if (typeof source !== "object" || source === null) return defaultPlatform;
  const record = source as { platform?: unknown; capabilities?: unknown };
  if (typeof record.platform !== "string" || typeof record.capabilities !== "object" || record.capabilities === null) {
    return defaultPlatform;
  }
  return { platform: record.platform, capabilities: record.capabilities as Capabilities };
}

// Read once when the page loads.
export const platform: PlatformRecord = readPlatform();
export const isDesktop = platform.platform === "desktop";
export const bridgePresent = bridge.hasBridge();

// ---- Calls and events ----------------------------------------------------------------------

export async function call<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await bridge.invoke(command, args)) as T;
  } catch (failure) {
    throw toCommandError(failure);
  }
}

export type Unlisten = () => void;

// Both the window and the test host deliver every event to the page whether or not it
// subscribed (window.__NORAL_EVENT__); a registration with the shell is bookkeeping. The
// subscribers to one event share one registration, made for the first and dropped after the
// last. The page starts with some twenty subscriptions to a dozen events: their registrations
// wait until the first screen of bookmarks is drawn (firstScreenDrawn), or at most
// REGISTRATIONS_WAIT_MS, and then go out together once the page is idle. Through the test
// host each is a request that waits for one of the browser's few connections and costs the
// busy page its making and its answer; sent at start, they came between the first page of
// bookmarks and its drawing. A registration dropped before it went out is never sent.
interface Registration {
  subscribers: number;
  dropped: boolean;
  id: Promise<number | undefined>;
}
const registrations = new Map<string, Registration>();

const REGISTRATIONS_WAIT_MS = 2000;
let registrationsHeld = true;
let holdTimer: ReturnType<typeof setTimeout> | undefined;
let unsent: (() => void)[] = [];

function sendWhenIdle(): void {
  const flush = () => {
    const sends = unsent;
    unsent = [];
    for (const each of sends) each();
  };
  if (typeof requestIdleCallback === "function") requestIdleCallback(flush, { timeout: 1000 });
  else setTimeout(flush, 0);
}

function sendLater(send: () => void): void {
  unsent.push(send);
  if (unsent.length > 1) return;
  if (registrationsHeld) holdTimer ??= setTimeout(firstScreenDrawn, REGISTRATIONS_WAIT_MS);
  else sendWhenIdle();
}

// The page has drawn its first screen of bookmarks: the held registrations may go.
export function firstScreenDrawn(): void {
  if (!registrationsHeld) return;
  registrationsHeld = false;
  clearTimeout(holdTimer);
  if (unsent.length > 0) sendWhenIdle();
}

function register(event: string): Registration {
  let registration = registrations.get(event);
  if (!registration) {
    const made: Registration = { subscribers: 0, dropped: false, id: Promise.resolve(undefined) };
    if (bridgePresent) {
      made.id = new Promise((resolve) =>
        sendLater(() => {
          if (made.dropped) return resolve(undefined);
          resolve(
            call<number>("plugin:event|listen", { event }).catch((failure: unknown) => {
              console.error(`Subscribing to ${event} failed`, failure);
              return undefined;
            }),
          );
        }),
      );
    }
    registration = made;
    registrations.set(event, registration);
  }
  registration.subscribers += 1;
  return registration;
}

function release(event: string, registration: Registration): void {
  registration.subscribers -= 1;
  if (registration.subscribers > 0) return;
  registrations.delete(event);
  registration.dropped = true;
  void registration.id.then((id) => {
    if (id === undefined) return;
    call("plugin:event|unlisten", { event, id }).catch((failure: unknown) => console.error(`Unsubscribing from ${event} failed`, failure));
  });
}

// Hears the event at once, before the shell has its registration; a subscription dropped
// before that hears nothing more.
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten {
  let dropped = false;
  const removeLocal = bridge.listen(event, (payload) => {
    if (!dropped) handler(payload as T);
  });
  const registration = register(event);
  return () => {
    if (dropped) return;
    dropped = true;
    removeLocal();
    release(event, registration);
  };
}

// An answer several parts of the page ask for at start (both window bars, the status hooks)
// goes out once and is kept until one of `changedBy` says it may have changed; a failed
// answer is not kept.
export function keptAnswer<T>(ask: () => Promise<T>, changedBy: readonly string[]): () => Promise<T> {
  let kept: Promise<T> | null = null;
  let watching = false;
  return () => {
    if (!watching) {
      watching = true;
      for (const event of changedBy) bridge.listen(event, () => (kept = null));
    }
    if (kept) return kept;
    const asked = ask();
    kept = asked;
    asked.catch(() => {
      if (kept === asked) kept = null;
    });
    return asked;
  };
}

// The shell's notification that the window changed size or state.
export const k_window_resized = "window-resized";

// The shell's own commands of the window and the application (the page may call only these).
export const shell = {
  version: () => call<string>("plugin:app|version"),
  close: () => call<null>("plugin:window|close"),
  minimize: () => call<null>("plugin:window|minimize"),
  toggleMaximize: () => call<null>("plugin:window|toggle_maximize"),
  isMaximized: keptAnswer(() => call<boolean>("plugin:window|is_maximized"), [k_window_resized]),
  isVisible: () => call<boolean>("plugin:window|is_visible"),
  setTheme: (theme: "light" | "dark") => call<null>("plugin:window|set_theme", { theme }),
  startDragging: () => call<null>("plugin:window|start_dragging"),
  internalToggleMaximize: () => call<null>("plugin:window|internal_toggle_maximize"),
};


// ---- Subscription failures ---------------------------------------------------------------------

type FailureListener = (error: CommandError) => void;
const subscribeFailureListeners = new Set<FailureListener>();

export function onSubscribeFailure(listener: FailureListener): () => void {
  subscribeFailureListeners.add(listener);
  return () => subscribeFailureListeners.delete(listener);
}

// ---- The command table ---------------------------------------------------------------------

type Id = number;
const orNull = <T>(value: T | undefined): T | null => (value === undefined ? null : value);

export const commands = {
  // Bookmark lists.
  getBookmarks: (filters: BookmarkFilters, extra: QueryExtra = {}) =>
    call("get_bookmarks", { query: bookmarkQuery(filters, extra) }),
  getBookmarkIds: (filters: BookmarkFilters, sort?: string) =>
    call<Id[]>("get_bookmark_ids", { query: bookmarkQuery(filters, sort === undefined ? {} : { sort }) }),
  // Bookmark edits.
  addBookmark: (url: string, title?: string | null, collectionId?: Id | null, tags?: string[]) =>
    call("add_bookmark", {
      url,
      title: title === undefined || title === null || title === "" ? null : title,
      collectionId: orNull(collectionId ?? undefined),
      tags: tags ?? [],
    }),
  updateBookmark: (id: Id, edit: BookmarkEdit) => call("update_bookmark", { id, patch: bookmarkPatch(edit) }),
  trashBookmark: (id: Id) => call("trash_bookmark", { id }),
  restoreBookmark: (id: Id) => call("restore_bookmark", { id }),
  setReadingProgress: (id: Id, progress: number) => call("set_reading_progress", { id, progress }),
  allFavorite: (ids: Id[]) => call<boolean>("all_favorite", { ids }),
  bulkUpdate: (ids: Id[], change: unknown) => call("bulk_update", { ids, change }),
  undo: (command?: Id | null) => call("undo", { command: orNull(command ?? undefined) }),
  // Counts, tags, domains.
  getCounts: () => call("get_counts"),
  getTags: () => call("get_tags"),
  getCleanedTags: () => call("get_cleaned_tags"),
  getDomains: () => call("get_domains"),
  suggestCollection: (id: Id) => call("suggest_collection", { id }),
  // Collections.
  getCollections: () => call("get_collections"),
  nextCollectionId: () => call<Id>("next_collection_id"),
  createCollection: (name: string, parent?: Id | null) =>
    call("create_collection", { name, parent: orNull(parent ?? undefined) }),
  moveCollection: (id: Id, parent: Id | null, before: Id | null) => call("move_collection", { id, parent, before }),
  renameCollection: (id: Id, name: string) => call("rename_collection", { id, name }),
  setCollectionStyle: (id: Id, color: string | null, icon: string | null) =>
    call("set_collection_style", { id, color, icon }),
  deleteCollection: async (id: Id) => {
    await call("delete_collection", { id });
    return true as const;
  },
  // Starter library.
  getStarterLinks: () => call("get_starter_links"),
  createStarterCollections: (names: string[]) => call("create_starter_collections", { names }),
  createStarterLibrary: (names: string[], links: unknown[]) => call("create_starter_library", { names, links }),
  // Trash.
  deleteForever: (id: Id) => call("delete_forever", { id }),
  deleteForeverMany: (ids: Id[]) => call("delete_forever_many", { ids }),
  emptyTrash: () => call("empty_trash"),
  // Previews and sort language.
  refreshPreview: (id: Id) => call("refresh_preview", { id }),
  setSortLanguage: (language: string) => call("set_sort_language", { language }),
  // Feedback.
  feedbackReport: (language: string) => call<string>("feedback_report", { language }),
  sendFeedback: (feedback: unknown) => call("send_feedback", { feedback }),
  // Search index and moved addresses.
  rebuildSearchIndex: () => call("rebuild_search_index"),
  replaceAddresses: (ids: Id[]) => call("replace_addresses", { ids }),
  // Preview refresh and link check.
  startPreviewRefresh: (target: Id[] | string) =>
    call(
      "start_preview_refresh",
      Array.isArray(target) ? { ids: target, scope: null } : { scope: target, ids: null },
    ),
  getPreviewCounts: () => call("get_preview_counts"),
  startLinkCheck: (ids: Id[] | null, resume: boolean) => call("start_link_check", { ids, resume }),
  getLinkCheck: () => call("get_link_check"),
  getPreviewRefresh: () => call("get_preview_refresh"),
  stopPreviewRefresh: () => call("stop_preview_refresh"),
  stopLinkCheck: () => call("stop_link_check"),
  // Browser bookmark import.
  importHtmlBookmarks: (htmlContent: string, toInbox?: boolean) =>
    call("import_html_bookmarks", { htmlContent, toInbox: toInbox ?? false }),
  // Offline copies and the reader.
  saveOfflineCopy: (bookmarkId: Id, article: unknown) => call("save_offline_copy", { bookmarkId, article }),
  getOfflineCopy: (bookmarkId: Id) => call("get_offline_copy", { bookmarkId }),
  removeOfflineCopy: (bookmarkId: Id) => call("remove_offline_copy", { bookmarkId }),
  removeAllOfflineCopies: () => call("remove_all_offline_copies"),
  offlineStats: () => call("offline_stats"),
  fetchReaderPage: (url: string) => call("fetch_reader_page", { url }),
  // Settings.
  getAppSettings: () => call("get_app_settings"),
  setReadingMarkAtEnd: (enabled: boolean) => call("set_reading_mark_at_end", { enabled }),
  setReadingSaveOffline: (enabled: boolean) => call("set_reading_save_offline", { enabled }),
  // Restore and export.
  exportLibrary: (format: string, columns?: unknown, ids?: Id[]) =>
    call("export_library", { format, columns: orNull(columns), ids: orNull(ids) }),
  checkRestore: (content: string) => call("check_restore", { content }),
  restoreLibrary: (content: string, mode: string) => call("restore_library", { content, mode }),
  // Start-up, library, open requests.
  retryLibrary: () => call("retry_library"),
  shareIntakeReady: () => call<boolean>("share_intake_ready"),
  setListOpen: (open: boolean) => call("set_list_open", { open }),
  takePendingOpens: () => call("take_pending_opens"),
  getLibraryStatus: () => call("get_library_status"),
  // Archives and backup places.
  restoreArchive: (bucket: unknown, key: string, passphrase: string | null) =>
    call("restore_archive", { bucket, key, passphrase }),
  getBackupFolders: () => call("get_backup_folders"),
  removeBackupFolder: (id: string) => call("remove_backup_folder", { id }),
  listArchives: (bucket: unknown) => call("list_archives", { bucket }),
  // Duplicates, backups, import files, links.
  getDuplicates: () => call("get_duplicates"),
  mergeDuplicates: (groups: unknown[]) => call("merge_duplicates", { groups }),
  dismissDuplicates: (key: string, ids: Id[]) => call("dismiss_duplicates", { key, ids }),
  undismissDuplicates: (key: string, ids: Id[]) => call("undismiss_duplicates", { key, ids }),
  getDataSummary: () => call("get_data_summary"),
  backUpNow: () => call("back_up_now"),
  saveBackupCopy: () => call("save_backup_copy"),
  listBackups: () => call("list_backups"),
  pickBackup: () => call("pick_backup"),
  restoreBackup: (source: unknown) => call("restore_backup", { source }),
  pickImportFile: () => call("pick_import_file"),
  readPickedImport: (cap: number) => call("read_picked_import", { cap }),
  forgetPickedImport: () => call("forget_picked_import"),
  openUrlExternal: (url: string) => call("open_url_external", { url }),
  // Feeds.
  listFeeds: () => call("list_feeds"),
  subscribeFeed: async (url: string, title: string | null, destination: string) => {
    try {
      return await call("subscribe_feed", { url, title, destination });
    } catch (failure) {
      const error = toCommandError(failure);
      for (const listener of [...subscribeFailureListeners]) listener(error);
      throw error;
    }
  },
  updateFeed: (uid: string, title: string | null, destination: string | null) =>
    call("update_feed", { uid, title, destination }),
  unsubscribeFeed: (uid: string) => call("unsubscribe_feed", { uid }),
  acceptFeedMove: (uid: string) => call("accept_feed_move", { uid }),
  previewLink: (url: string) => call("preview_link", { url }),
  previewFeed: (url: string) => call("preview_feed", { url }),
  listFeedItems: (query: unknown) => call("list_feed_items", { query }),
  getFeedArticle: (id: Id) => call("get_feed_article", { id }),
  setFeedItemsRead: (ids: Id[], read: boolean) => call("set_feed_items_read", { ids, read }),
  markFeedRead: (feedUid: string | null, upTo?: string | null) =>
    call("mark_feed_read", { feedUid, upTo: orNull(upTo ?? undefined) }),
  saveFeedItem: (id: Id, place: string, favorite?: boolean) =>
    call("save_feed_item", { id, place, favorite: favorite ?? false }),
  refreshFeeds: (feedUid?: string | null) => call("refresh_feeds", { feedUid: orNull(feedUid ?? undefined) }),
  clearFeedCache: () => call("clear_feed_cache"),
  importOpml: (content: string) => call("import_opml", { content }),
  exportOpml: () => call("export_opml"),
  setFeedsRefreshMinutes: (minutes: number) => call("set_feeds_refresh_minutes", { minutes }),
  // Shareable lists.
  previewList: (text: string, source: string) => call("preview_list", { text, source }),
  importList: (text: string, options: unknown) => call("import_list", { text, options }),
  readListFile: (path: string) => call("read_list_file", { path }),
  downloadList: (url: string, ticket: number) => call("download_list", { url, ticket }),
  nextListTicket: () => call<number>("next_list_ticket"),
  cancelListDownload: (ticket: number) => call("cancel_list_download", { ticket }),
  buildBundleList: (model: unknown) => call("build_bundle_list", { model }),
  saveList: (text: string, id: string, name?: string | null) =>
    call("save_list", { text, id, name: orNull(name ?? undefined) }),
  // Account.
  sendSignInCode: (email: string) => call("send_sign_in_code", { email }),
  verifySignInCode: (email: string, code: string) => call("verify_sign_in_code", { email, code }),
  signOut: () => call("sign_out"),
  getAccount: () => call("get_account"),
  sendAccountCode: () => call("send_account_code"),
  getAccountDeletion: (code: string | null) => call("get_account_deletion", { code }),
  deleteAccount: (when: string) => call("delete_account", { when }),
  checkAccountDeletion: () => call("check_account_deletion"),
  keepAccount: (code: string | null) => call("keep_account", { code }),
  // Sync.
  getSyncStatus: () => call("get_sync_status"),
  getSyncAccount: () => call("get_sync_account"),
  enableSync: (name?: string | null) => call("enable_sync", { name: orNull(name ?? undefined) }),
  disableSync: () => call("disable_sync"),
  approveDevice: (device: string) => call("approve_device", { device }),
  rejectDevice: (device: string) => call("reject_device", { device }),
  removeDevice: (device: string) => call("remove_device", { device }),
  renameDevice: (device: string, name: string) => call("rename_device", { device, name }),
  requestMain: () => call("request_main"),
  answerMainRequest: (allow: boolean) => call("answer_main_request", { allow }),
  sendStartOverCode: () => call("send_start_over_code"),
  startOver: (code: string) => call("start_over", { code }),
  joinSyncAgain: () => call("join_sync_again"),
  dismissSyncNotice: (id: string) => call("dismiss_sync_notice", { id }),
  syncNow: () => call("sync_now"),
  copySyncReport: () => call<string>("copy_sync_report"),
};

const desktopCommands = {
  setCloseToTray: (enabled: boolean) => call("set_close_to_tray", { enabled }),
  getMcpStatus: () => call("get_mcp_status"),
  setMcpAccess: (access: string) => call("set_mcp_access", { access }),
  saveMcpb: () => call("save_mcpb"),
  repairCapture: () => call("repair_capture"),
  revealOfflineFolder: () => call("reveal_offline_folder"),
  hideToBackground: () => call("hide_to_background"),
  quitApp: () => call("quit_app"),
  getDesktop: keptAnswer(() => call<DesktopInfo>("get_desktop"), [k_window_resized]),
  getUpdateStatus: () => call("get_update_status"),
  checkForUpdates: () => call("check_for_updates"),
  installUpdate: () => call("install_update"),
  cancelUpdate: () => call("cancel_update"),
  setTrayLabels: (labels: { open: string; quit: string; tooltip: string }) => call("set_tray_labels", { labels }),
  getCaptureStatus: () => call("get_capture_status"),
  addBackupFolder: (title: string) => call("add_backup_folder", { title }),
  openBackupFolder: (id: string) => call("open_backup_folder", { id }),
  testBackupBucket: (settings: unknown, secret: string) => call("test_backup_bucket", { settings, secret }),
  addBackupBucket: (settings: unknown, secret: string, passphrase: string | null) =>
    call("add_backup_bucket", { settings, secret, passphrase }),
  revealExport: () => call("reveal_export"),
  revealLibraryPlace: (place: "data" | "backups" | "backup") => call("reveal_library_place", { place }),
  getAutostart: () => call<boolean>("get_autostart"),
  setAutostart: (enabled: boolean) => call("set_autostart", { enabled }),
  revealBackup: (fileName: string) => call("reveal_backup", { fileName }),
  getMcpSetup: () => call("get_mcp_setup"),
  revealSyncLog: () => call("reveal_sync_log"),
};

export type DesktopCommands = typeof desktopCommands;

export interface DesktopInfo {
  native_frame: boolean;
  linux: boolean;
  left: string[];
  right: string[];
  tray: boolean;
  appimage: boolean;
}

// Present only on the desktop platform; views that can do without test for it.
export const desktopSet: DesktopCommands | undefined = isDesktop ? desktopCommands : undefined;

export function desktop(): DesktopCommands {
  if (!desktopSet) throw new Error("A desktop-only call in a build without the desktop's commands");
  return desktopSet;
}

// For tests of the guard: the set as a build for another platform would see it.
export function desktopFor(record: PlatformRecord): DesktopCommands {
  if (record.platform !== "desktop") throw new Error("A desktop-only call in a build without the desktop's commands");
  return desktopCommands;
}
