// The lists import dialog: a shareable list file (dropped, picked, opened from the system or
// linked from the web) is read by the native side, compared with the library, and imported
// into the place the person chooses. Reading, downloading, comparing and importing are all
// native; this dialog shows the states and sends the choices.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type HTMLAttributes } from "react";
import { useTranslation } from "react-i18next";
import { commands, listen } from "../api/api";
import { errorText } from "../api/errors";
import type { OpenRequest } from "../intake/intake";
import type { Collection } from "../shared/tree";
import { buildTree, flattenTree } from "../shared/tree";
import { Dialog, DialogBody, DialogFooter } from "../ui/dialog";
import { MeasuredRows } from "../ui/measuredRows";
import { Button, ErrorLine } from "../ui/primitives";
import { groupState, ROW_ESTIMATES, rowEntries, shownGroups, taken, takenCounts, toggleGroup, toggleItem, updatedText, type Choices, type ListGroup, type ListItem, type RowEntry, type ShownGroup } from "./listRows";
import { formatNumber, shownLanguage } from "../i18n/i18n";
import { withoutControls } from "../maintenance/plainText";

const ROW_OVERSCAN = 8;

const MAKER_SITE = "https://noraltac.app/";
const MAKER_NAME = "Noral";

interface Preview {
  meta?: { title?: string; description?: string; author_name?: string; updated?: string; version?: string };
  source?: string;
  links?: number;
  feeds?: number;
  sections?: number;
  new_links?: number;
  already_saved?: number;
  in_trash?: number;
  repeated?: number;
  not_web?: number;
  invalid?: number;
  skipped_items?: number;
  new_feeds?: { url: string }[];
  existing_collection?: { id: number; name: string } | null;
  newer?: boolean;
  skipped_details?: number;
  groups?: ListGroup[];
}

// At first every new link is taken and every new feed followed.
export function defaultChoices(preview: Preview): Choices {
  return { leftOut: new Set(), follow: new Set((preview.new_feeds ?? []).map((feed) => feed.url)) };
}

interface Report {
  added?: number;
  already_saved?: number;
  in_trash?: number;
  repeated?: number;
  not_web?: number;
  invalid?: number;
  skipped_items?: number;
  feeds_followed?: number;
  feeds_already?: number;
  collection_id?: number | null;
}

type State =
  | { state: "reading" }
  | { state: "ask"; url: string }
  | { state: "downloading"; url: string; received: number; total: number | null }
  | { state: "failed"; url: string; key: string; status?: number }
  | { state: "newer" }
  | { state: "otherApp"; app: string }
  | { state: "notList"; reason: string }
  | { state: "preview"; preview: Preview; text: string; error: string | null }
  | { state: "importing"; done: number; total: number; preview: Preview; text: string }
  | { state: "report"; report: Report; toInbox: boolean };

// "my-app_2" → "Noral My app 2": the app value made readable, behind the maker's name.
export function otherAppName(app: string): string {
  const cleaned = app.replace(/[^\p{L}\p{N}]+/gu, " ").trim().slice(0, 24).trim();
  if (cleaned === "") return MAKER_NAME;
  return `${MAKER_NAME} ${cleaned[0]!.toUpperCase()}${cleaned.slice(1)}`;
}

// An address's host, or for an address no parser takes, the address with its control and
// bidi characters taken out, so that nothing in it can turn the text around.
function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return withoutControls(url);
  }
}

// The address as the parser writes it, where bidi controls and other invisible characters
// come out percent-encoded; drawn left to right in an isolate of its own.
function shownAddress(url: string): string {
  try {
    return new URL(url).href;
  } catch {
    return withoutControls(url);
  }
}

// The file name of a list's address: its last path segment, decoded where it can be.
function fileNameOf(url: string): string {
  let segment: string;
  try {
    segment = new URL(url).pathname.split("/").pop() ?? "";
  } catch {
    return "";
  }
  try {
    return withoutControls(decodeURIComponent(segment));
  } catch {
    return segment;
  }
}

type Destination = { kind: "list" } | { kind: "existing"; id: number } | { kind: "none" } | { kind: "bare" };

