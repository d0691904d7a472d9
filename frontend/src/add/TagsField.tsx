// How tags are typed: the chips field of the editor and the add-link dialog, the single-tag
// field with suggestions of the selection bar and triage, and the collection drop-down.

import { X } from "lucide-react";
import { useId, useRef, useState, type Ref } from "react";
import { useTranslation } from "react-i18next";
import { buildTree, collectionColour, flattenTree, pickerIndent, type Collection } from "../shared/tree";
import { ColourDot } from "../ui/primitives";
import { addTags, firstTag, hasSeparator, matchSuggestions, type TagSuggestion } from "./rules";
import { formatNumber } from "../i18n/i18n";

export function TagsField({
  id,
  tags,
  onChange,
  describedBy,
  inputRef,
}: {
  id?: string;
  tags: readonly string[];
  onChange: (tags: string[]) => void;
  describedBy?: string;
  inputRef?: Ref<HTMLInputElement>;
}) {
  const { t } = useTranslation();
  const [text, setText] = useState("");
  const composing = useRef(false);
  // The latest tags, so that two additions in one turn (typing, then leaving) both count.
  const latest = useRef(tags);
  latest.current = tags;

  const take = (typed: string) => {
    const next = addTags(latest.current, typed);
    setText("");
    if (next.length !== latest.current.length) {
      latest.current = next;
      onChange(next);
    }
  };

  return (
    <div className="nt-tags-field">
      {tags.map((tag) => (
        <span key={tag} className="nt-tag-chip">
          <span>{tag}</span>
          <button
            type="button"
            aria-label={t("editor.removeTag", { tag })}
            onClick={() => onChange(tags.filter((other) => other !== tag))}
          >
            <X size={12} aria-hidden />
          </button>
        </span>
      ))}
      <input
        id={id}
        ref={inputRef}
        value={text}
        placeholder={t("editor.tagsPlaceholder")}
        aria-describedby={describedBy}
        autoComplete="off"
        autoCorrect="off"
        autoCapitalize="off"
        spellCheck={false}
        onCompositionStart={() => (composing.current = true)}
        onCompositionEnd={(event) => {
          composing.current = false;
          const value = event.currentTarget.value;
          if (hasSeparator(value)) take(value);
        }}
        onChange={(event) => {
          const value = event.target.value;
          const native = event.nativeEvent as InputEvent;
          if (!composing.current && !native.isComposing && hasSeparator(value)) take(value);
          else setText(value);
        }}
        onKeyDown={(event) => {
          if (event.nativeEvent.isComposing || event.keyCode === 229) return;
          if ((event.key === "Enter" || event.key === ",") && text.trim() !== "") {
            event.preventDefault();
            take(text);
          } else if (event.key === "Enter" && text === "") {
            // Enter in an empty tag field does not add anything; the form may still submit.
          } else if (event.key === "Backspace" && text === "" && tags.length > 0) {
            event.preventDefault();
            onChange(tags.slice(0, -1));
          }
        }}
        onBlur={() => {
          if (text.trim() !== "") take(text);
        }}
      />
    </div>
  );
}

// One tag at a time, with library tags proposed while typing.
export function TagInput({
  label,
  placeholder,
  suggestions,
  onAdd,
  onClose,
}: {
  label: string;
  placeholder: string;
  suggestions?: readonly TagSuggestion[];
  onAdd: (tag: string) => void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const [text, setText] = useState("");
  // -1 is the "none" position.
  const [highlight, setHighlight] = useState(-1);
  const composing = useRef(false);
  const listId = useId();
  const shown = suggestions && text.trim() !== "" ? matchSuggestions(suggestions, text) : [];

  const addFirst = (typed: string) => {
    const tag = firstTag(typed);
    setText("");
    setHighlight(-1);
    if (tag !== undefined) onAdd(tag);
    else onClose();
  };

  return (
    <div className="nt-tag-input">
      <input
        aria-label={label}
        placeholder={placeholder}
        value={text}
        role={suggestions ? "combobox" : undefined}
        aria-expanded={suggestions ? shown.length > 0 : undefined}
        aria-controls={suggestions ? listId : undefined}
        aria-activedescendant={highlight >= 0 && shown[highlight] ? `${listId}-${highlight}` : undefined}
        autoComplete="off"
        autoCorrect="off"
        autoCapitalize="off"
        spellCheck={false}
        autoFocus
        onCompositionStart={() => (composing.current = true)}
        onCompositionEnd={(event) => {
          composing.current = false;
          if (hasSeparator(event.currentTarget.value)) addFirst(event.currentTarget.value);
        }}
        onChange={(event) => {
          const value = event.target.value;
          if (!composing.current && !(event.nativeEvent as InputEvent).isComposing && hasSeparator(value)) addFirst(value);
          else {
            setText(value);
            setHighlight(-1);
          }
        }}
        onKeyDown={(event) => {
          if (event.nativeEvent.isComposing || event.keyCode === 229) return;
          const positions = shown.length + 1;
          if (event.key === "ArrowDown" && shown.length > 0) {
            event.preventDefault();
            setHighlight((value) => ((value + 2) % positions) - 1);
          } else if (event.key === "ArrowUp" && shown.length > 0) {
            event.preventDefault();
            setHighlight((value) => ((value + positions) % positions) - 1);
          } else if (event.key === "Enter") {
            event.preventDefault();
            const chosen = highlight >= 0 ? shown[highlight] : undefined;
            if (chosen) {
              setText("");
              setHighlight(-1);
              onAdd(chosen.name);
            } else addFirst(text);
          } else if (event.key === "Escape") {
            event.preventDefault();
            event.stopPropagation();
            onClose();
          }
        }}
        onBlur={onClose}
      />
      {shown.length > 0 ? (
        <ul id={listId} role="listbox" aria-label={t("selection.tagSuggestions")} className="nt-tag-suggestions">
          {shown.map((tag, index) => (
            <li
              key={tag.id}
              id={`${listId}-${index}`}
              role="option"
              aria-selected={index === highlight}
              // Pressing keeps the focus in the field, so leaving does not close first.
              onMouseDown={(event) => {
                event.preventDefault();
                setText("");
                setHighlight(-1);
                onAdd(tag.name);
              }}
            >
              <span>{tag.name}</span>
              <span className="nt-count">{formatNumber(tag.count)}</span>
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}

export function CollectionSelect({
  id,
  value,
  collections,
  onChange,
}: {
  id?: string;
  value: number | null;
  collections: readonly Collection[];
  onChange: (id: number | null) => void;
}) {
  const { t } = useTranslation();
  const rows = flattenTree(buildTree(collections));
  const chosen = collections.find((collection) => collection.id === value);
  return (
    <div className="nt-collection-select">
      {chosen ? <ColourDot colour={collectionColour(chosen)} /> : null}
      <select id={id} value={value === null ? "" : String(value)} onChange={(event) => onChange(event.target.value === "" ? null : Number(event.target.value))}>
        <option value="">{t("card.noCollection")}</option>
        {rows.map((node) => (
          <option key={node.item.id} value={String(node.item.id)}>
            {pickerIndent(node.depth)}
            {node.item.name}
          </option>
        ))}
      </select>
      {/* The chosen name drawn over the select's own text, ending in an ellipsis where it
          does not fit: WebKit cuts a select's text short without one. */}
      <span className="nt-collection-select-name" aria-hidden="true">
        {chosen ? chosen.name : t("card.noCollection")}
      </span>
    </div>
  );
}
