// Control and bidi-override characters taken out of outside text, then at most `max`
// characters kept (with "…" when clipped).

// C0 and C1 controls, the bidi embeddings, overrides and isolates, and the marks.
const CONTROLS = /[\u0000-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069\u061c]/g;

export function withoutControls(text: string): string {
  return text.replace(CONTROLS, " ").replace(/ {2,}/g, " ");
}

export function clipForShow(text: string, max: number): string {
  const clean = withoutControls(text);
  if (clean.length <= max) return clean;
  const chars = [...clean];
  return chars.length <= max ? clean : `${chars.slice(0, max - 1).join("")}…`;
}
