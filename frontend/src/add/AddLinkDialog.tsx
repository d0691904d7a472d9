// The add-link dialog: a typed, pasted or dropped address goes to the library, the Inbox or
// Reading, with its collection, title and tags; an address already saved shows at once.
// The page lookup also tells whether the site has a feed, which the dialog offers to follow;
// in its follow form it is the way to follow a site. A failed page lookup counts as "no feed".

import { useEffect, useId, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../api/api";
import { errorText } from "../api/errors";
import { buildTree, collectionColour, flattenTree, pathPrefix, type Collection } from "../shared/tree";
import { sameSiteCollection } from "../shared/view";
import { Dialog, DialogBody, DialogFooter } from "../ui/dialog";
import { Button, ColourDot, KeyCap, Segmented, Switch } from "../ui/primitives";
import { currentLanguage } from "../i18n/i18n";
import type { FeedDestination } from "../feeds/feedList";
import { feedOffer, feedFrequencyText, followMode, type FeedCheck, type FeedPreview, type PageLookup } from "./feedOffer";
import { addressFromTransfer, bareAddress, sameAddress, shortAddress, siteOf, typedAddress } from "./rules";
import { TagsField } from "./TagsField";

export type Destination = "library" | "inbox" | "reading";

export interface SaveRecord {
  url: string;
  title?: string;
  collectionId: number | null;
  tags: string[];
  destination: Destination;
}

export interface KnownBookmark {
  id: number;
  url: string;
  title: string;
  domain?: string | null;
  collection_id?: number | null;
  deleted_at?: string | null;
  image_url?: string | null;
  favicon_url?: string | null;
}

const SAME_SITE_DELAY = 220;
const TYPING_PAUSE = 700;
const LOOKUP_DELAY = 400;
const SITE_LIMIT = 200;

interface SiteAnswer {
  existing?: KnownBookmark;
  suggested?: number;
}

// The same-site lookup: the saved bookmark with this address and the suggested collection.
async function lookUpSite(address: string): Promise<SiteAnswer> {
  const site = siteOf(address);
  if (!site) return {};
  const page = (await commands.getBookmarks({ domain: site }, { limit: SITE_LIMIT })) as { items?: KnownBookmark[] };
  const items = page.items ?? [];
  const existing = items.find((item) => !item.deleted_at && sameAddress(item.url, address));
  const suggestion = sameSiteCollection(items, { id: existing?.id ?? null, domain: site });
  return { existing, suggested: suggestion?.collection_id };
}

export function AddLinkDialog({
  collections,
  destination: initialDestination,
  openCollectionId,
  onSave,
  onShow,
  onClose,
  onDropFiles,
  follow = false,
  onShowFeed,
}: {
  collections: readonly Collection[];
  destination: Destination;
  openCollectionId: number | null;
  // Answers the bookmark already saved under the address, else nothing.
  onSave: (record: SaveRecord) => Promise<KnownBookmark | undefined | void>;
  onShow: (bookmark: KnownBookmark) => void;
  // Also called when a save or a follow is done and the dialog has nothing more to show.
  onClose: () => void;
  onDropFiles?: (files: File[]) => void;
  // The follow form: the way to follow a site.
  follow?: boolean;
  onShowFeed?: (uid: string) => void;
}) {
  const { t } = useTranslation();
  const ids = useId();
  const [text, setText] = useState("");
  const [confirmed, setConfirmed] = useState<string | null>(null);
  const [destination, setDestination] = useState<Destination>(initialDestination);
  // undefined: not pressed; null: the pressed chip was pressed again (no collection).
  const [pressed, setPressed] = useState<number | null | undefined>(undefined);
  const [expanded, setExpanded] = useState(false);
  const [title, setTitle] = useState("");
  const [tags, setTags] = useState<string[]>([]);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [site, setSite] = useState<{ address: string; answer: SiteAnswer } | null>(null);
  const [siteLooking, setSiteLooking] = useState(false);
  const [lookup, setLookup] = useState<{ address: string; answer: PageLookup | null } | null>(null);
  const [clipboard, setClipboard] = useState<string | null>(null);
  const [dropOver, setDropOver] = useState(false);
  // Following: the switch, the chosen candidate, a feed followed in this dialog, where its
  // posts go, the feed lookups (per candidate address), and a save waiting for one of them.
  const [followOn, setFollowOn] = useState(follow);
  const [candidateIndex, setCandidateIndex] = useState(0);
  const [followedHere, setFollowedHere] = useState<{ address: string; uid: string } | null>(null);
  const [feedDestination, setFeedDestination] = useState<FeedDestination>("feeds");
  const [feedChecks, setFeedChecks] = useState<ReadonlyMap<string, FeedCheck>>(new Map());
  const [waiting, setWaiting] = useState(false);
  const feedLookups = useRef(new Map<string, Promise<FeedPreview | null>>());
  const field = useRef<HTMLInputElement>(null);
  const pasted = useRef(false);
  const lookups = useRef(new Map<string, Promise<PageLookup | null>>());
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const address = typedAddress(text);
  // Whether typing has paused: text that is not a link yet is only called so once the person
  // stops, never between the keys of an address being typed.
  const [typingPaused, setTypingPaused] = useState(true);
  useEffect(() => {
    setTypingPaused(false);
    const timer = window.setTimeout(() => setTypingPaused(true), TYPING_PAUSE);
    return () => window.clearTimeout(timer);
  }, [text]);
  const nodes = useMemo(() => buildTree(collections), [collections]);
  const rows = useMemo(() => flattenTree(nodes), [nodes]);
  const exists = (id: number | null | undefined) => id !== null && id !== undefined && collections.some((c) => c.id === id);

  // A new address starts the following choices over.
  const firstAddress = useRef(true);
  useEffect(() => {
    if (firstAddress.current) {
      firstAddress.current = false;
      return;
    }
    setFollowOn(follow);
    setCandidateIndex(0);
    setFollowedHere(null);
    setWaiting(false);
  }, [address, follow]);

  // Same-site lookup, 220 ms after the address changes; failures mean "nothing known".
  useEffect(() => {
    if (!address) {
      setSite(null);
      setSiteLooking(false);
      return;
    }
    setSiteLooking(true);
    let current = true;
    const timer = window.setTimeout(() => {
      lookUpSite(address)
        .catch(() => ({}) as SiteAnswer)
        .then((answer) => {
          if (!current) return;
          setSite({ address, answer });
          setSiteLooking(false);
        });
    }, SAME_SITE_DELAY);
    return () => {
      current = false;
      window.clearTimeout(timer);
    };
  }, [address]);

  // The page lookup of a confirmed address that still equals the field's text, 400 ms on.
  const lookupWanted = confirmed !== null && address !== undefined && confirmed === address;
  useEffect(() => {
    if (!lookupWanted || !address) return;
    let current = true;
    const timer = window.setTimeout(() => {
      let request = lookups.current.get(address);
      if (!request) {
        request = commands.previewLink(address).then(
          (answer) => answer as PageLookup,
          () => null,
        );
        lookups.current.set(address, request);
      }
      void request.then((answer) => {
        if (current) setLookup({ address, answer });
      });
    }, LOOKUP_DELAY);
    return () => {
      current = false;
      window.clearTimeout(timer);
    };
  }, [lookupWanted, address]);
  const looking = lookupWanted && (lookup === null || lookup.address !== address);
  const lookupAnswer = lookup && address && lookup.address === address ? lookup.answer : undefined;

  // The feed offer, and the feed lookup of its candidate when following is on or the page is
  // itself a feed; a failed feed lookup makes the offer unreadable.
  const offer = address && lookupAnswer !== undefined ? feedOffer({ address, answer: lookupAnswer, followOn, candidateIndex, followedHere: followedHere?.address === address ? followedHere.uid : null, checks: feedChecks }) : { kind: "none" as const };
  const wantedCheck = offer.kind === "feed" || offer.kind === "offer" ? (offer.kind === "feed" || followOn ? offer.candidate.url : null) : null;
  useEffect(() => {
    if (!wantedCheck) return;
    let request = feedLookups.current.get(wantedCheck);
    if (!request) {
      request = commands.previewFeed(wantedCheck).then(
        (answer) => (answer && typeof answer === "object" ? (answer as FeedPreview) : null),
        () => null,
      );
      feedLookups.current.set(wantedCheck, request);
    }
    void request.then((preview) => {
      if (!live.current) return;
      setFeedChecks((before) => (before.has(wantedCheck) ? before : new Map(before).set(wantedCheck, preview ? { status: "ready", preview } : { status: "unreadable" })));
    });
  }, [wantedCheck]);
  const mode = followMode(follow, offer);
  const followable = (offer.kind === "feed" || offer.kind === "offer") && offer.status === "ready";
  const feedLooking = (offer.kind === "feed" || offer.kind === "offer") && offer.status === "looking";

  // The clipboard offer, only when reading it needs no question; failures stay silent.
  useEffect(() => {
    let current = true;
    (async () => {
      try {
        const permission = await navigator.permissions.query({ name: "clipboard-read" as PermissionName });
        if (permission.state !== "granted") return;
        const found = addressFromTransfer(await navigator.clipboard.readText(), false);
        if (!found) return;
        const answer = await lookUpSite(found);
        if (current && !answer.existing) setClipboard(found);
      } catch {
        // No offer.
      }
    })();
    return () => {
      current = false;
    };
  }, []);

  const siteAnswer = site && address && site.address === address ? site.answer : undefined;
  const existing = siteAnswer?.existing;
  const suggested = exists(siteAnswer?.suggested) ? siteAnswer!.suggested! : undefined;
  const chosen: number | null =
    destination === "inbox"
      ? null
      : pressed !== undefined
        ? exists(pressed) ? pressed : null
        : exists(openCollectionId)
          ? openCollectionId
          : suggested ?? null;

  const confirm = (value: string) => setConfirmed(typedAddress(value) ?? null);

  const subscribe = async (candidate: string) => {
    const reply = (await commands.subscribeFeed(candidate, null, feedDestination)) as { uid?: string } | null;
    if (live.current && reply?.uid && address) setFollowedHere({ address, uid: reply.uid });
  };

  const save = async () => {
    if (saving || looking || waiting) return;
    if (mode !== "save" && feedLooking) {
      // Runs again when the feed check ends.
      setWaiting(true);
      return;
    }
    if (follow && !followable) {
      if (!address) field.current?.focus();
      return;
    }
    if (!address) {
      field.current?.focus();
      return;
    }
    const candidate = followable && mode !== "save" && (offer.kind === "feed" || offer.kind === "offer") ? offer.candidate.url : null;
    if (existing && !candidate) return;
    setSaving(true);
    setSaveError(null);
    try {
      if (mode === "follow" && candidate) {
        await subscribe(candidate);
        if (live.current) onClose();
        return;
      }
      if (existing && candidate) {
        await subscribe(candidate);
        return;
      }
      const trimmedTitle = title.trim();
      const record: SaveRecord = {
        url: address,
        collectionId: destination === "inbox" ? null : chosen,
        tags,
        destination,
        ...(trimmedTitle !== "" ? { title: trimmedTitle } : {}),
      };
      const already = await onSave(record);
      if (!live.current) return;
      if (already) setSite({ address, answer: { ...(siteAnswer ?? {}), existing: already } });
      if (candidate) await subscribe(candidate);
      if (live.current && !already) onClose();
    } catch (error) {
      if (live.current) setSaveError(errorText(error));
    } finally {
      if (live.current) setSaving(false);
    }
  };
  // A save that waited for the feed check runs once it has ended.
  const saveRef = useRef(save);
  saveRef.current = save;
  useEffect(() => {
    if (!waiting || feedLooking) return;
    setWaiting(false);
    void Promise.resolve().then(() => saveRef.current());
  }, [waiting, feedLooking]);

  const takeDrop = (transfer: DataTransfer) => {
    if (transfer.files.length > 0 && onDropFiles) {
      onDropFiles([...transfer.files]);
      onClose();
      return;
    }
    const uriList = transfer.getData("text/uri-list");
    const found = uriList ? addressFromTransfer(uriList, true) : addressFromTransfer(transfer.getData("text/plain"), false);
    if (!found) return;
    setText(found);
    setConfirmed(typedAddress(found) ?? null);
    field.current?.focus();
  };

  // What stands under the field.
  let slot: React.ReactNode;
  if (saveError) {
    slot = (
      <div role="alert" className="nt-error-line">
        {saveError}
      </div>
    );
  } else if (address && (existing || lookupAnswer !== undefined)) {
    const meta = lookupAnswer?.metadata ?? null;
    const shownTitle = existing?.title || meta?.title || address;
    slot = (
      <div className="nt-add-preview">
        <div className="nt-add-preview-text">
          <div className="nt-add-preview-title">{shownTitle}</div>
          {existing ? (
            <div className="nt-add-existing">
              <span>{t("add.existing")}</span>
              <Button small look="ghost" onClick={() => onShow(existing)}>
                {t("add.show")}
              </Button>
            </div>
          ) : (
            <div className="nt-add-preview-site">{shortAddress(address)}</div>
          )}
        </div>
      </div>
    );
  } else if (looking || (address && siteLooking)) {
    slot = <div className="nt-shimmer" aria-hidden />;
  } else if (text.trim() === "" && clipboard) {
    slot = (
      <div className="nt-add-clipboard">
        <span>{t("add.clipboard")}</span>
        <span className="nt-add-clipboard-address">{bareAddress(clipboard)}</span>
        <Button
          small
          look="outline"
          onClick={() => {
            setText(clipboard);
            confirm(clipboard);
            field.current?.focus();
          }}
        >
          {t("add.clipboardAdd")}
        </Button>
      </div>
    );
  } else if (text.trim() !== "" && address === undefined && typingPaused) {
    slot = <div className="nt-add-warning">{t("add.notLink")}</div>;
  } else {
    slot = <div className="nt-field-hint">{follow ? t("add.followHint") : t("add.hint")}</div>;
  }
  const noFeed = follow && address !== undefined && lookupAnswer !== undefined && offer.kind === "none";

  // The offer row: followed, or what can be followed and how lively it is.
  let offerRow: React.ReactNode = null;
  if (offer.kind === "followed") {
    offerRow = (
      <div className="nt-add-feed">
        <div className="nt-add-feed-text">
          <strong>{t("add.feedFollowed")}</strong>
        </div>
        {onShowFeed ? (
          <Button small look="ghost" onClick={() => onShowFeed(offer.uid)}>
            {t("add.feedShow")}
          </Button>
        ) : null}
      </div>
    );
  } else if (offer.kind === "feed" || offer.kind === "offer") {
    const line =
      offer.status === "unreadable" ? (
        <span className="nt-add-warning">{t("add.feedUnreadable")}</span>
      ) : offer.status === "looking" ? (
        t("add.feedLooking")
      ) : offer.status === "ready" ? (
        (feedFrequencyText(offer.preview, new Date(), currentLanguage()) ?? t("add.feedOffHint"))
      ) : (
        t("add.feedOffHint")
      );
    offerRow = (
      <div className="nt-add-feed">
        <div className="nt-add-feed-text">
          <strong>{offer.kind === "feed" ? t("add.feedFollowTitle", { title: offer.title }) : t("add.feedHas", { site: offer.site })}</strong>
          <span className="nt-add-feed-line">{line}</span>
        </div>
        {offer.kind === "offer" && offer.candidates.length > 1 ? (
          <select className="nt-add-feed-choose" aria-label={t("add.feedChoose")} value={candidateIndex} onChange={(event) => setCandidateIndex(Number(event.target.value))}>
            {offer.candidates.map((candidate, index) => (
              <option key={candidate.url} value={index}>
                {candidate.title || candidate.url}
              </option>
            ))}
          </select>
        ) : null}
        {offer.kind === "offer" && !follow ? <Switch checked={followOn} onChange={setFollowOn} label={t("add.feedToggle", { site: offer.candidate.title || offer.site })} /> : null}
      </div>
    );
  } else if (noFeed && !saveError) {
    offerRow = <div className="nt-add-warning">{t("add.followNoFeed")}</div>;
  }
  const feedDestinations: { value: FeedDestination; label: string }[] = [
    { value: "feeds", label: t("add.feedDestFeeds") },
    { value: "inbox", label: t("add.feedDestInbox") },
    { value: "notify", label: t("add.feedDestNotify") },
  ];
  const mainText = waiting
    ? t("add.feedLooking")
    : mode === "follow"
      ? saving
        ? t("add.feedFollowing")
        : t("add.feedFollow")
      : saving
        ? t("add.saving")
        : mode === "saveFollow"
          ? t("add.feedSaveFollow")
          : t("add.save");

  const destinations: { value: Destination; label: string }[] = [
    { value: "library", label: t("nav.all") },
    { value: "inbox", label: t("nav.inbox") },
    { value: "reading", label: t("nav.reading") },
  ];

  return (
    <Dialog title={follow ? t("feeds.follow") : t("toolbar.add")} locked={saving} onClose={onClose}>
      <form
        className={`nt-add${dropOver ? " nt-add-dropping" : ""}`}
        noValidate
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
        onDragOver={(event) => {
          event.preventDefault();
          setDropOver(true);
        }}
        onDragLeave={() => setDropOver(false)}
        onDrop={(event) => {
          event.preventDefault();
          setDropOver(false);
          takeDrop(event.dataTransfer);
        }}
      >
        <DialogBody>
          <div className="nt-field">
            <label htmlFor={`${ids}-url`}>
              {t("add.url")} <KeyCap>Ctrl V</KeyCap>
            </label>
            <input
              id={`${ids}-url`}
              ref={field}
              value={text}
              type="url"
              inputMode="url"
              autoFocus
              autoComplete="off"
              autoCorrect="off"
              autoCapitalize="off"
              spellCheck={false}
              placeholder={follow ? t("add.followPlaceholder") : t("add.placeholder")}
              onPaste={() => (pasted.current = true)}
              onChange={(event) => {
                const value = event.target.value;
                setText(value);
                setSaveError(null);
                if (pasted.current) {
                  pasted.current = false;
                  confirm(value);
                }
              }}
              onKeyDown={(event) => {
                if (event.key !== "Enter" || event.nativeEvent.isComposing) return;
                const valid = typedAddress(event.currentTarget.value);
                if (valid && confirmed !== valid) {
                  // The first Enter on a new address looks it up instead of saving.
                  event.preventDefault();
                  setConfirmed(valid);
                }
              }}
            />
          </div>
          <div className="nt-add-slot" aria-live="polite">
            {slot}
            {offerRow}
          </div>

          {mode !== "save" ? (
            <div className="nt-field">
              <span className="nt-label">{t("add.feedDestination")}</span>
              <Segmented value={feedDestination} options={feedDestinations} onChange={setFeedDestination} label={t("add.feedDestination")} />
            </div>
          ) : null}

          {mode === "follow" ? null : (
          <>
          <div className="nt-field">
            <span className="nt-label" id={`${ids}-where`}>
              {t("add.where")}
            </span>
            <Segmented value={destination} options={destinations} onChange={setDestination} label={t("add.where")} />
          </div>

          {rows.length > 0 ? (
            <div className="nt-add-chips" role="group" aria-labelledby={`${ids}-where`}>
              {rows.map((node) => {
                const id = node.item.id;
                const on = chosen === id;
                return (
                  <button
                    key={id}
                    type="button"
                    className={`nt-pickchip${on ? " nt-pickchip-on" : ""}`}
                    aria-pressed={on}
                    disabled={destination === "inbox"}
                    title={id === suggested ? t("add.suggested") : undefined}
                    onClick={() => setPressed(on ? null : id)}
                  >
                    <ColourDot colour={collectionColour(node.item)} />
                    <span className="nt-pickchip-prefix">{pathPrefix(nodes, id)}</span>
                    <span className="nt-pickchip-name">{node.item.name}</span>
                  </button>
                );
              })}
            </div>
          ) : null}

          <button type="button" className="nt-expander" aria-expanded={expanded} onClick={() => setExpanded((value) => !value)}>
            {t("add.more")}
          </button>
          {expanded ? (
            <div className="nt-add-more">
              <input
                aria-label={t("add.title")}
                value={title}
                placeholder={`${t("add.title")} · ${t("add.optional")}`}
                onChange={(event) => setTitle(event.target.value)}
              />
              <TagsField tags={tags} onChange={setTags} />
            </div>
          ) : null}
          </>
          )}
        </DialogBody>
        <DialogFooter>
          <span className="nt-key-hints">
            <span>
              <KeyCap>↵</KeyCap> {t("add.keySave")}
            </span>
            <span>
              <KeyCap>Esc</KeyCap> {t("add.keyClose")}
            </span>
          </span>
          <span style={{ flex: 1 }} />
          <Button look="secondary" onClick={onClose} disabled={saving}>
            {t("common.cancel")}
          </Button>
          <Button look="primary" type="submit" disabled={saving || looking || waiting || (follow && !followable && !feedLooking)}>
            {mainText}
          </Button>
        </DialogFooter>
      </form>
    </Dialog>
  );
}
