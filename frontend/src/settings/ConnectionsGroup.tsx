// The Connections group: the browser connection and the AI assistants' access.

import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { desktopSet, listen, platform } from "../api/api";
import { translate } from "../i18n/i18n";
import { captureColour, captureHeadline, captureProblemText, captureReport, connectedBrowsers, lastSaveText, silentDays, appIsOlder, type CaptureStatus } from "../connect/captureText";
import { ctrlKeyText } from "../shared/view";
import { Button, ColourDot, Segmented, Switch } from "../ui/primitives";
import type { GroupProps } from "./SettingsPage";
import { SettingsRow } from "./rows";
import { timeWords } from "./settingsText";

export interface McpStatus {
  access: "off" | "read" | "read_and_add" | string;
  mode?: "read" | "read_and_add" | string;
  last_client?: string | null;
  last_at?: string | null;
}

export function mcpDescription(status: McpStatus | null, now: Date = new Date()): string {
  if (!status || status.access === "off") return translate("assistants.offHint");
  const words = status.last_at ? timeWords(status.last_at, now) : null;
  if (!words) return translate("assistants.noRequests");
  const client = status.last_client || translate("assistants.someone");
  return words.today ? translate("assistants.lastToday", { client, time: words.time }) : translate("assistants.lastOn", { client, date: words.date, time: words.time });
}

export function connectionsSummary(capture: CaptureStatus | null, mcpOn: boolean | null) {
  const parts: string[] = [];
  if (platform.capabilities.browser_capture) {
    const browsers = connectedBrowsers(capture);
    parts.push(capture?.state === "connected" && browsers ? translate("settings.summaryConnected", { browsers }) : captureHeadline(capture));
  }
  if (platform.capabilities.mcp && mcpOn !== null) parts.push(translate(mcpOn ? "settings.summaryAssistantsOn" : "settings.summaryAssistantsOff"));
  const problem = capture && ["lost", "incompatible", "failing"].includes(capture.state ?? "");
  return (
    <>
      {problem ? <ColourDot colour={captureColour(capture)} /> : null}
      {parts.join(" · ")}
    </>
  );
}

function CaptureRows(props: GroupProps) {
  const { t } = useTranslation();
  const { busy, notices } = props;
  const [repaired, setRepaired] = useState<CaptureStatus | null>(null);
  const given = props.desktop.capture as CaptureStatus | null;
  // A repair's reply stands until the next status arrives.
  useEffect(() => setRepaired(null), [given]);
  const capture = repaired ?? given;
  const state = capture?.state;
  if (state === "failing") {
    return (
      <div className="nt-settings-alert" role="group" aria-label={captureHeadline(capture)} data-row="capture">
        <div className="nt-settings-title">{captureHeadline(capture)}</div>
        <div className="nt-settings-desc">{captureProblemText(capture)}</div>
        <div className="nt-settings-controls">
          <Button small disabled={busy.is("capture")} onClick={() => void busy.run("capture", async () => setRepaired((await desktopSet!.repairCapture()) as CaptureStatus))}>
            {t("common.retry")}
          </Button>
          <Button
            small
            onClick={() => {
              const text = captureReport(capture, props.desktop.version);
              navigator.clipboard.writeText(text).then(
                () => notices.setNotice({ text: t("browser.reportCopied") }),
                () => notices.sayAlert(t("notice.copyFailed")),
              );
            }}
          >
            {t("browser.copyReport")}
          </Button>
        </div>
      </div>
    );
  }
  if (state === "lost" || state === "incompatible") {
    const description = state === "lost" ? t("browser.lostText", { count: silentDays(capture) }) : appIsOlder(capture) ? t("browser.updateAppText") : t("browser.updateText");
    return (
      <SettingsRow name="capture" title={captureHeadline(capture)} description={description}>
        <Button small onClick={() => props.open("connect")}>
          {state === "lost" ? t("browser.howToConnect") : t("browser.howToUpdate")}
        </Button>
      </SettingsRow>
    );
  }
  const browsers = connectedBrowsers(capture);
  return (
    <SettingsRow
      name="capture"
      title={
        <>
          <ColourDot colour={captureColour(capture)} /> {state === "connected" && browsers ? t("browser.connectedTo", { browsers }) : captureHeadline(capture)}
        </>
      }
      description={state === "connected" ? lastSaveText(capture) : state === "none" ? t("browser.notConnectedHint") : undefined}
    >
      <Button small onClick={() => props.open("connect")}>
        {state === "connected" ? t("settings.connectBrowser") : t("browser.connect")}
      </Button>
    </SettingsRow>
  );
}

function AssistantRows(props: GroupProps & { onMcp: (on: boolean) => void }) {
  const { t } = useTranslation();
  const { busy, onMcp } = props;
  const [status, setStatus] = useState<McpStatus | null>(null);
  useEffect(() => {
    let live = true;
    const take = (next: McpStatus) => {
      if (!live) return;
      setStatus(next);
      onMcp(next.access !== "off");
    };
    desktopSet!.getMcpStatus().then((next) => take(next as McpStatus), () => undefined);
    const off = listen<McpStatus>("mcp-status", take);
    return () => {
      live = false;
      off();
    };
  }, [onMcp]);
  const on = status !== null && status.access !== "off";
  const set = (access: string) =>
    void busy.run("mcp", async () => {
      const next = (await desktopSet!.setMcpAccess(access)) as McpStatus;
      setStatus(next);
      onMcp(next.access !== "off");
    });
  const mode = status?.access === "read_and_add" ? "read_and_add" : "read";
  return (
    <>
      <SettingsRow name="mcp" title={t("assistants.allow")} description={mcpDescription(status)}>
        <Switch label={t("assistants.allow")} checked={on} disabled={status === null || busy.is("mcp")} onChange={(next) => set(next ? (status?.mode === "read_and_add" ? "read_and_add" : "read") : "off")} />
      </SettingsRow>
      {on ? (
        <>
          <SettingsRow name="mcpMode" title={t("assistants.access")} description={mode === "read" ? t("assistants.readHint") : t("assistants.addHint", { undo: ctrlKeyText("Z") })} wide>
            <Segmented
              label={t("assistants.access")}
              value={mode}
              onChange={(next) => {
                if (next !== mode && !busy.is("mcp")) set(next);
              }}
              options={[
                { value: "read", label: t("assistants.read") },
                { value: "read_and_add", label: t("assistants.readAndAdd") },
              ]}
            />
          </SettingsRow>
          <SettingsRow name="mcpConnect" title={t("assistants.connect")} description={t("assistants.connectHint")}>
            <Button small onClick={() => props.open("assistant")}>
              {t("assistants.howToConnect")}
            </Button>
          </SettingsRow>
        </>
      ) : null}
    </>
  );
}

export function ConnectionsGroup(props: GroupProps & { onMcp: (on: boolean) => void }) {
  return (
    <>
      {platform.capabilities.browser_capture && desktopSet ? <CaptureRows {...props} /> : null}
      {platform.capabilities.mcp && desktopSet ? <AssistantRows {...props} /> : null}
    </>
  );
}
