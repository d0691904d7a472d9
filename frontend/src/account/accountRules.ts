// The sign-in and deletion dialogs' rules: the code field, the resend countdown and the error
// words.

import { errorText, toCommandError } from "../api/errors";
import { translate } from "../i18n/i18n";

export const RESEND_SECONDS = 60;

export function codeDigits(typed: string): string {
  return typed.replace(/\D/g, "");
}

export function codeReady(typed: string): boolean {
  return codeDigits(typed).length >= 6;
}

export function countdownText(seconds: number): string {
  return `0:${String(Math.max(0, Math.min(59, seconds))).padStart(2, "0")}`;
}

export function signInErrorText(failure: unknown): string {
  const error = toCommandError(failure);
  if (error.detail === "too_many_messages") return translate("signIn.tooMany");
  if (error.code === "network") return translate("signIn.network");
  return errorText(error);
}

const DELETION_DETAILS = new Set(["fresh_sign_in", "review_account", "deletion_unknown"]);

export function deletionErrorText(failure: unknown): string {
  const error = toCommandError(failure);
  if (error.detail !== undefined && DELETION_DETAILS.has(error.detail)) return translate(`errors.detail.${error.detail}`);
  return signInErrorText(error);
}

export interface AccountInfo {
  email: string | null;
  pending_deletion: string | null;
}
