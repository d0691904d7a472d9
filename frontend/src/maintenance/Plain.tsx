// Outside text drawn as text: bidi isolated, control characters shown as nothing, and clipped
// before it reaches the page so that a 10,000-character title costs nothing to lay out.

import { clipForShow } from "./plainText";

export function Plain({ text, className, max = 300 }: { text: string; className?: string; max?: number }) {
  const shown = clipForShow(text, max);
  return (
    <bdi className={`nt-plain ${className ?? ""}`.trim()} title={shown.length < text.length ? clipForShow(text, 2000) : undefined}>
      {shown}
    </bdi>
  );
}
