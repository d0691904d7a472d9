// The bar that floats over the library while bookmarks are selected, with the actions that
// apply to all of them (hidden ones included), and the hint under it.

import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ArchiveRestore, BookOpen, Download, FolderInput, RefreshCw, Star, Tag, Trash2, X } from "lucide-react";
import { TagInput } from "../add/TagsField";
import type { TagSuggestion } from "../add/rules";
import { collectionPickerEntries } from "../library/BookmarkItems";
import { elementAnchor, Menu, type Anchor, type MenuEntry } from "../library/Menu";
import type { Collection } from "../shared/tree";
import { deleteKeyLabel } from "../shared/view";
import type { SelectionStore } from "../stores/selection";

export interface SelectionActions {
  move: (collectionId: number | null) => void;
  newCollection: () => void;
  tag: (name: string) => void;
  favorite: (on: boolean) => void;
  reading: (on: boolean) => void;
  refresh: () => void;
  export: (format: "html" | "json" | "csv") => void;
  restore: () => void;
  deleteForever: () => void;
  trash: () => void;
}

type Popup = { kind: "move" | "export"; anchor: Anchor } | { kind: "tag" } | null;

function useSelection(selection: SelectionStore) {
  return useSyncExternalStore(
    (listener) => selection.subscribe(listener),
    () => `${selection.ids.size}:${selection.hidden}:${selection.allStarred}`,
  );
}

function BarButton({ label, keys, disabled, pressed, onClick, children }: { label: string; keys?: string; disabled: boolean; pressed?: boolean; onClick: (event: React.MouseEvent<HTMLButtonElement>) => void; children: ReactNode }) {
  return (
    <button
      type="button"
      className="nt-selection-button"
      title={keys ? `${label} [${keys}]` : label}
      aria-label={label}
      aria-pressed={pressed}
      disabled={disabled}
      onClick={onClick}
    >
      {children}
      <span>{label}</span>
    </button>
  );
}

export function SelectionBar({
  selection,
  narrowed,
  inTrash,
  inReading,
  busy,
  dragging,
  collections,
  tags,
  actions,
  notice,
}: {
  selection: SelectionStore;
  narrowed: boolean;
  inTrash: boolean;
  inReading: boolean;
  busy: boolean;
  dragging: boolean;
  collections: readonly Collection[];
  tags: readonly TagSuggestion[];
  actions: SelectionActions;
  // The notice, docked above the bar so that it never covers the bar's buttons.
  notice?: ReactNode;
}) {
  const { t } = useTranslation();
  useSelection(selection);
  const [popup, setPopup] = useState<Popup>(null);
  const count = selection.ids.size;
  const hidden = selection.hidden;
  const allStarred = selection.allStarred;
  useEffect(() => {
    if (count === 0) setPopup(null);
  }, [count]);
  if (count === 0) return null;

  const toggle = (kind: "move" | "export", event: React.MouseEvent<HTMLButtonElement>) =>
    setPopup((open) => (open?.kind === kind ? null : { kind, anchor: elementAnchor(event.currentTarget) }));
  const moveEntries = (): MenuEntry[] => [
    ...collectionPickerEntries(collections, (id) => actions.move(id), null),
    { kind: "separator" },
    { id: "new", label: t("selection.newCollection"), onSelect: () => actions.newCollection() },
  ];
  const exportEntries = (): MenuEntry[] => [
    { id: "html", label: t("more.exportHtml"), onSelect: () => actions.export("html") },
    { id: "json", label: t("more.exportJson"), onSelect: () => actions.export("json") },
    { id: "csv", label: t("more.exportCsv"), onSelect: () => actions.export("csv") },
  ];

  const hint = dragging
    ? t("drag.keys")
    : hidden > 0
      ? t(narrowed ? "selection.hiddenBySearch" : "selection.hiddenElsewhere", { count: hidden, total: count })
      : null;

  return (
    <div className="nt-selection-wrap">
      {notice}
      {popup?.kind === "tag" ? (
        <div className="nt-selection-tag">
          <TagInput
            label={t("selection.tagLabel")}
            placeholder={t("selection.tagPlaceholder")}
            suggestions={tags}
            onAdd={(tag) => {
              setPopup(null);
              actions.tag(tag);
            }}
            onClose={() => setPopup(null)}
          />
        </div>
      ) : null}
      <div role="toolbar" aria-label={t("selection.label")} className="nt-selection-bar">
        <strong className="nt-selection-count">{t("selection.selected", { count })}</strong>
        <span className="nt-selection-divider" aria-hidden />
        {inTrash ? (
          <>
            <BarButton label={t("trash.restore")} disabled={busy} onClick={() => actions.restore()}>
              <ArchiveRestore size={16} aria-hidden />
            </BarButton>
            <BarButton label={t("selection.export")} disabled={busy} onClick={(event) => toggle("export", event)}>
              <Download size={16} aria-hidden />
            </BarButton>
            <BarButton label={t("trash.deleteForever")} keys={deleteKeyLabel()} disabled={busy} onClick={() => actions.deleteForever()}>
              <Trash2 size={16} aria-hidden />
            </BarButton>
          </>
        ) : (
          <>
            <BarButton label={t("selection.move")} disabled={busy} onClick={(event) => toggle("move", event)}>
              <FolderInput size={16} aria-hidden />
            </BarButton>
            <BarButton label={t("selection.tag")} disabled={busy} onClick={() => setPopup((open) => (open?.kind === "tag" ? null : { kind: "tag" }))}>
              <Tag size={16} aria-hidden />
            </BarButton>
            <BarButton label={allStarred ? t("selection.unfavoriteName") : t("selection.favorite")} disabled={busy} pressed={allStarred} onClick={() => actions.favorite(!allStarred)}>
              <Star size={16} aria-hidden fill={allStarred ? "currentColor" : "none"} />
            </BarButton>
            <BarButton label={inReading ? t("selection.fromReading") : t("selection.toReading")} keys="R" disabled={busy} onClick={() => actions.reading(!inReading)}>
              <BookOpen size={16} aria-hidden />
            </BarButton>
            <BarButton label={t("selection.refresh")} disabled={busy} onClick={() => actions.refresh()}>
              <RefreshCw size={16} aria-hidden />
            </BarButton>
            <BarButton label={t("selection.export")} disabled={busy} onClick={(event) => toggle("export", event)}>
              <Download size={16} aria-hidden />
            </BarButton>
            <BarButton label={t("selection.trash")} keys={deleteKeyLabel()} disabled={busy} onClick={() => actions.trash()}>
              <Trash2 size={16} aria-hidden />
            </BarButton>
          </>
        )}
        <span className="nt-selection-divider" aria-hidden />
        <BarButton label={t("selection.clear")} keys="Esc" disabled={false} onClick={() => selection.clear()}>
          <X size={16} aria-hidden />
        </BarButton>
      </div>
      {hint ? <div className="nt-selection-hint">{hint}</div> : null}
      {popup && popup.kind !== "tag" ? (
        <Menu
          entries={popup.kind === "move" ? moveEntries() : exportEntries()}
          anchor={popup.anchor}
          align="start"
          width={popup.kind === "move" ? 292 : 232}
          label={popup.kind === "move" ? t("selection.move") : t("selection.export")}
          onClose={() => setPopup(null)}
        />
      ) : null}
    </div>
  );
}
