// The bookmark editor: title, collection, tags and note of one bookmark. It closes only
// after a save that succeeded; a failed save keeps every value in the form.

import { ExternalLink } from "lucide-react";
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../api/errors";
import { shortAddress } from "../add/rules";
import { CollectionSelect, TagsField } from "../add/TagsField";
import type { Collection } from "../shared/tree";
import { ctrlKeyText } from "../shared/view";
import { Button, KeyCap } from "../ui/primitives";

export interface EditedBookmark {
  id: number;
  url: string;
  title: string;
  notes?: string | null;
  collection_id?: number | null;
  tags?: readonly string[];
  favicon_url?: string | null;
  image_url?: string | null;
}

export interface EditorChanges {
  title: string;
  notes: string;
  collection_id: number | null;
  tags: string[];
}

export type EditorField = "notes" | "tags";

export interface FieldRequest {
  counter: number;
  field: EditorField;
}

// Shared by every editor panel of the run, so reopening the panel does not repeat an old
// request.
let highestHonoured = 0;

export function takeFieldRequest(request: FieldRequest | null | undefined): EditorField | undefined {
  if (!request || request.counter <= highestHonoured) return undefined;
  highestHonoured = request.counter;
  return request.field;
}

// Validation of the form before anything is sent: a title of nothing but spaces is refused.
export function editorChanges(values: { title: string; notes: string; collection: number | null; tags: readonly string[] }): EditorChanges | "titleRequired" {
  const title = values.title.trim();
  if (title === "") return "titleRequired";
  return { title, notes: values.notes, collection_id: values.collection, tags: [...values.tags] };
}

export function EditorPanel({
  bookmark,
  fieldRequest,
  collections,
  onSave,
  onOpen,
  onDelete,
  onCancel,
  picture,
  siteIcon,
}: {
  bookmark: EditedBookmark;
  fieldRequest?: FieldRequest | null;
  collections: readonly Collection[];
  // Rejects when the save failed; the panel is closed by the caller after a success.
  onSave: (changes: EditorChanges) => Promise<unknown>;
  onOpen: (url: string) => void;
  onDelete: (bookmark: EditedBookmark) => void;
  onCancel: () => void;
  picture?: ReactNode;
  siteIcon?: ReactNode;
}) {
  const { t } = useTranslation();
  const ids = useId();
  const [title, setTitle] = useState(bookmark.title);
  const [notes, setNotes] = useState(bookmark.notes ?? "");
  const [collection, setCollection] = useState<number | null>(bookmark.collection_id ?? null);
  const [tags, setTags] = useState<string[]>([...(bookmark.tags ?? [])]);
  const [titleError, setTitleError] = useState(false);
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const titleRef = useRef<HTMLInputElement>(null);
  const notesRef = useRef<HTMLTextAreaElement>(null);
  const tagsRef = useRef<HTMLInputElement>(null);
  const formRef = useRef<HTMLFormElement>(null);
  const live = useRef(true);
  // The values as they are at the moment of saving, read after a tag being typed was added.
  const values = useRef({ title, notes, collection, tags });
  values.current = { title, notes, collection, tags };

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  useEffect(() => {
    const field = takeFieldRequest(fieldRequest);
    if (field === "tags") tagsRef.current?.focus();
    else if (field === "notes") {
      const note = notesRef.current;
      if (note) {
        note.focus();
        note.setSelectionRange(note.value.length, note.value.length);
      }
    } else titleRef.current?.focus();
    // Only a new request moves the focus.
  }, [fieldRequest]);

  const save = async () => {
    if (saving) return;
    const changes = editorChanges(values.current);
    if (changes === "titleRequired") {
      setTitleError(true);
      titleRef.current?.focus();
      return;
    }
    setSaving(true);
    setFailure(null);
    try {
      await onSave(changes);
    } catch (error) {
      if (live.current) setFailure(errorText(error));
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const submitSoon = () => {
    // Leaving the field first adds a half-typed tag; the state it sets is read next turn.
    const active = document.activeElement;
    if (active instanceof HTMLElement && formRef.current?.contains(active)) active.blur();
    window.setTimeout(() => void save(), 0);
  };

  const addressText = shortAddress(bookmark.url);
  const failed = failure !== null;

  return (
    <form
      ref={formRef}
      className="nt-editor"
      aria-label={t("editor.label")}
      noValidate
      onSubmit={(event) => {
        event.preventDefault();
        void save();
      }}
      onKeyDown={(event) => {
        if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
          event.preventDefault();
          submitSoon();
        }
      }}
    >
      <button type="button" className="nt-editor-picture" aria-label={t("card.openInBrowserOf", { title: bookmark.title })} onClick={() => onOpen(bookmark.url)}>
        {picture ?? <span className="nt-editor-cover" aria-hidden>{[...bookmark.title.trim()][0] ?? ""}</span>}
      </button>
      <button type="button" className="nt-editor-address" title={bookmark.url} onClick={() => onOpen(bookmark.url)}>
        {siteIcon}
        <span className="nt-editor-address-text">{addressText}</span>
        <ExternalLink size={14} aria-hidden />
      </button>

      <div className="nt-field">
        <label htmlFor={`${ids}-title`}>{t("editor.title")}</label>
        <input
          id={`${ids}-title`}
          ref={titleRef}
          value={title}
          aria-invalid={titleError || undefined}
          aria-describedby={titleError ? `${ids}-title-error` : undefined}
          onChange={(event) => {
            setTitle(event.target.value);
            setTitleError(false);
          }}
        />
        {titleError ? (
          <div id={`${ids}-title-error`} role="alert" className="nt-error-line">
            {t("editor.titleRequired")}
          </div>
        ) : null}
      </div>

      <div className="nt-editor-columns">
        <div className="nt-field">
          <label htmlFor={`${ids}-collection`}>{t("editor.collection")}</label>
          <CollectionSelect id={`${ids}-collection`} value={collection} collections={collections} onChange={setCollection} />
        </div>
        <div className="nt-field">
          <label htmlFor={`${ids}-tags`}>{t("editor.tags")}</label>
          <TagsField id={`${ids}-tags`} tags={tags} onChange={setTags} inputRef={tagsRef} />
        </div>
      </div>

      <div className="nt-field">
        <label htmlFor={`${ids}-notes`}>{t("editor.notes")}</label>
        <textarea id={`${ids}-notes`} ref={notesRef} rows={3} value={notes} placeholder={t("editor.notesPlaceholder")} onChange={(event) => setNotes(event.target.value)} />
      </div>

      {failed ? (
        <div role="alert" className="nt-error-line nt-editor-failure">
          {t("editor.saveFailed")} {failure}
        </div>
      ) : null}

      <div className="nt-editor-footer">
        <Button look="ghost" className="nt-editor-trash" onClick={() => onDelete(bookmark)} disabled={saving}>
          {t("card.delete")}
        </Button>
        <span style={{ flex: 1 }} />
        <Button look="secondary" onClick={onCancel}>
          {t("editor.cancel")}
        </Button>
        <Button look="primary" type="submit" disabled={saving}>
          {saving ? t("editor.saving") : failed ? t("editor.saveAgain") : t("editor.save")}
          <KeyCap>{ctrlKeyText("↵")}</KeyCap>
        </Button>
      </div>
    </form>
  );
}
