// The feedback form's checks: the message's length in code points and the e-mail address.

export const MESSAGE_MAX = 5000;

export function messageLength(message: string): number {
  return [...message.trim()].length;
}

export function messageSendable(message: string): boolean {
  const length = messageLength(message);
  return length >= 1 && length <= MESSAGE_MAX;
}

// Text without white space or "@" before a single "@", a dot after it with at least two
// characters after the last dot, at most 254 characters in all.
export function emailLooksRight(email: string): boolean {
  if (email.length === 0 || [...email].length > 254) return false;
  if (/\s/u.test(email)) return false;
  const at = email.indexOf("@");
  if (at <= 0 || email.indexOf("@", at + 1) !== -1) return false;
  const domain = email.slice(at + 1);
  const dot = domain.lastIndexOf(".");
  if (dot < 0) return false;
  return [...domain.slice(dot + 1)].length >= 2;
}

export type FeedbackKind = "bug" | "idea" | "question";

export interface FeedbackDraft {
  kind: FeedbackKind;
  message: string;
  email: string;
  attach: boolean;
}

export const EMPTY_DRAFT: FeedbackDraft = Object.freeze({ kind: "bug", message: "", email: "", attach: true });

// What "Copy text" puts on the clipboard.
export function copiedText(kindLabel: string, draft: FeedbackDraft, report: string | null): string {
  const email = draft.email.trim();
  const parts = [email ? `${kindLabel} · ${email}` : kindLabel, "", draft.message.trim()];
  if (draft.attach && report) parts.push("", report);
  return parts.join("\n");
}

// The failures the feedback dialog words itself: its text is kept and can be copied.
const OWN_DETAILS = new Set(["no_connection", "service_failed", "too_many_messages", "proxy_failed", "no_connection_or_proxy", "no_connection_or_system_proxy"]);

export function feedbackErrorKey(detail: string | undefined): string | undefined {
  return detail !== undefined && OWN_DETAILS.has(detail) ? `feedback.error.${detail}` : undefined;
}
