// The import dialog: a browser bookmark export or an OPML feed list is shown with what it
// holds, imported with visible progress, and ends on a report of what was added, what was
// already there and what was skipped.

import { useEffect, useMemo, useRef, useState, type DragEvent } from "react";
import { useTranslation } from "react-i18next";
import { commands, listen } from "../api/api";
import { errorText } from "../api/errors";
import { looksOpml, pick, readFile, type IntakeResult } from "../intake/intake";
import { Dialog, DialogBody, DialogFooter, StepPanels } from "../ui/dialog";
import { Button, ErrorLine, Segmented } from "../ui/primitives";
import { opmlFeedCount, previewBookmarks, type BookmarkPreview, type SkipReason } from "./bookmarkPreview";
import { formatNumber } from "../i18n/i18n";

export type ImportKind = "bookmarks" | "feeds" | "any";

export interface BookmarkReport {
  added: number;
  existing: number;
  in_trash: number;
  not_web: number;
  invalid: number;
  repeated: number;
  skipped: { address: string; reason: SkipReason }[];
  collections: string[];
  tags: number;
}

export interface OpmlReport {
  added: number;
  existing: number;
  skipped: { url: string; title?: string | null; reason: "invalid_url" | "refused" }[];
}

interface Loaded {
  name: string;
  content: string;
  opml: boolean;
  preview: BookmarkPreview | null;
  feeds: number;
}

// A file counts as OPML by its name or by its content.
export function isOpmlFile(name: string, content: string): boolean {
  return /\.(opml|xml)$/i.test(name) || looksOpml(content.replace(/^\ufeff/, ""));
}

export function loadFile(name: string, content: string): Loaded {
  const opml = isOpmlFile(name, content);
  return { name, content, opml, preview: opml ? null : previewBookmarks(content), feeds: opml ? opmlFeedCount(content) : 0 };
}

type Step = { step: "choose" } | { step: "running"; done: number; total: number } | { step: "report"; bookmarks?: BookmarkReport; opml?: OpmlReport; inbox: boolean };

