// The bucket fields as typed, the settings sent for them, the passphrase rule and the labels
// of archives.

export interface BucketFields {
  endpoint: string;
  region: string;
  bucket: string;
  prefix: string;
  pathStyle: boolean;
  keyId: string;
  secret: string;
  plainHttpOk: boolean;
}

export const EMPTY_BUCKET: BucketFields = Object.freeze({
  endpoint: "",
  region: "auto",
  bucket: "",
  prefix: "noral-tac/",
  pathStyle: true,
  keyId: "",
  secret: "",
  plainHttpOk: false,
});

export interface BucketSettings {
  endpoint: string;
  region: string;
  bucket: string;
  prefix: string;
  path_style: boolean;
  key_id: string;
  plain_http_ok: boolean;
}

const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//;

export function isPlainHttp(endpoint: string): boolean {
  return endpoint.trim().toLowerCase().startsWith("http://");
}

// The secret travels beside the settings, never inside them.
export function bucketSettings(fields: BucketFields): BucketSettings {
  let endpoint = fields.endpoint.trim().replace(/\/+$/, "");
  if (endpoint && !SCHEME.test(endpoint)) endpoint = `https://${endpoint}`;
  let prefix = fields.prefix.trim().replace(/^\/+/, "");
  if (prefix && !prefix.endsWith("/")) prefix += "/";
  return {
    endpoint,
    region: fields.region.trim() || "auto",
    bucket: fields.bucket.trim(),
    prefix,
    path_style: fields.pathStyle,
    key_id: fields.keyId.trim(),
    plain_http_ok: isPlainHttp(endpoint) && fields.plainHttpOk,
  };
}

// Filled in, and https or plain http allowed.
export function bucketComplete(fields: BucketFields): boolean {
  const settings = bucketSettings(fields);
  if (!settings.endpoint || !settings.bucket || !settings.key_id || !fields.secret) return false;
  return !isPlainHttp(settings.endpoint) || fields.plainHttpOk;
}

// What a test was made with: any later change of a field no longer matches.
export function bucketFingerprint(fields: BucketFields): string {
  return JSON.stringify([bucketSettings(fields), fields.secret]);
}

export const PASSPHRASE_MIN = 8;

export interface PassphraseCheck {
  ready: boolean;
  short: boolean;
  mismatch: boolean;
}

// With a key made by another computer one field, checked by the native side; otherwise at
// least eight characters, typed twice.
export function passphraseCheck(encrypt: boolean, keyExists: boolean, first: string, second: string): PassphraseCheck {
  if (!encrypt) return { ready: true, short: false, mismatch: false };
  if (!first) return { ready: false, short: false, mismatch: false };
  if (keyExists) return { ready: true, short: false, mismatch: false };
  const short = [...first].length < PASSPHRASE_MIN;
  const mismatch = second.length > 0 && second !== first;
  return { ready: !short && second === first, short, mismatch };
}

export interface ArchiveEntry {
  key: string;
  created_at: string;
  size: number;
  sealed: boolean;
  computer: string;
  computer_id: string;
}

// A computer name shared with another computer in the same list carries six characters of
// its id.
export function computerLabel(entry: ArchiveEntry, list: readonly ArchiveEntry[]): string {
  const shared = list.some((other) => other.computer === entry.computer && other.computer_id !== entry.computer_id);
  return shared ? `${entry.computer} (${[...entry.computer_id].slice(0, 6).join("")})` : entry.computer;
}
