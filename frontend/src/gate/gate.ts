// What the library gate knows of the library's open state, and the texts of a failure.

import { sentenceGap } from "../i18n/i18n";

export interface OpenFailure {
  code: string;
  detail: string;
  database: string;
  backup: string | null;
  schema: number | null;
  supported: number;
  version: string;
}

export type LibraryStatus =
  | { state: "opening" }
  | { state: "ready"; damaged?: boolean; moved_aside?: string | null }
  | ({ state: "failed" } & OpenFailure);

export interface FailureOffer {
  retry: boolean;
  reveal: "data" | "backup";
  restore: boolean;
}

const OFFERS: Record<string, FailureOffer> = {
  DB_LOCKED: { retry: true, reveal: "data", restore: false },
  DB_NEWER_SCHEMA: { retry: false, reveal: "data", restore: false },
  DB_FOREIGN: { retry: true, reveal: "data", restore: true },
  DB_NOT_DATABASE: { retry: true, reveal: "data", restore: true },
  DB_CORRUPT: { retry: true, reveal: "data", restore: true },
  BACKUP_FAILED: { retry: true, reveal: "data", restore: false },
  MIGRATION_FAILED: { retry: false, reveal: "backup", restore: false },
  DB_OPEN_FAILED: { retry: true, reveal: "data", restore: false },
};

export const FAILURE_CODES = Object.keys(OFFERS);

// A code this version does not know is offered what a generic open failure is.
export function failureOffer(code: string): FailureOffer {
  return OFFERS[code] ?? OFFERS.DB_OPEN_FAILED!;
}

export function knownCode(code: string): string {
  return code in OFFERS ? code : "DB_OPEN_FAILED";
}

export function fileName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? path;
}

export function failureReport(failure: OpenFailure, language: string): string {
  const lines = [`Noral Tac ${failure.version}`, `Code: ${failure.code}`];
  if (failure.detail) lines.push(`Detail: ${failure.detail}`);
  if (failure.database) lines.push(`Library: ${failure.database}`);
  if (failure.backup) lines.push(`Backup: ${failure.backup}`);
  if (failure.schema !== null && failure.schema !== undefined) {
    lines.push(`Schema: ${failure.schema} (supported ${failure.supported})`);
  }
  lines.push(`Language: ${language}`);
  return lines.join("\n");
}

export type Translate = (key: string, values?: Record<string, unknown>) => string;

export function failureTexts(failure: OpenFailure, t: Translate): { title: string; body: string } {
  const code = knownCode(failure.code);
  const values: Record<string, unknown> = {
    detail: failure.detail.replace(/\.$/, ""),
    schema: failure.schema,
    supported: failure.supported,
    backup: failure.backup,
  };
  if (code === "MIGRATION_FAILED") {
    values.backupNote = failure.backup ? sentenceGap() + t("gate.MIGRATION_FAILED.backupNote", { backup: failure.backup }) : "";
  }
  return { title: t(`gate.${code}.title`), body: t(`gate.${code}.body`, values) };
}

export function isStatus(value: unknown): value is LibraryStatus {
  if (typeof value !== "object" || value === null) return false;
  const state = (value as { state?: unknown }).state;
  return state === "opening" || state === "ready" || state === "failed";
}
