// A page of the real dialog shell, toast and tab panels, built only for the browser tests of
// both engines: they open the dialog, lock it, raise notices above it and close it.
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import { initTranslations } from "../../src/i18n/i18n";
import { Dialog, DialogBody, DialogFooter, TabPanels } from "../../src/ui/dialog";
import { Button } from "../../src/ui/primitives";
import { Banner, Toast } from "../../src/ui/toast";
import "../../src/styles.css";

initTranslations();

function Harness() {
  const [open, setOpen] = useState(false);
  const [locked, setLocked] = useState(false);
  const [notice, setNotice] = useState<{ text: string } | null>(null);
  const [docked, setDocked] = useState(false);
  const [tab, setTab] = useState("one");
  return (
    <div style={{ padding: 24, display: "flex", flexDirection: "column", gap: 12, alignItems: "flex-start" }}>
      <Button id="open" look="primary" onClick={() => setOpen(true)}>
        Open dialog
      </Button>
      <Button id="outside-notice" onClick={() => setNotice({ text: "Saved outside" })}>
        Notice
      </Button>
      <Banner text={new URLSearchParams(location.search).get("banner") ?? "Banner"} />
      {open ? (
        <Dialog title="Import bookmarks" onClose={() => setOpen(false)} locked={locked}>
          <DialogBody>
            <p>Pick a file exported from your browser.</p>
            <TabPanels
              active={tab}
              panels={[
                { id: "one", content: <button id="in-one">First panel</button> },
                { id: "two", content: <button id="in-two">Second panel</button> },
              ]}
            />
          </DialogBody>
          <DialogFooter>
            <Button id="tab" onClick={() => setTab(tab === "one" ? "two" : "one")}>
              Other tab
            </Button>
            <Button id="lock" onClick={() => setLocked(!locked)}>
              {locked ? "Unlock" : "Lock"}
            </Button>
            <Button id="dock" onClick={() => setDocked(!docked)}>
              Dock
            </Button>
            <Button id="notice" look="primary" onClick={() => setNotice({ text: new URLSearchParams(location.search).get("notice") ?? "Saved to Inbox" })}>
              Save
            </Button>
          </DialogFooter>
        </Dialog>
      ) : null}
      {notice ? <Toast text={notice.text} notice={notice} docked={docked} glass /> : null}
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Harness />
  </StrictMode>,
);
