// The sync dialog: set-up, approving a joining computer on the main one, a request to become
// the main computer, waiting for approval, receiving the library and the overview of the
// computers, with the remove, details and start-over dialogs over it. Every command answers a
// new status, which replaces the window's copy.

import { Laptop, Loader2, Smartphone, Tablet } from "lucide-react";
import { Fragment, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { commands, desktopSet } from "../api/api";
import { toCommandError } from "../api/errors";
import { sentenceGap, translate } from "../i18n/i18n";
import { Dialog, DialogBody, DialogFooter } from "../ui/dialog";
import { Button, ErrorLine, Field, HelpLink, useActionRunner } from "../ui/primitives";
import {
  clockOffset,
  detailTime,
  detailsState,
  deviceKind,
  deviceName,
  dialogView,
  mainDevice,
  mainName,
  pairingCode,
  platformName,
  problemTexts,
  relativeWhen,
  setupLead,
  setupName,
  shortId,
  startOverDigits,
  startOverEnabled,
  syncBanners,
  type SyncAccount,
  type SyncBanner,
  type SyncDevice,
  type SyncRecord,
} from "./syncTexts";
import "./sync.css";

export interface SyncDialogProps {
  status: SyncRecord;
  replace: (status: SyncRecord) => void;
  onClose: () => void;
  // Handed the text still on its way, inside the click: WebKit copies only while the click
  // that asked for it lasts, and the report comes from the native side after it.
  copyText: (text: Promise<string>) => Promise<void>;
  openAddress: (url: string) => void;
  openUpdate: () => void;
  openSignIn: () => void;
  version: string;
}

// A translated sentence with a device's name drawn isolated inside it.
export function withName(key: string, name: string, values: Record<string, unknown> = {}): ReactNode {
  const marker = "\u0001";
  const parts = translate(key, { ...values, name: marker }).split(marker);
  return parts.map((part, index) => (
    <Fragment key={index}>
      {part}
      {index < parts.length - 1 ? <bdi className="nt-sync-name">{name}</bdi> : null}
    </Fragment>
  ));
}

function KindIcon({ platform }: { platform: string | null | undefined }) {
  const kind = deviceKind(platform);
  if (kind === "phone") return <Smartphone size={16} aria-hidden />;
  if (kind === "tablet") return <Tablet size={16} aria-hidden />;
  return <Laptop size={16} aria-hidden />;
}

type Sub = { kind: "remove"; device: SyncDevice } | { kind: "details" } | { kind: "startOver" } | null;

export function SyncDialog(props: SyncDialogProps) {
  const { status, replace, onClose } = props;
  const { t } = useTranslation();
  const { busy, error, setError, run } = useActionRunner();
  const [sub, setSub] = useState<Sub>(null);
  const [highlight, setHighlight] = useState<string | null>(null);
  const done = useRef<HTMLButtonElement>(null);
  const view = dialogView(status);
  const answer = async (action: () => Promise<unknown>) => {
    const next = await action();
    if (next && typeof next === "object") replace(next as SyncRecord);
    return next as SyncRecord;
  };
  const command = (action: () => Promise<unknown>) => run(() => answer(action));

  const act = (item: SyncBanner) => {
    switch (item.action?.kind) {
      case "retry":
        return void command(() => commands.syncNow());
      case "update":
        return props.openUpdate();
      case "signIn":
        return props.openSignIn();
      case "join":
        return void command(() => commands.joinSyncAgain());
      case "addAgain":
        return void command(() => commands.enableSync(setupName(status.device?.name ?? "")));
      case "startOver":
        return setSub({ kind: "startOver" });
      case "review":
        if (item.notice?.device) setHighlight(item.notice.device);
        done.current?.focus();
        return void command(() => commands.dismissSyncNotice(item.notice!.id));
    }
  };
  const banners = (list: SyncBanner[]) => (
    <div className="nt-sync-banners">
      {list.map((item) => (
        <div key={item.id} className={`nt-sync-banner nt-sync-${item.tone}`} data-banner={item.id} role={item.tone === "warn" ? "alert" : "status"}>
          <div className="nt-sync-banner-text">
            <strong>{item.title}</strong>
            {item.body ? <span>{item.body}</span> : null}
          </div>
          {item.action ? (
            <Button small look={item.tone === "warn" ? "primary" : "secondary"} disabled={busy} onClick={() => act(item)}>
              {item.action.label}
            </Button>
          ) : null}
        </div>
      ))}
    </div>
  );

  let title: ReactNode = t("sync.title");
  let body: ReactNode;
  let footer: ReactNode;
  const name = mainName(status);
  if (view === "setup") {
    return <SetupView {...props} />;
  } else if (view === "pairHub") {
    const peer = deviceName(status.pairing!.peer_name);
    title = withName("sync.pair.joinTitle", peer);
    body = (
      <>
        <p>{withName("sync.pair.joinLead", peer)}</p>
        <div className="nt-sync-pair">
          <bdi className="nt-sync-peer" title={peer}>
            {peer}
          </bdi>
          <div className="nt-sync-code" aria-label={t("sync.pair.code")} data-code="">
            {pairingCode(status.pairing!.code)}
          </div>
        </div>
        <p className="nt-sync-hint">{t("sync.pair.joinHint")}</p>
      </>
    );
    footer = (
      <>
        <Button look="secondary" disabled={busy} onClick={() => void command(() => commands.rejectDevice(status.pairing!.peer))}>
          {t("sync.pair.reject")}
        </Button>
        <Button look="primary" autoFocus disabled={busy} onClick={() => void command(() => commands.approveDevice(status.pairing!.peer))}>
          {t("sync.pair.match")}
        </Button>
      </>
    );
  } else if (view === "mainAsked") {
    const peer = deviceName(status.hub_change!.peer_name);
    const device = (status.devices ?? []).find((d) => d.id === status.hub_change!.peer);
    title = withName("sync.hubChange.title", peer);
    body = (
      <>
        <p>{withName("sync.hubChange.lead", peer)}</p>
        {device ? <DeviceRow device={device} status={status} /> : null}
        <p className="nt-sync-hint">{t("sync.hubChange.hint")}</p>
      </>
    );
    footer = (
      <>
        <Button look="secondary" disabled={busy} onClick={() => void command(() => commands.answerMainRequest(false))}>
          {t("sync.hubChange.deny")}
        </Button>
        <Button look="primary" disabled={busy} onClick={() => void command(() => commands.answerMainRequest(true))}>
          {t("sync.hubChange.allow")}
        </Button>
      </>
    );
  } else if (view === "waiting") {
    const updating = status.phase?.state === "paused" && status.phase.reason === "update_needed";
    const main = mainDevice(status);
    const mainAway = main ? !main.online : false;
    const list = syncBanners(status);
    const problem = status.error ? list.find((b) => b.id.startsWith("problem:")) : undefined;
    const offersStartOver = problem?.action?.kind === "startOver";
    const canStartOver = !updating && !status.is_hub && !offersStartOver && (mainAway || status.error === "pairing_timeout");
    title = withName("sync.pair.waitTitle", name);
    body = (
      <>
        {!updating ? (
          status.pairing?.code ? (
            <>
              <p>{withName("sync.pair.waitLead", name)}</p>
              <div className="nt-sync-code" aria-label={t("sync.pair.code")} data-code="">
                {pairingCode(status.pairing.code)}
              </div>
            </>
          ) : (
            <p className="nt-sync-asking">
              {/* One line of text beside the spinner: loose in the flex row, the name and the
                  words around it would each stand apart by the row's gap. */}
              <Loader2 size={16} aria-hidden className="nt-update-spin" /> <span>{withName("sync.pair.waitNoCode", name)}</span>
            </p>
          )
        ) : null}
        <p className="nt-sync-hint">{mainAway && status.error !== "hub_offline" ? withName("sync.pair.waitOffline", name) : t("sync.pair.waitHint")}</p>
        {problem ? banners([problem]) : updating ? banners(list.filter((b) => b.id === "paused:update_needed")) : null}
      </>
    );
    footer = (
      <>
        {canStartOver ? (
          <Button look="ghost" disabled={busy} onClick={() => setSub({ kind: "startOver" })}>
            {t("sync.banner.startOver")}
          </Button>
        ) : null}
        <Button
          look="secondary"
          disabled={busy}
          onClick={() =>
            void run(async () => {
              await answer(() => commands.disableSync());
              onClose();
            })
          }
        >
          {t("common.cancel")}
        </Button>
      </>
    );
  } else if (view === "receiving") {
    const done_ = status.phase?.done ?? 0;
    const total = status.phase?.total ?? 0;
    body = (
      <>
        <p>{withName("sync.receive.lead", name)}</p>
        <div className="nt-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(Math.min(1, total > 0 ? done_ / total : 0) * 100)}>
          <span style={{ width: `${Math.min(1, total > 0 ? done_ / total : 0) * 100}%` }} />
        </div>
        <p>{t("sync.receive.count", { done: done_, total })}</p>
        <p className="nt-sync-hint">{t("sync.receive.hint")}</p>
      </>
    );
    footer = (
      <Button look="primary" onClick={onClose}>
        {t("sync.receive.hide")}
      </Button>
    );
  } else {
    body = (
      <Overview
        status={status}
        busy={busy}
        highlight={highlight}
        version={props.version}
        banners={banners(syncBanners(status))}
        command={command}
        startOver={() => setSub({ kind: "startOver" })}
        remove={(device) => setSub({ kind: "remove", device })}
      />
    );
    const removed = status.device?.status === "revoked";
    footer = (
      <>
        <Button look="ghost" onClick={() => setSub({ kind: "details" })}>
          {t("sync.details")}
        </Button>
        <Button look="ghost" disabled={busy} onClick={() => void command(() => commands.disableSync())}>
          {t("sync.turnOff")}
        </Button>
        <HelpLink topic="sync" label="help" onFailure={setError} />
        <span style={{ flex: 1 }} />
        {!removed ? (
          <Button look="secondary" disabled={busy || status.phase?.state === "syncing"} onClick={() => void command(() => commands.syncNow())}>
            {t("sync.syncNow")}
          </Button>
        ) : null}
        <Button ref={done} look="primary" onClick={onClose}>
          {t("sync.done")}
        </Button>
      </>
    );
  }
  return (
    <Dialog title={title} width={480} locked={busy} onClose={onClose}>
      <DialogBody>
        <div className="nt-sync-body" data-view={view}>
          {body}
          <ErrorLine text={error} reserve />
        </div>
      </DialogBody>
      <DialogFooter>{footer}</DialogFooter>
      {sub?.kind === "remove" ? (
        <RemoveDialog device={sub.device} onClose={() => setSub(null)} remove={() => answer(() => commands.removeDevice(sub.device.id))} />
      ) : sub?.kind === "details" ? (
        <DetailsDialog status={status} copyText={props.copyText} onClose={() => setSub(null)} />
      ) : sub?.kind === "startOver" ? (
        <StartOverDialog status={status} replace={replace} onClose={() => setSub(null)} onBecameMain={() => setSub(null)} />
      ) : null}
    </Dialog>
  );
}

function DeviceRow({ device, status, action, highlight }: { device: SyncDevice; status: SyncRecord; action?: ReactNode; highlight?: boolean }) {
  const { t } = useTranslation();
  const isMain = device.id === mainDevice(status)?.id;
  const detail =
    device.status === "pending"
      ? t("sync.inLine.pending")
      : device.online
        ? t("sync.inLine.online")
        : device.last_seen
          ? t("sync.inLine.lastSeen", { when: relativeWhen(device.last_seen) })
          : t("sync.inLine.never");
  const platform = platformName(device.platform);
  return (
    <li className={`nt-sync-device${highlight ? " nt-sync-highlight" : ""}`} data-device={device.id}>
      <KindIcon platform={device.platform} />
      <span className="nt-sync-device-text">
        <span className="nt-sync-device-name">
          <bdi className="nt-sync-name">{deviceName(device.name)}</bdi>
          {isMain ? <span className="nt-badge">{t("sync.main")}</span> : null}
        </span>
        <span className="nt-sync-device-detail">{platform ? t("sync.platformDetail", { platform, detail }) : detail}</span>
      </span>
      <span className={`nt-sync-dot${device.status === "pending" ? " nt-sync-dot-pending" : device.online ? " nt-sync-dot-online" : ""}`} aria-hidden />
      {action}
    </li>
  );
}

function Overview({
  status,
  busy,
  highlight,
  version,
  banners,
  command,
  startOver,
  remove,
}: {
  status: SyncRecord;
  busy: boolean;
  highlight: string | null;
  version: string;
  banners: ReactNode;
  command: (action: () => Promise<unknown>) => Promise<SyncRecord | undefined>;
  startOver: () => void;
  remove: (device: SyncDevice) => void;
}) {
  const { t } = useTranslation();
  const [renaming, setRenaming] = useState<string | null>(null);
  const me = status.device;
  const mine = (status.devices ?? []).find((d) => d.id === me?.id);
  const removed = me?.status === "revoked";
  const others = (status.devices ?? []).filter((d) => d.id !== me?.id && d.status !== "revoked");
  const phase = status.phase?.state;
  const main = mainDevice(status);
  const saveName = async () => {
    const name = (renaming ?? "").trim();
    if (!me || name === "" || name === me.name) return setRenaming(null);
    const next = await command(() => commands.renameDevice(me.id, name));
    if (next) setRenaming(null);
  };
  const requestMain = async () => {
    if (!main?.online || status.epoch === null || status.epoch === undefined) return startOver();
    const next = await command(() => commands.requestMain());
    if (next?.error === "hub_offline") startOver();
  };
  return (
    <>
      {banners}
      <h3 className="nt-sync-heading">{t("sync.thisComputer")}</h3>
      <ul className="nt-sync-devices">
        {me ? (
          renaming !== null ? (
            <li className="nt-sync-device">
              <input
                aria-label={t("sync.renameLabel")}
                value={renaming}
                maxLength={64}
                autoFocus
                onChange={(event) => setRenaming(event.target.value)}
                onKeyDown={(event) => {
                  if (event.key === "Enter") {
                    event.preventDefault();
                    void saveName();
                  } else if (event.key === "Escape") {
                    event.preventDefault();
                    event.stopPropagation();
                    setRenaming(null);
                  }
                }}
              />
              <Button small look="primary" disabled={busy} onClick={() => void saveName()}>
                {t("sync.save")}
              </Button>
            </li>
          ) : (
            <li className="nt-sync-device" data-device={me.id}>
              <KindIcon platform={mine?.platform} />
              <span className="nt-sync-device-text">
                <span className="nt-sync-device-name">
                  <bdi className="nt-sync-name">{deviceName(me.name)}</bdi>
                  {status.is_hub ? <span className="nt-badge">{t("sync.main")}</span> : null}
                </span>
                <span className="nt-sync-device-detail">
                  {[platformName(mine?.platform), version ? t("sync.version", { version }) : ""].filter(Boolean).join(" · ")}
                </span>
              </span>
              {!removed ? (
                <Button small look="ghost" disabled={busy} onClick={() => setRenaming(me.name)}>
                  {t("sync.rename")}
                </Button>
              ) : null}
            </li>
          )
        ) : null}
      </ul>
      {!status.is_hub && (phase === "online" || phase === "syncing") ? (
        <div className="nt-sync-makemain">
          <Button small look="secondary" disabled={busy || status.hub_change?.role === "asking"} onClick={() => void requestMain()}>
            {t("sync.makeMain")}
          </Button>
          {!main?.online || status.epoch === null || status.epoch === undefined ? <span className="nt-sync-hint">{t("sync.makeMainOffline")}</span> : null}
        </div>
      ) : null}
      {others.length > 0 ? (
        <>
          <h3 className="nt-sync-heading">{t("sync.otherComputers")}</h3>
          <ul className="nt-sync-devices">
            {others.map((device) => (
              <DeviceRow
                key={device.id}
                device={device}
                status={status}
                highlight={device.id === highlight}
                action={
                  status.is_hub ? (
                    <Button small look="ghost" disabled={busy} onClick={() => remove(device)}>
                      {t("sync.remove")}
                    </Button>
                  ) : undefined
                }
              />
            ))}
          </ul>
        </>
      ) : null}
      {status.is_hub ? (
        <div className="nt-sync-box">
          <strong>{t("sync.addTitle")}</strong>
          <span>{t("sync.addHint")}</span>
        </div>
      ) : (
        <p className="nt-sync-hint">{t("sync.onlyMain")}</p>
      )}
    </>
  );
}

function SetupView({ status, replace, onClose }: SyncDialogProps) {
  const { t } = useTranslation();
  const { busy, error, run } = useActionRunner();
  const [name, setName] = useState(() => status.device?.name ?? "");
  const [account, setAccount] = useState<SyncAccount | null>(null);
  const [blocked, setBlocked] = useState(false);
  useEffect(() => {
    if (!status.available) return;
    let live = true;
    (commands.getSyncAccount() as Promise<SyncAccount>).then(
      (answer) => live && setAccount(answer),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [status.available]);
  const leads = [setupLead(null), setupLead(account)];
  return (
    <Dialog title={t("sync.title")} width={480} locked={busy} onClose={onClose}>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void run(async () => {
            try {
              const next = (await commands.enableSync(setupName(name))) as SyncRecord;
              if (next) replace(next);
            } catch (failure) {
              if (toCommandError(failure).detail === "update_needed") setBlocked(true);
              throw failure;
            }
          });
        }}
      >
        <DialogBody>
          <div className="nt-sync-body" data-view="setup">
            {/* Every lead takes the same place, so the dialog keeps its size. */}
            <div className="nt-sync-leads">
              {leads.map((lead, index) => (
                <p key={index} aria-hidden={index === 0 ? true : undefined} className={index === 0 ? "nt-sync-lead-space" : undefined}>
                  {lead}
                </p>
              ))}
            </div>
            <Field label={t("sync.setup.name")}>
              {({ id, describedBy }) => <input id={id} aria-describedby={describedBy} value={name} maxLength={64} onChange={(event) => setName(event.target.value)} />}
            </Field>
            <div className="nt-sync-box">
              <strong>{t("sync.setup.privacyTitle")}</strong>
              <span>{t("sync.setup.privacyText")}</span>
            </div>
            <ErrorLine text={error} reserve />
          </div>
        </DialogBody>
        <DialogFooter>
          <Button look="secondary" disabled={busy} onClick={onClose}>
            {t("common.cancel")}
          </Button>
          <Button look="primary" type="submit" disabled={busy || blocked || !status.available}>
            {t("sync.setup.turnOn")}
          </Button>
        </DialogFooter>
      </form>
    </Dialog>
  );
}

function RemoveDialog({ device, onClose, remove }: { device: SyncDevice; onClose: () => void; remove: () => Promise<unknown> }) {
  const { t } = useTranslation();
  const { busy, error, run } = useActionRunner();
  return (
    <Dialog title={withName("sync.removeTitle", deviceName(device.name))} width={420} locked={busy} onClose={onClose}>
      <DialogBody>
        <p>{t("sync.removeText")}</p>
        <ErrorLine text={error} reserve />
      </DialogBody>
      <DialogFooter>
        <Button look="secondary" disabled={busy} onClick={onClose} autoFocus>
          {t("common.cancel")}
        </Button>
        <Button
          look="on-danger"
          disabled={busy}
          onClick={() =>
            void run(async () => {
              await remove();
              onClose();
            })
          }
        >
          {t("sync.removeConfirm")}
        </Button>
      </DialogFooter>
    </Dialog>
  );
}

function DetailsDialog({ status, copyText, onClose }: { status: SyncRecord; copyText: (text: Promise<string>) => Promise<void>; onClose: () => void }) {
  const { t } = useTranslation();
  const { busy, error, run } = useActionRunner();
  const main = mainDevice(status);
  const others = (status.devices ?? []).filter((d) => d.id !== status.device?.id && d.status !== "revoked");
  const rows: [string, ReactNode][] = [
    [t("sync.detailsDialog.state"), detailsState(status)],
    [t("sync.detailsDialog.main"), main ? <bdi className="nt-sync-name">{deviceName(main.name)}</bdi> : "—"],
    [
      t("sync.detailsDialog.this"),
      status.device ? (
        <>
          <bdi className="nt-sync-name">{deviceName(status.device.name)}</bdi> · {shortId(status.device.id)}
        </>
      ) : (
        "—"
      ),
    ],
    [t("sync.detailsDialog.clock"), typeof status.clock_offset_ms === "number" ? t("sync.detailsDialog.clockValue", { offset: clockOffset(status.clock_offset_ms) }) : t("sync.detailsDialog.unknown")],
    [t("sync.detailsDialog.key"), typeof status.epoch === "number" ? t("sync.detailsDialog.generation", { epoch: status.epoch }) : t("sync.detailsDialog.unknown")],
  ];
  return (
    <Dialog title={t("sync.detailsDialog.title")} width={460} locked={busy} onClose={onClose}>
      <DialogBody>
        <dl className="nt-sync-details">
          {rows.map(([label, value]) => (
            <Fragment key={label}>
              <dt>{label}</dt>
              <dd>{value}</dd>
            </Fragment>
          ))}
        </dl>
        {others.length > 0 ? (
          <>
            <h3 className="nt-sync-heading">{t("sync.detailsDialog.computers")}</h3>
            <ul className="nt-sync-devices">
              {others.map((device) => (
                <li key={device.id} className="nt-sync-device">
                  <bdi className="nt-sync-name">{deviceName(device.name)}</bdi>
                  <span className="nt-sync-device-detail">
                    {(device.last_sync_at ? t("sync.detailsDialog.upTo", { when: detailTime(device.last_sync_at) }) : t("sync.detailsDialog.nothingYet")) +
                      (device.online ? "" : sentenceGap() + t("sync.detailsDialog.offline"))}
                  </span>
                </li>
              ))}
            </ul>
          </>
        ) : null}
        <p className="nt-sync-hint">{t("sync.detailsDialog.note")}</p>
        <ErrorLine text={error} reserve />
      </DialogBody>
      <DialogFooter>
        <Button look="secondary" disabled={busy} onClick={() => void run(() => copyText(commands.copySyncReport()))}>
          {t("sync.detailsDialog.copy")}
        </Button>
        {desktopSet ? (
          <Button look="ghost" disabled={busy} onClick={() => void run(() => desktopSet!.revealSyncLog())}>
            {t("sync.detailsDialog.reveal")}
          </Button>
        ) : null}
        <Button look="primary" onClick={onClose}>
          {t("sync.done")}
        </Button>
      </DialogFooter>
    </Dialog>
  );
}

const CODE_PROBLEMS = new Set(["stale_sign_in", "start_over_unavailable"]);

function StartOverDialog({ status, replace, onClose, onBecameMain }: { status: SyncRecord; replace: (status: SyncRecord) => void; onClose: () => void; onBecameMain: () => void }) {
  const { t } = useTranslation();
  const { busy, error, setError, run } = useActionRunner();
  const [email, setEmail] = useState<string | null>(null);
  const [sending, setSending] = useState(true);
  const [code, setCode] = useState("");
  const asked = useRef(false);
  // Set once a start-over went out: its outcome arrives with a later status, as this
  // computer becoming the main one (the dialog closes) or as a problem with the code (its
  // line stays, whatever statuses follow, until the next try).
  const awaiting = useRef(false);
  const send = () => {
    setSending(true);
    void run(async () => {
      try {
        setEmail(await (commands.sendStartOverCode() as Promise<string>));
      } finally {
        setSending(false);
      }
    });
  };
  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    send();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const main = mainDevice(status);
  const hub = main ? deviceName(main.name) : translate("sync.pair.mainComputer");
  const me = deviceName(status.device?.name);
  const days = main?.last_seen ? Math.floor((Date.now() - new Date(main.last_seen).getTime()) / 86_400_000) : 0;
  const lead = days >= 1 ? t("sync.startOver.leadDays", { hub, name: me, count: days }) : t("sync.startOver.lead", { hub, name: me });
  const outcome = (next: SyncRecord | null | undefined) => {
    if (!awaiting.current || !next) return;
    if (next.error && CODE_PROBLEMS.has(next.error)) {
      awaiting.current = false;
      const texts = problemTexts(next.error, hub);
      setCode("");
      setError(`${texts.title}. ${texts.body}`);
    } else if (next.is_hub) {
      awaiting.current = false;
      onBecameMain();
    }
  };
  useEffect(() => outcome(status), [status]); // eslint-disable-line react-hooks/exhaustive-deps
  const submit = () =>
    void run(async () => {
      awaiting.current = false;
      const next = (await commands.startOver(startOverDigits(code))) as SyncRecord;
      if (next) replace(next);
      awaiting.current = true;
      outcome(next);
    });
  return (
    <Dialog title={t("sync.startOver.title")} width={460} locked={busy} onClose={onClose}>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          if (!busy && startOverEnabled(code)) submit();
        }}
      >
        <DialogBody>
          <p>{lead}</p>
          <div className="nt-sync-box">
            <strong>{t("sync.startOver.keepTitle")}</strong>
            <span>{t("sync.startOver.keepText")}</span>
          </div>
          <Field label={email ? t("sync.startOver.code", { email }) : t("sync.startOver.codeSending")} {...(sending ? { hint: t("sync.startOver.sending") } : {})}>
            {({ id, describedBy }) => (
              <input id={id} aria-describedby={describedBy} inputMode="numeric" autoComplete="one-time-code" maxLength={7} value={code} onChange={(event) => setCode(event.target.value)} />
            )}
          </Field>
          <button type="button" className="nt-btn-link" disabled={busy} onClick={send}>
            {t("sync.startOver.resend")}
          </button>
          <ErrorLine text={error} reserve />
        </DialogBody>
        <DialogFooter>
          <Button look="secondary" disabled={busy} onClick={onClose}>
            {t("common.cancel")}
          </Button>
          <Button look="on-danger" type="submit" disabled={busy || !startOverEnabled(code)}>
            {t("sync.startOver.confirm")}
          </Button>
        </DialogFooter>
      </form>
    </Dialog>
  );
}
