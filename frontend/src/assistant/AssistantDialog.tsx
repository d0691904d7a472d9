// How to connect an AI assistant application to the library's tool server, for four kinds
// of client, with the snippets the native side prepares, ready to copy.

import { Copy } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { desktop, listen } from "../api/api";
import { errorText } from "../api/errors";
import type { McpStatus } from "../settings/ConnectionsGroup";
import type { Notice } from "../layout/notices";
import { Dialog, DialogBody } from "../ui/dialog";
import { Button, ColourDot, helpAddress, IconButton, Segmented } from "../ui/primitives";
import "../settings/dialogs.css";
import { commands } from "../api/api";

export interface McpSetup {
  installed?: boolean;
  claude_code?: string;
  server?: string;
  codex?: string;
  json?: string;
}

const TABS = ["desktop", "code", "chatgpt", "custom"] as const;
type Tab = (typeof TABS)[number];

function Snippet({ text, notify }: { text: string | undefined; notify: (notice: Notice) => void }) {
  const { t } = useTranslation();
  if (!text) return null;
  const oneLine = !text.includes("\n");
  return (
    <div className={`nt-snippet${oneLine ? " nt-snippet-line" : ""}`}>
      <pre className="nt-selectable">{text}</pre>
      <IconButton
        label={t("common.copy")}
        title={t("common.copy")}
        size={26}
        className="nt-snippet-copy"
        onClick={() =>
          navigator.clipboard.writeText(text).then(
            () => notify({ text: t("notice.copied") }),
            () => notify({ text: t("notice.copyFailed"), alert: true }),
          )
        }
      >
        <Copy size={13} aria-hidden />
      </IconButton>
    </div>
  );
}

function Steps({ steps }: { steps: { title: string; text: string; extra?: ReactNode }[] }) {
  return (
    <ol className="nt-steps-list">
      {steps.map((step) => (
        <li key={step.title}>
          <strong>{step.title}</strong>
          <p>{step.text}</p>
          {step.extra}
        </li>
      ))}
    </ol>
  );
}

export function AssistantDialog({ onClose, notify }: { onClose: () => void; notify: (notice: Notice) => void }) {
  const { t } = useTranslation();
  const [setup, setSetup] = useState<McpSetup | null>(null);
  const [status, setStatus] = useState<McpStatus | null>(null);
  const [tab, setTab] = useState<Tab>("desktop");
  const [saving, setSaving] = useState(false);
  const [savedName, setSavedName] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    desktop()
      .getMcpSetup()
      .then(
        (record) => live && setSetup((record ?? {}) as McpSetup),
        (failure: unknown) => live && notify({ text: errorText(failure), alert: true }),
      );
    desktop()
      .getMcpStatus()
      .then((record) => live && setStatus(record as McpStatus), () => undefined);
    const off = listen<McpStatus>("mcp-status", (record) => live && setStatus(record));
    return () => {
      live = false;
      off();
    };
  }, [notify]);
  const missing = setup !== null && setup.installed === false;
  const on = status !== null && status.access !== "off";
  const statusText = !status || status.access === "off" ? t("assistant.statusOff") : status.access === "read_and_add" ? t("assistant.statusAdd") : t("assistant.statusRead");
  const save = async () => {
    setSaving(true);
    try {
      const answer = (await desktop().saveMcpb()) as { file_name?: string; outcome?: string } | string | null;
      const name = typeof answer === "string" ? answer : (answer?.file_name ?? null);
      if (name) setSavedName(name);
    } catch (failure) {
      notify({ text: errorText(failure), alert: true });
    } finally {
      setSaving(false);
    }
  };
  const panels: { id: Tab; content: ReactNode }[] = [
    {
      id: "desktop",
      content: (
        <>
          <Steps
            steps={[
              {
                title: t("assistant.installTitle"),
                text: t("assistant.installText"),
                extra: (
                  <>
                    <Button look="primary" small disabled={missing || saving || setup === null} onClick={() => void save()}>
                      {t("assistant.installButton")}
                    </Button>
                    {savedName ? (
                      <p className="nt-field-hint" role="status">
                        {t("assistant.saved", { name: savedName })}
                      </p>
                    ) : null}
                  </>
                ),
              },
              { title: t("assistant.askTitle"), text: t("assistant.askText") },
            ]}
          />
          <h3 className="nt-assistant-manual">{t("assistant.manualTitle")}</h3>
          <p className="nt-field-hint">{t("assistant.manualText")}</p>
          <Snippet text={setup?.json} notify={notify} />
        </>
      ),
    },
    {
      id: "code",
      content: (
        <Steps
          steps={[
            { title: t("assistant.runTitle"), text: t("assistant.runText"), extra: <Snippet text={setup?.claude_code} notify={notify} /> },
            { title: t("assistant.checkTitle"), text: t("assistant.checkText") },
          ]}
        />
      ),
    },
    {
      id: "chatgpt",
      content: (
        <>
          <Steps
            steps={[
              { title: t("assistant.chatgptTitle"), text: t("assistant.chatgptText"), extra: <Snippet text={setup?.server} notify={notify} /> },
              { title: t("assistant.codexTitle"), text: t("assistant.codexText"), extra: <Snippet text={setup?.codex} notify={notify} /> },
            ]}
          />
          <p className="nt-field-hint">{t("assistant.chatgptNote")}</p>
        </>
      ),
    },
    {
      id: "custom",
      content: (
        <Steps
          steps={[
            { title: t("assistant.customTitle"), text: t("assistant.customText") },
            { title: t("assistant.customAddTitle"), text: t("assistant.customAddText"), extra: <Snippet text={setup?.json} notify={notify} /> },
          ]}
        />
      ),
    },
  ];
  return (
    <Dialog title={t("assistant.title")} width={440} onClose={onClose}>
      <DialogBody>
        <p className="nt-confirm-text">{t("assistant.lead")}</p>
        <p className="nt-connect-status" role="status" data-access={status?.access ?? "off"}>
          <ColourDot colour={on ? "green" : "ochre"} /> <span>{statusText}</span>
        </p>
        {missing ? (
          <p role="alert" className="nt-error-line">
            {t("errors.detail.server_missing")}
          </p>
        ) : null}
        <Segmented
          label={t("assistant.clients")}
          value={tab}
          onChange={setTab}
          options={[
            { value: "desktop", label: "Claude Desktop" },
            { value: "code", label: "Claude Code" },
            { value: "chatgpt", label: "ChatGPT" },
            { value: "custom", label: t("assistant.custom") },
          ]}
        />
        <div className="nt-assistant-tabs">
          {/* Every tab stays laid out, so switching does not change the dialog's height. */}
          <div className="nt-steps">
            {panels.map((panel) => (
              <div key={panel.id} role="tabpanel" data-tab={panel.id} data-inactive={panel.id === tab ? undefined : ""} inert={panel.id !== tab} aria-hidden={panel.id !== tab}>
                {panel.content}
              </div>
            ))}
          </div>
        </div>
        <p className="nt-field-hint">
          {t("assistant.note")}{" "}
          <button type="button" className="nt-btn-link" onClick={() => void commands.openUrlExternal(helpAddress("aiAssistants")).catch((failure: unknown) => notify({ text: errorText(failure), alert: true }))}>
            {t("help.learnMore")} ↗
          </button>
        </p>
      </DialogBody>
    </Dialog>
  );
}
