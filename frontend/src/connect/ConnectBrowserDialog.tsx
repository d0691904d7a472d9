// The connect-browser dialog: installing, pinning and using the browser extension, per
// browser, with the live state of the connection at its head.

import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands, desktopSet } from "../api/api";
import { errorText } from "../api/errors";
import { Dialog, DialogBody, TabPanels } from "../ui/dialog";
import { Button, ColourDot, HelpLink, Segmented } from "../ui/primitives";
import "../settings/dialogs.css";
import { browserLabel, captureColour, captureHeadline, connectedBrowsers, firstBrowser, lastSaveText, offeredBrowsers, type CaptureStatus } from "./captureText";

export const PRODUCT_SITE_NAME = "noraltac.app";
export const DOWNLOADS_PAGE = "https://noraltac.app/download/#firefox";
// The extension's identifiers, as its native-messaging registration names them.
const CHROME_STORE = "https://chromewebstore.google.com/detail/hfmbakpcojdeingalpfkhcmeobjdnlgi";
const EDGE_STORE = "https://microsoftedge.microsoft.com/addons/detail/pgjlbnchaoemkdifbpjganhmlcoekfdb";

interface Where {
  page?: string;
  store?: string;
  install: string;
  update: string;
}

export function whereToGet(browser: string): Where {
  const id = browser === "chromium" ? "chrome" : browser;
  switch (id) {
    case "chrome":
      return { page: CHROME_STORE, store: "Chrome Web Store", install: "connect.store_chrome", update: "connect.updateStore" };
    case "edge":
      return { page: EDGE_STORE, store: "Edge Add-ons", install: "connect.store_edge", update: "connect.updateStore" };
    case "firefox":
      return { page: DOWNLOADS_PAGE, store: PRODUCT_SITE_NAME, install: "connect.site_firefox", update: "connect.updateSite_firefox" };
    default:
      return { install: `connect.install_${id}`, update: `connect.update_${id}` };
  }
}

// The texts of a browser's tab: Chromium uses Chrome's.
function textsOf(browser: string): string {
  return browser === "chromium" ? "chrome" : browser;
}

export function ConnectBrowserDialog({ status, onClose, onFailure }: { status: CaptureStatus | null; onClose: () => void; onFailure: (text: string) => void }) {
  const { t } = useTranslation();
  const system = status?.system ?? "linux";
  const offered = offeredBrowsers(system);
  const [browser, setBrowser] = useState(() => firstBrowser(status, system));
  const [tray, setTray] = useState(true);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (system !== "linux" || !desktopSet) return;
    let live = true;
    desktopSet.getDesktop().then(
      (desktop) => live && typeof desktop?.tray === "boolean" && setTray(desktop.tray),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [system]);
  const open = (url: string) => commands.openUrlExternal(url).catch((failure: unknown) => setError(errorText(failure)));
  const state = status?.state;
  const connected = state === "connected";
  const line = connected ? `${t("browser.connectedTo", { browsers: connectedBrowsers(status) })} · ${lastSaveText(status)}` : captureHeadline(status);
  const helpTopic = state !== "connected" && state !== "none" && state !== undefined ? "savingFails" : "addExtension";
  const saveText = system === "macos" ? t("connect.save_menubar") : tray ? t("connect.save") : t("connect.save_background");
  const fail = (text: string) => {
    setError(text);
    onFailure(text);
  };
  return (
    <Dialog title={t("connect.title")} width={480} onClose={onClose}>
      <DialogBody>
        <p className="nt-confirm-text">{t("connect.lead")}</p>
        <p className="nt-connect-status" role="status">
          <ColourDot colour={captureColour(status)} /> <span>{line}</span> <HelpLink topic={helpTopic} label="help" onFailure={fail} />
        </p>
        <Segmented label={t("connect.browsers")} value={browser} onChange={setBrowser} options={offered.map((id) => ({ value: id, label: browserLabel(id) }))} />
        <TabPanels
          active={browser}
          panels={offered.map((id) => {
            const where = whereToGet(id);
            const texts = textsOf(id);
            const safari = id === "safari";
            return {
              id,
              content: (
                <div className="nt-connect-tab" data-browser={id}>
                  <ol className="nt-steps-list">
                    <li>
                      <strong>{safari ? t("connect.enableTitle") : t("connect.installTitle")}</strong>
                      <p>{t(where.install, { site: PRODUCT_SITE_NAME })}</p>
                      {where.page ? (
                        <Button small onClick={() => void open(where.page!)}>
                          {t("connect.openStore", { store: where.store })}
                        </Button>
                      ) : null}
                    </li>
                    <li>
                      <strong>{safari ? t("connect.allowTitle") : t("connect.pinTitle")}</strong>
                      <p>{t(`connect.pin_${texts}`)}</p>
                    </li>
                    <li>
                      <strong>{t("connect.saveTitle")}</strong>
                      <p>{saveText}</p>
                    </li>
                  </ol>
                  {system === "linux" && id === "firefox" ? <p className="nt-field-hint nt-warning">{t("connect.snapFirefox")}</p> : null}
                  <div className="nt-connect-more">
                    <h3>{t("connect.lostTitle")}</h3>
                    <p>
                      {t(`connect.lost_${texts}`)} <HelpLink topic="savingFails" label="help" onFailure={fail} />
                    </p>
                    <h3>{t("connect.updateTitle")}</h3>
                    <p>{t(where.update, { site: PRODUCT_SITE_NAME })}</p>
                    {system === "linux" ? (
                      <>
                        <h3>{t("connect.sandboxTitle")}</h3>
                        <p>{t("connect.sandboxText")}</p>
                      </>
                    ) : null}
                  </div>
                </div>
              ),
            };
          })}
        />
        {error ? (
          <p role="alert" className="nt-error-line">
            {error}
          </p>
        ) : null}
      </DialogBody>
    </Dialog>
  );
}
