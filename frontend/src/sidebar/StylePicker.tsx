// The floating picker of a collection's colour and icon; every choice applies at once.

import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { COLLECTION_COLOURS, COLLECTION_ICONS, type Collection } from "../shared/tree";
import { isEmoji, pickEmoji } from "../shared/view";
import { Button } from "../ui/primitives";
import { COLLECTION_ICON_SET, CollectionIcon } from "../library/pictures";

// The icon text counts only when it names a glyph or is an emoji.
function validIcon(icon: string | null | undefined): boolean {
  return Boolean(icon) && (COLLECTION_ICON_SET[icon!] !== undefined || isEmoji(icon!));
}

export function isColour(value: string | null | undefined): boolean {
  return value !== null && value !== undefined && (COLLECTION_COLOURS as readonly string[]).includes(value);
}

export interface Style {
  color: string | null;
  icon: string | null;
}

// What each control of the picker makes of the present style.
export function styleWithColour(present: Style, colour: string): Style {
  return { color: colour, icon: validIcon(present.icon) ? present.icon : null };
}

export function styleWithIcon(present: Style, icon: string): Style {
  return { color: isColour(present.color) ? present.color : null, icon };
}

// Typing in the emoji field; undefined when the style stays as it is.
export function styleFromEmojiText(present: Style, text: string): Style | undefined {
  const current = present.icon && isEmoji(present.icon) ? present.icon : null;
  if (text === "") return current ? { color: present.color, icon: null } : undefined;
  const emoji = pickEmoji(text, current);
  if (!emoji || emoji === present.icon) return undefined;
  return { color: present.color, icon: emoji };
}

const WIDTH = 288;
const COLUMNS = 8;

export function StylePicker({
  collection,
  anchor,
  onStyle,
  onClose,
}: {
  collection: Collection;
  anchor: DOMRect;
  onStyle: (style: Style) => void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const box = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState({ left: anchor.right + 8, top: anchor.top - 12 });
  const [emojiText, setEmojiText] = useState(collection.icon && isEmoji(collection.icon) ? collection.icon : "");
  const present: Style = { color: collection.color ?? null, icon: collection.icon ?? null };
  const colour = isColour(present.color) ? present.color : null;
  const colourRefs = useRef<(HTMLButtonElement | null)[]>([]);
  const iconRefs = useRef<(HTMLButtonElement | null)[]>([]);

  useLayoutEffect(() => {
    const height = box.current?.offsetHeight ?? 0;
    let left = anchor.right + 8;
    if (left + WIDTH > window.innerWidth - 8) left = anchor.left - 8 - WIDTH;
    left = Math.max(8, Math.min(left, window.innerWidth - 8 - WIDTH));
    const top = Math.max(8, Math.min(anchor.top - 12, window.innerHeight - 8 - height));
    setPlace({ left, top });
  }, [anchor]);

  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    box.current?.querySelector<HTMLElement>("[tabindex='0']")?.focus();
    const outside = (event: PointerEvent) => {
      if (box.current && !box.current.contains(event.target as Node)) onClose();
    };
    window.addEventListener("pointerdown", outside, true);
    return () => {
      window.removeEventListener("pointerdown", outside, true);
      if (before && before.isConnected) before.focus();
    };
    // Opened once per collection.
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const roving = (event: KeyboardEvent, refs: (HTMLButtonElement | null)[], index: number, count: number, vertical: number, choose: (i: number) => void) => {
    let next = -1;
    if (event.key === "ArrowRight") next = (index + 1) % count;
    else if (event.key === "ArrowLeft") next = (index - 1 + count) % count;
    else if (event.key === "ArrowDown" && vertical > 0) next = Math.min(count - 1, index + vertical);
    else if (event.key === "ArrowUp" && vertical > 0) next = Math.max(0, index - vertical);
    else if (event.key === "ArrowDown") next = (index + 1) % count;
    else if (event.key === "ArrowUp") next = (index - 1 + count) % count;
    if (next < 0) return;
    event.preventDefault();
    choose(next);
    refs[next]?.focus();
  };

  const iconIndex = COLLECTION_ICONS.findIndex((name) => name === present.icon);
  return (
    <div
      ref={box}
      role="dialog"
      aria-label={t("collectionStyle.label", { name: collection.name })}
      className="nt-style-picker"
      style={{ left: place.left, top: place.top, width: WIDTH }}
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.preventDefault();
          event.stopPropagation();
          onClose();
        }
      }}
    >
      <div className="nt-style-head">
        <CollectionIcon collection={collection} size={14} />
        <span className="nt-style-name">{collection.name}</span>
      </div>
      <div className="nt-eyebrow">{t("collectionStyle.title")}</div>
      <div role="radiogroup" aria-label={t("collectionStyle.colour")} className="nt-style-colours">
        {COLLECTION_COLOURS.map((name, index) => (
          <button
            key={name}
            ref={(element) => {
              colourRefs.current[index] = element;
            }}
            type="button"
            role="radio"
            aria-checked={colour === name}
            aria-label={t(`collectionStyle.colours.${name}`)}
            tabIndex={(colour ?? COLLECTION_COLOURS[0]) === name ? 0 : -1}
            className="nt-swatch"
            style={{ background: `var(--nt-${name})` }}
            onClick={() => onStyle(styleWithColour(present, name))}
            onKeyDown={(event) => roving(event, colourRefs.current, index, COLLECTION_COLOURS.length, 0, (i) => onStyle(styleWithColour(present, COLLECTION_COLOURS[i]!)))}
          />
        ))}
      </div>
      <div role="radiogroup" aria-label={t("collectionStyle.icon")} className="nt-style-icons" style={{ gridTemplateColumns: `repeat(${COLUMNS}, 1fr)` }}>
        {COLLECTION_ICONS.map((name, index) => {
          const Glyph = COLLECTION_ICON_SET[name]!;
          return (
            <button
              key={name}
              ref={(element) => {
                iconRefs.current[index] = element;
              }}
              type="button"
              role="radio"
              aria-checked={present.icon === name}
              aria-label={name}
              tabIndex={(iconIndex < 0 ? 0 : iconIndex) === index ? 0 : -1}
              className="nt-style-icon"
              onClick={() => onStyle(styleWithIcon(present, name))}
              onKeyDown={(event) => roving(event, iconRefs.current, index, COLLECTION_ICONS.length, COLUMNS, (i) => onStyle(styleWithIcon(present, COLLECTION_ICONS[i]!)))}
            >
              <Glyph size={16} aria-hidden />
            </button>
          );
        })}
      </div>
      <label className="nt-style-emoji">
        <span>{t("collectionStyle.emoji")}</span>
        <input
          value={emojiText}
          onChange={(event) => {
            const text = event.target.value;
            setEmojiText(text);
            const next = styleFromEmojiText(present, text);
            if (next) onStyle(next);
          }}
        />
      </label>
      <div className="nt-style-foot">
        <Button small look="ghost" disabled={!present.icon} onClick={() => onStyle({ color: present.color, icon: null })}>
          {t("collectionStyle.dot")}
        </Button>
        <span style={{ flex: 1 }} />
        <Button small look="primary" onClick={onClose}>
          {t("common.done")}
        </Button>
      </div>
    </div>
  );
}
