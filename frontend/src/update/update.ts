// The words of the update row, the update dialog and the Settings update row, from the update
// status the native side reports.

import { translate } from "../i18n/i18n";
import { downloadPercent, updateOffer, type UpdateStatus } from "../shared/view";

// Settings of the build: the host the download comes from and the product's download page.
export const UPDATE_SITE_HOST = "noraltac.app";
export const DOWNLOAD_PAGE = "https://noraltac.app/download/";

export interface FullUpdateStatus extends UpdateStatus {
  notes?: string[] | null;
  problem?: string | null;
  checked_at?: string | null;
}

export const PROBLEMS = ["no_connection", "bad_signature", "password_cancelled", "install_failed"] as const;

export interface RowTexts {
  // The row's tooltip and the strip icon's name.
  title: string;
  label: string;
  // The version, the percentage or "Retry" on the right.
  end: string | null;
  percent: number | undefined;
  tone: "available" | "downloading" | "installing" | "failed";
}

export function rowTexts(status: FullUpdateStatus | null | undefined): RowTexts | undefined {
  const offer = updateOffer(status);
  if (!offer) return undefined;
  const version = offer.version ?? "";
  const percent = downloadPercent(offer);
  switch (offer.state) {
    case "downloading": {
      const title = translate("update.downloading");
      return { title, label: title, end: percent === undefined ? null : `${percent}%`, percent, tone: "downloading" };
    }
    case "installing": {
      const title = translate("update.restarting");
      return { title, label: title, end: null, percent: undefined, tone: "installing" };
    }
    case "failed": {
      const title = translate("update.failed");
      return { title, label: title, end: translate("update.retry"), percent: undefined, tone: "failed" };
    }
    default:
      return { title: translate("update.available", { version }), label: translate("update.title"), end: version, percent: undefined, tone: "available" };
  }
}

export function dialogTitle(status: FullUpdateStatus): string {
  const version = status.version ?? "";
  switch (status.state) {
    case "downloading":
      return translate("update.downloadingTitle", { version });
    case "installing":
      return translate("update.installingTitle", { version });
    case "failed":
      return translate("update.failedTitle");
    default:
      return translate("update.available", { version });
  }
}

// Megabytes with at most one decimal in the language's number format.
export function megabytes(bytes: number, locale?: string): string {
  return new Intl.NumberFormat(locale, { style: "unit", unit: "megabyte", maximumFractionDigits: 1 }).format(bytes / 1_000_000);
}

export function sizeLine(status: FullUpdateStatus, locale?: string): string {
  const received = megabytes(status.received ?? 0, locale);
  return status.total ? translate("update.size", { received, total: megabytes(status.total, locale) }) : received;
}

export function problemText(problem: string | null | undefined): string {
  if (problem === "no_connection") return translate("update.problem.no_connection", { host: UPDATE_SITE_HOST });
  if (problem && (PROBLEMS as readonly string[]).includes(problem)) return translate(`update.problem.${problem}`);
  return translate("update.problem.failed");
}

// The Settings update row: its description and button.
export interface SettingsUpdateRow {
  text: string | null;
  button: "update" | "check" | "retry" | "checking" | null;
  primary: boolean;
}

export function settingsUpdateRow(status: FullUpdateStatus | null | undefined, selfUpdating: boolean, now: Date = new Date(), locale?: string): SettingsUpdateRow {
  const offer = updateOffer(status);
  if (offer) {
    const version = offer.version ?? "";
    const text =
      offer.state === "downloading"
        ? translate("settings.updateDownloading", { version, percent: downloadPercent(offer) ?? 0 })
        : offer.state === "installing"
          ? translate("settings.updateInstalling", { version })
          : offer.state === "failed"
            ? translate("settings.updateFailed", { version })
            : translate("settings.updateAvailable", { version });
    return { text, button: "update", primary: offer.state === "available" };
  }
  if (!selfUpdating) return { text: null, button: null, primary: false };
  switch (status?.state) {
    case "checking":
      return { text: translate("settings.checking"), button: "checking", primary: false };
    case "pacman":
      return { text: translate("settings.pacman"), button: null, primary: false };
    case "check_failed":
      return { text: translate("settings.checkFailed"), button: "retry", primary: false };
    case "up_to_date": {
      const at = status.checked_at ? new Date(status.checked_at) : null;
      if (!at || Number.isNaN(at.getTime())) return { text: translate("settings.notChecked"), button: "check", primary: false };
      const time = new Intl.DateTimeFormat(locale, { hour: "numeric", minute: "2-digit" }).format(at);
      const sameDay = at.getFullYear() === now.getFullYear() && at.getMonth() === now.getMonth() && at.getDate() === now.getDate();
      const date = new Intl.DateTimeFormat(locale, { day: "numeric", month: "short" }).format(at);
      return { text: sameDay ? translate("settings.upToDateToday", { time }) : translate("settings.upToDateOn", { date, time }), button: "check", primary: false };
    }
    default:
      return { text: translate("settings.notChecked"), button: "check", primary: false };
  }
}
