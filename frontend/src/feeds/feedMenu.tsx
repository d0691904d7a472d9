// The menu behind a feed's "more" button, and its rename and unfollow dialogs.

import { useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../api/api";
import { errorText } from "../api/errors";
import { ConfirmDialog } from "../dialogs/SmallDialogs";
import { translate } from "../i18n/i18n";
import type { Notice } from "../layout/notices";
import type { MenuEntry } from "../library/Menu";
import { safeHref } from "../library/actions";
import { Dialog, DialogBody, DialogFooter } from "../ui/dialog";
import { Button, Field, useActionRunner } from "../ui/primitives";
import { feedDisplayName, type Feed, type FeedDestination } from "./feedList";

export interface FeedMenuDeps {
  notice: (notice: Notice | null) => void;
  open: (url: string) => void;
  copy: (text: string) => void;
  // The feed is no longer followed (the page leaves it when it was open).
  unfollowed: (uid: string) => void;
  // Injected by tests; the window uses the commands.
  calls?: Pick<typeof commands, "updateFeed" | "markFeedRead" | "acceptFeedMove" | "unsubscribeFeed">;
}

const DESTINATIONS: readonly FeedDestination[] = ["feeds", "inbox", "notify"];

export function markedReadText(count: number): string {
  return count > 0 ? translate("feeds.notice.markedRead", { count }) : translate("feeds.notice.allRead");
}

export function feedMenuEntries(feed: Feed, deps: FeedMenuDeps, dialogs: { rename: (feed: Feed) => void; unfollow: (feed: Feed) => void }): MenuEntry[] {
  const calls = deps.calls ?? commands;
  const name = feedDisplayName(feed);
  const alert = (failure: unknown) => deps.notice({ text: errorText(failure), alert: true });
  const site = feed.site_url ? safeHref(feed.site_url) : undefined;
  const entries: MenuEntry[] = [
    { id: "rename", label: translate("feeds.menu.rename"), onSelect: () => dialogs.rename(feed) },
    {
      id: "destination",
      label: translate("feeds.menu.destination"),
      submenu: DESTINATIONS.map((destination) => ({
        id: `destination-${destination}`,
        label: translate(`feeds.destinations.${destination}`),
        radio: true,
        checked: feed.destination === destination,
        onSelect: () =>
          void calls.updateFeed(feed.uid, null, destination).then(
            () => deps.notice({ text: translate("feeds.notice.destination", { name, place: translate(`feeds.destinations.${destination}`) }) }),
            alert,
          ),
      })),
    },
    {
      id: "markRead",
      label: translate("feeds.menu.markRead"),
      disabled: !(feed.unread > 0),
      onSelect: () =>
        void (calls.markFeedRead(feed.uid, feed.newest_at) as Promise<number | { count?: number }>).then(
          (answer) => deps.notice({ text: markedReadText(typeof answer === "number" ? answer : (answer?.count ?? 0)) }),
          alert,
        ),
    },
    { kind: "separator" },
  ];
  if (feed.health?.state === "moved") {
    entries.push({
      id: "move",
      label: translate("feeds.menu.updateAddress"),
      onSelect: () => void calls.acceptFeedMove(feed.uid).then(() => deps.notice({ text: translate("feeds.notice.addressUpdated", { name }) }), alert),
    });
  }
  entries.push(
    { id: "copy", label: translate("feeds.menu.copy"), onSelect: () => deps.copy(feed.url) },
    // Only a web address is ever opened; anything else leaves the item disabled.
    { id: "site", label: translate("feeds.menu.openSite"), disabled: site === undefined, onSelect: () => site && deps.open(site) },
    { kind: "separator" },
    { id: "unfollow", label: translate("feeds.menu.unfollow"), onSelect: () => dialogs.unfollow(feed) },
  );
  return entries;
}

function RenameFeedDialog({ feed, rename, onClose }: { feed: Feed; rename: (name: string) => Promise<unknown>; onClose: () => void }) {
  const { t } = useTranslation();
  const [name, setName] = useState(() => feedDisplayName(feed));
  const { busy, error, run } = useActionRunner();
  return (
    <Dialog title={t("feeds.rename.title")} width={400} locked={busy} onClose={onClose}>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          if (busy) return;
          void run(async () => {
            await rename(name.trim());
            onClose();
          });
        }}
      >
        <DialogBody>
          <Field label={t("feeds.rename.name")} hint={t("feeds.rename.hint")} error={error}>
            {({ id, describedBy }) => (
              <input
                id={id}
                aria-describedby={describedBy}
                value={name}
                autoFocus
                autoComplete="off"
                placeholder={feed.feed_title ?? ""}
                onFocus={(event) => event.currentTarget.select()}
                onChange={(event) => setName(event.target.value)}
              />
            )}
          </Field>
        </DialogBody>
        <DialogFooter>
          <Button look="primary" type="submit" disabled={busy}>
            {t("feeds.rename.save")}
          </Button>
        </DialogFooter>
      </form>
    </Dialog>
  );
}

// The entries of any feed's menu, and the dialogs they open (drawn by the layout).
export function useFeedMenu(deps: FeedMenuDeps): { entries: (feed: Feed) => MenuEntry[]; dialogs: ReactNode } {
  const [renaming, setRenaming] = useState<Feed | null>(null);
  const [unfollowing, setUnfollowing] = useState<Feed | null>(null);
  const live = useRef(deps);
  live.current = deps;
  const calls = deps.calls ?? commands;
  const entries = (feed: Feed) => feedMenuEntries(feed, live.current, { rename: setRenaming, unfollow: setUnfollowing });
  let dialogs: ReactNode = null;
  if (renaming) {
    dialogs = <RenameFeedDialog feed={renaming} rename={(name) => calls.updateFeed(renaming.uid, name, null)} onClose={() => setRenaming(null)} />;
  } else if (unfollowing) {
    const name = feedDisplayName(unfollowing);
    dialogs = (
      <ConfirmDialog
        title={translate("feeds.unfollow.title", { name })}
        text={translate("feeds.unfollow.text")}
        confirmLabel={translate("feeds.unfollow.confirm")}
        onClose={() => setUnfollowing(null)}
        onConfirm={async () => {
          await calls.unsubscribeFeed(unfollowing.uid);
          setUnfollowing(null);
          live.current.unfollowed(unfollowing.uid);
          live.current.notice({ text: translate("feeds.notice.unfollowed", { name }) });
        }}
      />
    );
  }
  return { entries, dialogs };
}