export function ImportDialog({
  kind = "bookmarks",
  file,
  importBookmarks,
  openInbox,
  handList,
  handRestore,
  onClose,
}: {
  kind?: ImportKind;
  file?: { name: string; content: string } | null;
  importBookmarks: (content: string, toInbox: boolean) => Promise<BookmarkReport>;
  openInbox: () => void;
  handList?: (name: string, text: string) => void;
  handRestore?: (name: string, text: string) => void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const [loaded, setLoaded] = useState<Loaded | null>(() => (file ? loadFile(file.name, file.content) : null));
  const [step, setStep] = useState<Step>({ step: "choose" });
  const [error, setError] = useState<string | null>(null);
  const [inbox, setInbox] = useState<"library" | "inbox">("library");
  const [over, setOver] = useState(false);
  const [showSkipped, setShowSkipped] = useState(false);
  const [failed, setFailed] = useState(false);
  const running = step.step === "running";
  const runningRef = useRef(false);
  runningRef.current = running;

  useEffect(
    () =>
      listen<{ done?: number; total?: number }>("import-progress", (payload) => {
        if (!runningRef.current) return;
        setStep((before) => (before.step === "running" ? { ...before, done: payload?.done ?? before.done, total: payload?.total ?? before.total } : before));
      }),
    [],
  );

  const feeds = loaded ? loaded.opml : kind === "feeds";
  const any = !loaded && kind === "any";

  // A chosen or dropped file, read by the intake.
  const take = async (result: IntakeResult | undefined, original?: File) => {
    if (!result) return;
    setError(null);
    setFailed(false);
    if ("refused" in result) {
      const name = original?.name ?? "";
      if (result.refused === "unsupported" && original && /\.(html?|opml)$/i.test(name)) {
        // Previewed as it stands: the preview says when nothing in it can be imported.
        const text = await original.text();
        setLoaded(loadFile(name, text));
        return;
      }
      setError(result.refused === "tooBig" ? t("add.dropImportTooBig", { size: Math.round(result.cap / (1024 * 1024)) }) : t("add.dropImportOther"));
      return;
    }
    if (result.kind === "ntac") {
      if (handList) return handList(result.name, result.text);
      setError(t("add.dropImportOther"));
      return;
    }
    if (result.kind === "backup") {
      if (handRestore) return handRestore(result.name, result.text);
      setError(t("add.dropImportOther"));
      return;
    }
    setLoaded(loadFile(result.name, result.text));
  };

  const choose = async () => {
    try {
      let chosen: File | undefined;
      const accept = kind === "feeds" ? ".opml,.xml,.html,.htm,.ntac,.json" : ".html,.htm,.opml,.xml,.ntac,.json";
      const result = await pick(
        () =>
          new Promise<File | undefined>((resolve) => {
            const input = document.createElement("input");
            input.type = "file";
            input.accept = accept;
            input.addEventListener("change", () => resolve((chosen = input.files?.[0] ?? undefined)));
            input.addEventListener("cancel", () => resolve(undefined));
            input.click();
          }),
      );
      await take(result, chosen);
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const onDrop = (event: DragEvent) => {
    event.preventDefault();
    setOver(false);
    const dropped = event.dataTransfer.files[0];
    if (!dropped || running) return;
    readFile(dropped).then(
      (result) => take(result, dropped),
      (failure: unknown) => setError(errorText(failure)),
    );
  };

  const empty = loaded ? (loaded.opml ? loaded.feeds === 0 : (loaded.preview?.links.length ?? 0) === 0 && (loaded.preview?.skipped.length ?? 0) === 0) : false;

  const run = async () => {
    if (!loaded || empty) return;
    const total = loaded.opml ? loaded.feeds : loaded.preview?.links.length ?? 0;
    const toInbox = inbox === "inbox";
    setError(null);
    setStep({ step: "running", done: 0, total });
    try {
      if (loaded.opml) {
        const report = (await commands.importOpml(loaded.content)) as OpmlReport;
        setStep({ step: "report", opml: report, inbox: false });
      } else {
        const report = await importBookmarks(loaded.content, toInbox);
        setStep({ step: "report", bookmarks: report, inbox: toInbox });
      }
    } catch (failure) {
      setFailed(true);
      setError(loaded ? t("import.failed", { reason: errorText(failure) }) : errorText(failure));
      setStep({ step: "choose" });
    }
  };

  const title =
    step.step === "report" ? t("import.finished") : any ? t("import.titleAny") : feeds ? t("import.titleFeeds") : t("import.title");
  const lead = any ? t("import.leadAny") : feeds ? t("import.leadFeeds") : t("import.lead");
  const fileText = any ? t("import.fileAny") : feeds ? t("import.fileFeeds") : t("import.file");

  const chooseStep = (
    <>
      <DialogBody>
        <p className="nt-import-lead">{lead}</p>
        <button
          type="button"
          className="nt-import-file"
          data-over={over || undefined}
          data-accepts-drops={step.step === "choose" ? "" : undefined}
          onClick={() => void choose()}
          onDragEnter={(event) => {
            if (!event.dataTransfer.types.includes("Files")) return;
            event.preventDefault();
            setOver(true);
          }}
          onDragOver={(event) => {
            if (!event.dataTransfer.types.includes("Files")) return;
            event.preventDefault();
            event.dataTransfer.dropEffect = "copy";
          }}
          onDragLeave={() => setOver(false)}
          onDrop={onDrop}
        >
          <strong className="nt-import-name">{loaded ? loaded.name : fileText}</strong>
          {loaded ? (
            <span className="nt-import-count">
              {loaded.opml
                ? t("import.opmlFeeds", { count: loaded.feeds })
                : [t("import.links", { count: loaded.preview?.links.length ?? 0 }), loaded.preview && loaded.preview.folders > 0 ? t("import.inFolders", { count: loaded.preview.folders }) : null]
                    .filter(Boolean)
                    .join(" ")}
            </span>
          ) : null}
          {loaded ? <span className="nt-import-another">{t("import.another")}</span> : null}
        </button>
        {loaded && empty ? <p className="nt-import-note">{loaded.opml ? t("import.opmlEmpty") : t("import.empty")}</p> : null}
        {loaded && !empty && loaded.opml ? <p className="nt-import-note">{t("import.opmlRule")}</p> : null}
        {loaded && !empty && !loaded.opml ? (
          <>
            <div className="nt-import-destination">
              <span>{t("import.destination")}</span>
              <Segmented
                label={t("import.destination")}
                value={inbox}
                onChange={setInbox}
                options={[
                  { value: "library", label: t("import.library") },
                  { value: "inbox", label: t("import.inbox") },
                ]}
              />
            </div>
            <p className="nt-import-note">{t("import.destinationHint")}</p>
            <p className="nt-import-note">{t("import.rule")}</p>
          </>
        ) : null}
        <ErrorLine text={error} reserve />
      </DialogBody>
      <DialogFooter>
        <Button look="secondary" onClick={onClose}>
          {t("import.cancel")}
        </Button>
        <Button look="primary" disabled={!loaded || empty} onClick={() => void run()}>
          {failed ? t("common.retry") : t("import.run")}
        </Button>
      </DialogFooter>
    </>
  );

  const runningStep =
    step.step === "running" ? (
      <>
        <DialogBody>
          <p className="nt-import-lead">{t("import.importing", { name: loaded?.name ?? "" })}</p>
          <progress className="nt-import-progress" max={Math.max(1, step.total)} value={step.done} />
          <p className="nt-import-note">{t("import.progress", { done: step.done, count: step.total })}</p>
          <p className="nt-import-note">{t("import.progressNote")}</p>
        </DialogBody>
        <DialogFooter>
          <Button look="primary" disabled>
            {t("import.running")}
          </Button>
        </DialogFooter>
      </>
    ) : null;

  const reportStep = step.step === "report" ? <Report step={step} showSkipped={showSkipped} setShowSkipped={setShowSkipped} openInbox={openInbox} onClose={onClose} /> : null;

  const index = step.step === "choose" ? 0 : step.step === "running" ? 1 : 2;
  return (
    <Dialog title={title} width={560} locked={running} onClose={onClose}>
      <StepPanels step={index} steps={[chooseStep, runningStep, reportStep]} />
    </Dialog>
  );
}

function Report({
  step,
  showSkipped,
  setShowSkipped,
  openInbox,
  onClose,
}: {
  step: Extract<Step, { step: "report" }>;
  showSkipped: boolean;
  setShowSkipped: (shown: boolean) => void;
  openInbox: () => void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const rows = useMemo(() => {
    if (step.bookmarks) {
      const report = step.bookmarks;
      const skipped = report.not_web + report.invalid + report.repeated;
      return {
        headline: report.added > 0 ? t(step.inbox ? "import.addedInbox" : "import.addedLibrary", { count: report.added }) : t("import.nothingNew"),
        line: [
          report.collections.length > 0
            ? t("import.collections", {
                count: report.collections.length,
                names:
                  report.collections.slice(0, 2).join(", ") + (report.collections.length > 2 ? ` ${t("import.andMore", { count: report.collections.length - 2 })}` : ""),
              })
            : null,
          report.tags > 0 ? t("import.tags", { count: report.tags }) : null,
        ]
          .filter(Boolean)
          .join(" · "),
        fetching: report.added > 0,
        table: [
          [t("import.added"), report.added],
          [t("import.existing"), report.existing],
          ...(report.in_trash > 0 ? [[t("import.inTrash"), report.in_trash] as [string, number]] : []),
          [t("import.skipped"), skipped],
        ] as [string, number][],
        reasons:
          skipped > 0
            ? (["not_web", "invalid", "repeated"] as const).filter((reason) => report[reason] > 0).map((reason) => `${t(`import.reason_${reason}`)}: ${report[reason]}`)
            : [],
        list: report.skipped.map((entry) => ({ text: entry.address || "—", reason: t(`import.reason_${entry.reason}`) })),
        total: skipped,
      };
    }
    const report = step.opml!;
    return {
      headline: report.added > 0 ? t("import.opmlAdded", { count: report.added }) : t("import.opmlNothingNew"),
      line: "",
      fetching: false,
      table: [
        [t("import.added"), report.added],
        [t("import.opmlExisting"), report.existing],
        [t("import.skipped"), report.skipped.length],
      ] as [string, number][],
      reasons: [],
      list: report.skipped.map((entry) => ({ text: entry.title || entry.url || "—", reason: t(`import.opmlReason_${entry.reason}`) })),
      total: report.skipped.length,
    };
  }, [step, t]);
  return (
    <>
      <DialogBody>
        <p className="nt-import-headline">{rows.headline}</p>
        {rows.line ? <p className="nt-import-note">{rows.line}</p> : null}
        {rows.fetching ? <p className="nt-import-note">{t("import.fetching")}</p> : null}
        <table className="nt-import-report">
          <tbody>
            {rows.table.map(([label, count]) => (
              <tr key={label}>
                <th scope="row">{label}</th>
                <td>{formatNumber(count)}</td>
              </tr>
            ))}
          </tbody>
        </table>
        {rows.reasons.length > 0 ? <p className="nt-import-note">{rows.reasons.join(" · ")}</p> : null}
        {rows.total > 0 && rows.list.length > 0 ? (
          <>
            <Button small look="ghost" aria-expanded={showSkipped} onClick={() => setShowSkipped(!showSkipped)}>
              {showSkipped ? t("import.hideSkipped") : t("import.showSkipped")}
            </Button>
            {showSkipped ? (
              <ul className="nt-import-skipped">
                {rows.list.map((entry, index) => (
                  <li key={index}>
                    <span>{entry.text}</span> <span className="nt-import-reason">{entry.reason}</span>
                  </li>
                ))}
                {rows.list.length < rows.total ? <li>{t("import.moreSkipped", { count: rows.total - rows.list.length })}</li> : null}
              </ul>
            ) : null}
          </>
        ) : null}
      </DialogBody>
      <DialogFooter>
        {step.bookmarks && step.inbox && step.bookmarks.added > 0 ? (
          <Button
            look="secondary"
            onClick={() => {
              onClose();
              openInbox();
            }}
          >
            {t("import.openInbox")}
          </Button>
        ) : null}
        <Button look="primary" onClick={onClose}>
          {t("import.done")}
        </Button>
      </DialogFooter>
    </>
  );
}

