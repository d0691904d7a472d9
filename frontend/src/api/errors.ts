// The one error value every command failure reaches a view as, and the words shown for it.

import { translate } from "../i18n/i18n";

export class CommandError extends Error {
  readonly code: string;
  declare readonly detail?: string;

  constructor(code: string, message: string, detail?: string) {
    super(message);
    this.name = "CommandError";
    this.code = code;
    if (detail !== undefined) this.detail = detail;
  }
}

function isText(value: unknown): value is string {
  return typeof value === "string";
}

export function toCommandError(failure: unknown): CommandError {
  if (failure instanceof CommandError) return failure;
  if (typeof failure === "object" && failure !== null) {
    const record = failure as { code?: unknown; message?: unknown; detail?: unknown };
    if (isText(record.code) && isText(record.message)) {
      return new CommandError(
        record.code,
        record.message,
        isText(record.detail) ? record.detail : undefined,
      );
    }
  }
  const message = failure instanceof Error ? failure.message : String(failure);
  return new CommandError("internal", message);
}

const STORAGE_CODES = new Set(["disk_full", "read_only", "database_busy"]);
const SENTENCE_CODES = new Set(["not_found", "conflict", "invalid_request"]);

// The message as part of a sentence of ours: one closing full stop is ours to write.
function withoutFinalStop(message: string): string {
  return message.endsWith(".") ? message.slice(0, -1) : message;
}

export function errorText(failure: unknown): string {
  const error = toCommandError(failure);
  if (error.detail !== undefined) return translate(`errors.detail.${error.detail}`);
  if (STORAGE_CODES.has(error.code)) return translate(`errors.${error.code}`);
  if (SENTENCE_CODES.has(error.code)) return translate(`errors.code.${error.code}`);
  return translate("errors.code.internal", { message: withoutFinalStop(error.message) });
}

export function errorReason(failure: unknown): string {
  const error = toCommandError(failure);
  if (error.detail !== undefined) return translate(`errors.reason.${error.detail}`);
  if (STORAGE_CODES.has(error.code) || SENTENCE_CODES.has(error.code)) {
    return translate(`errors.reason.${error.code}`);
  }
  return translate("errors.reason.internal", { message: withoutFinalStop(error.message) });
}

// The reason keys of the problems a storage bucket reports in the backup-folder status.
const BUCKET_PROBLEMS: Record<string, string> = {
  wrong_keys: "bucket_wrong_keys",
  no_bucket: "bucket_missing",
  offline: "bucket_offline",
  refused: "bucket_refused",
  keyring: "bucket_keyring",
};

export function bucketProblemReason(problem: string): string | undefined {
  const key = BUCKET_PROBLEMS[problem];
  return key === undefined ? undefined : translate(`errors.reason.${key}`);
}