export function importOptions(preview: Preview, destination: Destination, toInbox: boolean, choices: Choices = defaultChoices(preview)) {
  const collection =
    destination.kind === "existing"
      ? { kind: "existing", id: destination.id }
      : destination.kind === "list"
        ? preview.existing_collection
          ? { kind: "existing", id: preview.existing_collection.id }
          : { kind: "new", name: preview.meta?.title ?? "" }
        : { kind: "none" };
  return {
    collection,
    to_inbox: toInbox,
    sections_as_tags: destination.kind !== "bare",
    existing_links: "leave",
    follow_feeds: (preview.new_feeds ?? []).map((feed) => feed.url).filter((url) => choices.follow.has(url)),
    leave_out: [...choices.leftOut],
  };
}

export function ListImportDialog({
  request,
  collections,
  setBusy,
  onImported,
  onShowCollection,
  onCheckUpdates,
  onClose,
}: {
  request: OpenRequest;
  collections: readonly Collection[];
  setBusy: (busy: boolean) => void;
  onImported: () => void;
  onShowCollection: (id: number) => void;
  onCheckUpdates: () => void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const [state, setState] = useState<State>(request.kind === "ntac-url" ? { state: "ask", url: request.url } : { state: "reading" });
  const [destination, setDestination] = useState<Destination>({ kind: "list" });
  const [toInbox, setToInbox] = useState(false);
  const [choices, setChoices] = useState<Choices>({ leftOut: new Set(), follow: new Set() });
  const [opened, setOpened] = useState<ReadonlySet<string>>(new Set());
  const ticket = useRef<number | null>(null);
  const name = request.kind === "ntac" ? request.name : request.kind === "ntac-path" ? (request.path.split("/").pop() ?? request.path) : hostOf(request.url);

  const previewText = async (text: string, source: string) => {
    try {
      const answer = (await commands.previewList(text, source)) as { outcome: string; app?: string; preview?: Preview } & Preview;
      if (answer.outcome === "ready") {
        // The native side answers the preview under `preview`.
        const preview: Preview = answer.preview ?? answer;
        setChoices(defaultChoices(preview));
        setOpened(new Set());
        setState({ state: "preview", preview, text, error: null });
      }
      else if (answer.outcome === "needs_newer_app") setState({ state: "newer" });
      else if (answer.outcome === "other_app") setState({ state: "otherApp", app: answer.app ?? "" });
      else setState({ state: "notList", reason: answer.outcome });
    } catch {
      setState({ state: "notList", reason: "unreadable" });
    }
  };

  useEffect(() => {
    if (request.kind === "ntac") void previewText(request.text, request.name);
    else if (request.kind === "ntac-path") {
      (commands.readListFile(request.path) as Promise<{ outcome: string; text?: string; name?: string }>).then(
        (answer) => {
          if (answer.outcome === "read" && typeof answer.text === "string") void previewText(answer.text, answer.name ?? name);
          else setState({ state: "notList", reason: answer.outcome });
        },
        () => setState({ state: "notList", reason: "unreadable" }),
      );
    }
    // Read once per request.
  }, [request]);

  useEffect(
    () =>
      listen<{ ticket?: number; received?: number; total?: number | null }>("list-download-progress", (payload) => {
        if (payload?.ticket !== ticket.current) return;
        setState((before) => (before.state === "downloading" ? { ...before, received: payload.received ?? 0, total: payload.total ?? null } : before));
      }),
    [],
  );
  useEffect(
    () =>
      listen<{ done?: number; total?: number }>("import-progress", (payload) =>
        setState((before) => (before.state === "importing" ? { ...before, done: payload?.done ?? before.done, total: payload?.total ?? before.total } : before)),
      ),
    [],
  );
  // A download still running when the dialog goes is cancelled on the native side.
  useEffect(
    () => () => {
      if (ticket.current !== null) commands.cancelListDownload(ticket.current).catch(() => undefined);
      setBusy(false);
    },
    [setBusy],
  );

  const download = async (url: string) => {
    setBusy(true);
    try {
      const own = await commands.nextListTicket();
      ticket.current = own;
      setState({ state: "downloading", url, received: 0, total: null });
      const answer = (await commands.downloadList(url, own)) as { outcome: string; text?: string; url?: string; status?: number };
      ticket.current = null;
      if (answer.outcome === "cancelled") return;
      if (answer.outcome === "done" && typeof answer.text === "string") {
        setState({ state: "reading" });
        await previewText(answer.text, hostOf(answer.url ?? url));
      } else if (answer.outcome === "not_a_list") setState({ state: "notList", reason: "not_a_list" });
      else if (answer.outcome === "status") setState({ state: "failed", url, key: "status", ...(answer.status !== undefined ? { status: answer.status } : {}) });
      else setState({ state: "failed", url, key: answer.outcome });
    } catch {
      ticket.current = null;
      setState({ state: "failed", url, key: "unreachable" });
    } finally {
      setBusy(false);
    }
  };

  const runImport = async (preview: Preview, text: string) => {
    setBusy(true);
    setState({ state: "importing", done: 0, total: preview.links ?? 0, preview, text });
    try {
      const report = (await commands.importList(text, importOptions(preview, destination, toInbox, choices))) as Report;
      onImported();
      setState({ state: "report", report, toInbox });
    } catch (failure) {
      setState({ state: "preview", preview, text, error: errorText(failure) });
    } finally {
      setBusy(false);
    }
  };

  const close = () => {
    if (state.state === "importing") return;
    onClose();
  };

  let title = t("lists.title");
  let body: React.ReactNode = null;
  let footer: React.ReactNode = (
    <Button look="primary" onClick={close}>
      {t("common.close")}
    </Button>
  );
  switch (state.state) {
    case "reading":
      title = t("lists.reading");
      body = <progress className="nt-import-progress" />;
      footer = (
        <Button look="secondary" onClick={close}>
          {t("common.cancel")}
        </Button>
      );
      break;
    case "ask":
      title = t("lists.ask", { host: hostOf(state.url) });
      body = (
        <>
          <p className="nt-import-address">
            <bdi dir="ltr">{shownAddress(state.url)}</bdi>
          </p>
          <p className="nt-import-note">{t("lists.askNote")}</p>
        </>
      );
      footer = (
        <>
          <Button look="secondary" onClick={close}>
            {t("common.cancel")}
          </Button>
          <Button look="primary" onClick={() => void download(state.url)}>
            {t("lists.download")}
          </Button>
        </>
      );
      break;
    case "downloading":
      title = t("lists.downloading");
      body = (
        <>
          <p className="nt-import-note">
            <bdi dir="ltr">{hostOf(state.url)}</bdi> · <bdi>{fileNameOf(state.url)}</bdi>
          </p>
          {state.total ? <progress className="nt-import-progress" max={state.total} value={state.received} /> : <progress className="nt-import-progress" />}
        </>
      );
      footer = (
        <Button look="secondary" onClick={close}>
          {t("common.cancel")}
        </Button>
      );
      break;
    case "failed":
      title = t("lists.downloadFailed");
      body = <p className="nt-confirm-text">{t(`lists.reason_${state.key}`, { status: state.status })}</p>;
      footer = (
        <>
          <Button look="secondary" onClick={close}>
            {t("common.close")}
          </Button>
          <Button look="primary" onClick={() => void download(state.url)}>
            {t("common.retry")}
          </Button>
        </>
      );
      break;
    case "newer":
      title = t("lists.needsNewer");
      body = <p className="nt-confirm-text">{t("lists.needsNewerText")}</p>;
      footer = (
        <>
          <Button look="secondary" onClick={close}>
            {t("common.close")}
          </Button>
          <Button
            look="primary"
            onClick={() => {
              close();
              onCheckUpdates();
            }}
          >
            {t("lists.checkUpdates")}
          </Button>
        </>
      );
      break;
    case "otherApp":
      title = t("lists.otherApp");
      body = <p className="nt-confirm-text">{t("lists.otherAppText", { app: otherAppName(state.app) })}</p>;
      footer = (
        <>
          <Button look="secondary" onClick={close}>
            {t("common.close")}
          </Button>
          <Button look="primary" onClick={() => void commands.openUrlExternal(MAKER_SITE).catch(() => undefined)}>
            {t("lists.getIt", { site: hostOf(MAKER_SITE) })}
          </Button>
        </>
      );
      break;
    case "notList":
      title = t("lists.notList");
      body = <p className="nt-confirm-text">{t(`lists.notList_${["not_a_list", "too_big", "empty", "unreadable"].includes(state.reason) ? state.reason : "not_a_list"}`)}</p>;
      break;
    case "importing":
      title = t("lists.importing");
      body = (
        <>
          {state.total > 0 ? <p className="nt-import-note">{t("import.progress", { done: state.done, count: state.total })}</p> : null}
          <progress className="nt-import-progress" max={Math.max(1, state.total)} value={state.done} />
        </>
      );
      footer = null;
      break;
    case "preview": {
      const { preview } = state;
      const meta = preview.meta ?? {};
      const allNewLinks = preview.new_links ?? 0;
      const allNewFeeds = (preview.new_feeds ?? []).length;
      const nothingNew = allNewLinks === 0 && allNewFeeds === 0;
      // What the footer counts: with rows, the items still taken; without, everything new.
      const counted = preview.groups ? takenCounts(preview.groups, choices) : { links: allNewLinks, feeds: choices.follow.size };
      const newLinks = counted.links;
      const newFeeds = counted.feeds;
      const nothingTaken = newLinks === 0 && newFeeds === 0;
      const skipped = (preview.not_web ?? 0) + (preview.invalid ?? 0) + (preview.skipped_items ?? 0);
      const totals = [
        (preview.links ?? 0) > 0 ? t("import.links", { count: preview.links }) : null,
        (preview.feeds ?? 0) > 0 ? t("import.opmlFeeds", { count: preview.feeds }) : null,
        (preview.sections ?? 0) > 0 ? t("lists.sections", { count: preview.sections }) : null,
      ].filter(Boolean);
      const states = [
        (preview.links ?? 0) > 0 ? t("lists.countNew", { count: allNewLinks }) : null,
        (preview.already_saved ?? 0) > 0 ? t("lists.countSaved", { count: preview.already_saved }) : null,
        (preview.in_trash ?? 0) > 0 ? t("lists.inTrash", { count: preview.in_trash }) : null,
        (preview.repeated ?? 0) > 0 ? t("lists.repeated", { count: preview.repeated }) : null,
        skipped > 0 ? t("lists.skipped", { count: skipped }) : null,
      ].filter(Boolean);
      const what =
        newLinks > 0 && newFeeds > 0
          ? t("lists.andFeeds", { links: t("import.links", { count: newLinks }), feeds: t("import.opmlFeeds", { count: newFeeds }) })
          : newLinks > 0
            ? t("import.links", { count: newLinks })
            : t("import.opmlFeeds", { count: newFeeds });
      const flat = flattenTree(buildTree(collections));
      const value = destination.kind === "existing" ? `c${destination.id}` : destination.kind;
      title = meta.title || t("lists.title");
      body = (
        <>
          <p className="nt-import-note" dir="auto">
            {[meta.author_name ? t("lists.by", { name: meta.author_name }) : null, updatedText(meta.updated, shownLanguage()), preview.source ?? null].filter(Boolean).join(" · ")}
          </p>
          {meta.description ? <ListDescription text={meta.description} /> : null}
          <p className="nt-import-count">{totals.join(" · ") + (states.length > 0 ? ` — ${states.join(", ")}` : "")}</p>
          <ListRows preview={preview} choices={choices} setChoices={setChoices} opened={opened} setOpened={setOpened} bare={destination.kind === "bare"} />
          {state.error ? <ErrorLine text={t("lists.failed", { reason: state.error })} /> : null}
          {!nothingNew ? (
            <div className="nt-import-destination">
              <label>
                {t("lists.putInto")}{" "}
                <select
                  value={value}
                  onChange={(event) => {
                    const chosen = event.target.value;
                    setDestination(chosen.startsWith("c") ? { kind: "existing", id: Number(chosen.slice(1)) } : { kind: chosen as "list" | "none" | "bare" });
                  }}
                >
                  <option value="list">{preview.existing_collection ? t("lists.collectionExists", { name: preview.existing_collection.name }) : t("lists.collectionNew", { name: meta.title ?? "" })}</option>
                  {flat
                    .filter((node) => node.item.id !== preview.existing_collection?.id)
                    .map((node) => (
                      <option key={node.item.id} value={`c${node.item.id}`}>
                        {"\u2003".repeat(node.depth) + node.item.name}
                      </option>
                    ))}
                  <option value="none">{t("lists.noCollection")}</option>
                  <option value="bare">{t("lists.noSectionTags")}</option>
                </select>
              </label>
              <label>
                <input type="checkbox" checked={toInbox} onChange={(event) => setToInbox(event.target.checked)} /> {t("lists.toInbox")}
              </label>
            </div>
          ) : null}
          <p className="nt-import-note">{nothingNew ? t("lists.allHere") : nothingTaken ? t("lists.nothingSaved") : t("lists.willAdd", { what })}</p>
        </>
      );
      footer = nothingNew ? (
        <Button look="primary" onClick={close}>
          {t("common.close")}
        </Button>
      ) : (
        <>
          <Button look="secondary" onClick={close}>
            {t("common.cancel")}
          </Button>
          <Button look="primary" disabled={nothingTaken} onClick={() => void runImport(preview, state.text)}>
            {t("lists.accept")}
          </Button>
        </>
      );
      break;
    }
    case "report": {
      const report = state.report;
      const added = report.added ?? 0;
      const skipped = (report.not_web ?? 0) + (report.invalid ?? 0) + (report.skipped_items ?? 0);
      const rows: [string, number][] = (
        [
          [t("import.added"), added],
          [t("import.existing"), report.already_saved ?? 0],
          [t("import.inTrash"), report.in_trash ?? 0],
          [t("lists.reportRepeated"), report.repeated ?? 0],
          [t("lists.reportSkipped"), skipped],
          [t("lists.reportFeeds"), report.feeds_followed ?? 0],
          [t("import.opmlExisting"), report.feeds_already ?? 0],
        ] as [string, number][]
      ).filter(([, count], index) => index === 0 || count > 0);
      title = t("lists.imported");
      body = (
        <>
          <p className="nt-import-headline">{added > 0 ? t(state.toInbox ? "import.addedInbox" : "import.addedLibrary", { count: added }) : t("import.nothingNew")}</p>
          {added > 0 ? <p className="nt-import-note">{t("import.fetching")}</p> : null}
          <table className="nt-import-report">
            <tbody>
              {rows.map(([label, count]) => (
                <tr key={label}>
                  <th scope="row">{label}</th>
                  <td>{formatNumber(count)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      );
      const shown = report.collection_id;
      footer = (
        <>
          {shown !== null && shown !== undefined ? (
            <Button
              look="secondary"
              onClick={() => {
                close();
                onShowCollection(shown);
              }}
            >
              {t("lists.showCollection")}
            </Button>
          ) : null}
          <Button look="primary" onClick={close}>
            {t("import.done")}
          </Button>
        </>
      );
      break;
    }
  }

  return (
    <Dialog title={title} caption={name} width={600} locked={state.state === "importing"} onClose={close}>
      <DialogBody>{body}</DialogBody>
      {footer ? <DialogFooter>{footer}</DialogFooter> : null}
    </Dialog>
  );
}

// The list's groups: a header with the group's box over its new items, then its items, each new
// one with its own box; a long group folded to its first few until opened.
function ListRows({
  preview,
  choices,
  setChoices,
  opened,
  setOpened,
  bare,
}: {
  preview: Preview;
  choices: Choices;
  setChoices: (choices: Choices) => void;
  opened: ReadonlySet<string>;
  setOpened: (opened: ReadonlySet<string>) => void;
  bare: boolean;
}) {
  const { t } = useTranslation();
  const groups = useMemo(() => shownGroups(preview.groups ?? []), [preview.groups]);
  const skippedDetails = preview.skipped_details ?? 0;
  const skippedItems = preview.skipped_items ?? 0;
  const rows = useMemo(() => rowEntries(groups, opened, Boolean(preview.newer)), [groups, opened, preview.newer]);
  const [scroller, setScroller] = useState<HTMLDivElement | null>(null);
  const openGroup = (group: ShownGroup) => {
    const at = rows.findIndex((row) => row.kind === "more" && row.group.key === group.key);
    setOpened(new Set([...opened, group.key]));
    // The focus stays at that place: on the first of the rows that come.
    let tries = 0;
    const focus = () => {
      const row = scroller?.querySelector<HTMLElement>(`[data-row="${at}"]`);
      if (row) ((row.querySelector("input") as HTMLElement | null) ?? row).focus();
      else if (tries++ < 10) requestAnimationFrame(focus);
    };
    requestAnimationFrame(focus);
  };
  const draw = (row: RowEntry, index: number) => {
    switch (row.kind) {
      case "notice":
        return (
          <div className="nt-list-notice" role="note">
            <strong>{t("lists.newer", { version: preview.meta?.version ?? "" })}</strong>
            {skippedDetails > 0 && skippedItems > 0 ? (
              <span>{t("lists.newerText", { details: t("lists.details", { count: skippedDetails }), items: t("lists.items", { count: skippedItems }) })}</span>
            ) : skippedDetails > 0 || skippedItems > 0 ? (
              <span>{t("lists.newerSome", { what: skippedDetails > 0 ? t("lists.details", { count: skippedDetails }) : t("lists.items", { count: skippedItems }) })}</span>
            ) : null}
          </div>
        );
      case "header": {
        const group = row.group;
        const state = groupState(group, choices);
        const feedsOnly = group.items.every((item) => item.kind === "feed");
        const name = group.name ?? (group.part === "feeds" ? t("lists.groupFeeds") : t("lists.groupLinks"));
        return (
          <div className="nt-list-head" role="heading" aria-level={3}>
            <span className="nt-list-name" dir="auto">
              {name}
            </span>
            <span className="nt-count">{formatNumber(group.items.length)}</span>
            {group.tag && !bare ? <span className="nt-list-tag">{t("lists.toTag", { tag: group.tag })}</span> : null}
            <span style={{ flex: 1 }} />
            {state !== null ? (
              <label className="nt-list-all">
                <input
                  type="checkbox"
                  checked={state === "all"}
                  ref={(element) => {
                    if (element) element.indeterminate = state === "some";
                  }}
                  onChange={() => setChoices(toggleGroup(group, choices))}
                />{" "}
                {feedsOnly ? t("lists.followAll") : t("lists.importAll")}
              </label>
            ) : null}
          </div>
        );
      }
      case "item":
        return <ItemRow item={row.item} on={taken(row.item, choices)} toggle={() => setChoices(toggleItem(row.item, choices))} index={index} />;
      case "more":
        return (
          <button type="button" className="nt-btn-link nt-list-more" data-row={index} onClick={() => openGroup(row.group)}>
            {t("lists.showRows", { count: row.hidden })}
          </button>
        );
    }
  };
  return (
    <div ref={setScroller} className="nt-list-rows pane-scroll">
      <MeasuredRows
        count={rows.length}
        scroller={scroller}
        estimate={(index) => ROW_ESTIMATES[rows[index]?.kind ?? "item"]}
        keyOf={(index) => rows[index]?.key ?? index}
        overscan={ROW_OVERSCAN}
        slotProps={(index) => {
          const row = rows[index]!;
          return { "data-group": row.kind === "notice" ? undefined : groups.indexOf(row.group) } as HTMLAttributes<HTMLElement>;
        }}
        row={(index) => draw(rows[index]!, index)}
      />
    </div>
  );
}

function ItemRow({ item, on, toggle, index }: { item: ListItem; on: boolean; toggle: () => void; index: number }) {
  const { t } = useTranslation();
  const host = item.host || hostOf(item.url);
  const label = item.title || host;
  const badge = item.status === "saved" ? t("lists.badgeSaved") : item.status === "in_trash" ? t("lists.badgeTrash") : item.status === "followed" ? t("lists.following") : null;
  return (
    <div className="nt-list-item" data-row={index} data-status={item.status} tabIndex={-1}>
      {item.status === "new" ? <input type="checkbox" checked={on} aria-label={label} onChange={toggle} /> : null}
      <span className="nt-siteletter nt-list-icon" aria-hidden>
        {item.kind === "feed" ? "◉" : ([...host.replace(/^www\./, "")][0]?.toLocaleUpperCase() ?? "")}
      </span>
      <span className="nt-list-title" dir="auto">
        {label}
      </span>
      <span className="nt-list-host">{host}</span>
      {badge ? <span className="nt-list-badge">{badge}</span> : null}
    </div>
  );
}

// The list's description on one line, with "more" when it is cut; opened, the whole text in a
// small scrolling box with "less".
function ListDescription({ text }: { text: string }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [clipped, setClipped] = useState(false);
  const line = useRef<HTMLParagraphElement>(null);
  useLayoutEffect(() => {
    const element = line.current;
    if (!element || open) return;
    const measure = () => setClipped(element.scrollWidth > element.clientWidth + 1);
    measure();
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(measure) : null;
    observer?.observe(element);
    return () => observer?.disconnect();
  }, [text, open]);
  if (open) {
    return (
      <div className="nt-import-description nt-open">
        <div className="nt-import-description-box pane-scroll" dir="auto">
          {text}
        </div>
        <button type="button" className="nt-btn-link" onClick={() => setOpen(false)}>
          {t("lists.less")}
        </button>
      </div>
    );
  }
  return (
    <div className="nt-import-description">
      <p ref={line} className="nt-import-description-line" dir="auto">
        {text}
      </p>
      {clipped ? (
        <button type="button" className="nt-btn-link" onClick={() => setOpen(true)}>
          {t("lists.more")}
        </button>
      ) : null}
    </div>
  );
}
