// One line of the backup-folder list, worked out from a backup place.

import { currentLanguage, translate } from "../i18n/i18n";
import { sizeText } from "../shared/view";
import { dateFormat } from "../settings/settingsText";

export interface BackupPlace {
  id: string;
  kind: "folder" | "bucket" | string;
  path: string;
  unreachable: boolean;
  problem?: string | null;
  last_copy_at?: string | null;
  checked_at?: string | null;
  size?: number | null;
  sealed?: boolean;
}

const REASONS: Record<string, string> = {
  wrong_keys: "errors.reason.bucket_wrong_keys",
  no_bucket: "errors.reason.bucket_missing",
  offline: "errors.reason.bucket_offline",
  refused: "errors.reason.bucket_refused",
};

// "today, 09:30", "yesterday, 18:05", "3 Dec, 09:30" (the year only when not this one).
export function placeWhen(at: string, now: Date = new Date(), locale: string = currentLanguage()): string {
  const date = new Date(at);
  if (Number.isNaN(date.getTime())) return at;
  const time = dateFormat(locale, { hour: "2-digit", minute: "2-digit" }).format(date);
  const midnight = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const days = Math.round((midnight(now) - midnight(date)) / 86_400_000);
  if (days === 0) return translate("backupPlaces.today", { time });
  if (days === 1) return translate("backupPlaces.yesterday", { time });
  const day = dateFormat(locale, { day: "numeric", month: "short", ...(date.getFullYear() !== now.getFullYear() ? { year: "numeric" } : {}) }).format(date);
  return translate("backupPlaces.on", { date: day, time });
}

// The line split where the path goes, so the path alone is shortened with an ellipsis while
// the words around it stay whole.
export interface PlaceLine {
  before: string;
  path: string;
  after: string;
  unreachable: boolean;
}

function around(text: string): { before: string; after: string } {
  const marker = "\u0000PATH\u0000";
  const at = text.indexOf(marker);
  return at < 0 ? { before: "", after: text } : { before: text.slice(0, at), after: text.slice(at + marker.length) };
}

export function placeLine(place: BackupPlace, now: Date = new Date()): PlaceLine {
  const marker = "\u0000PATH\u0000";
  const bucket = place.kind === "bucket";
  if (place.unreachable) {
    let text: string;
    const reason = place.problem ? REASONS[place.problem] : undefined;
    if (bucket && reason) text = translate("backupPlaces.bucket.unreachable", { path: marker, reason: translate(reason) });
    else if (bucket) text = translate("backupPlaces.bucket.notMade", { path: marker });
    else text = translate("backupPlaces.folder.unreachable", { path: marker });
    return { ...around(text), path: place.path, unreachable: true };
  }
  let after: string;
  if (!place.last_copy_at) after = translate(bucket ? "backupPlaces.bucket.none" : "backupPlaces.folder.none");
  else if (!bucket) after = translate("backupPlaces.folder.last", { when: placeWhen(place.last_copy_at, now) });
  else {
    after = translate("backupPlaces.bucket.last", { when: placeWhen(place.last_copy_at, now) });
    const checked = place.checked_at ? new Date(place.checked_at).getTime() : NaN;
    const last = new Date(place.last_copy_at).getTime();
    if (!Number.isNaN(checked) && !Number.isNaN(last) && checked > last) after += ` · ${translate("backupPlaces.bucket.upToDate")}`;
    else if (typeof place.size === "number") after += ` · ${sizeText(place.size, currentLanguage())}`;
  }
  return { before: "", path: place.path, after: ` · ${after}`, unreachable: false };
}
