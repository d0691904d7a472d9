// The restore dialog: a library JSON copy is checked (read-only) and previewed, then added to
// the library or put in its place, with a confirmation before a replace.

import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../api/api";
import { errorText } from "../api/errors";
import { translate, formatNumber } from "../i18n/i18n";
import { Dialog, DialogBody, DialogFooter, StepPanels } from "../ui/dialog";
import { Button, ErrorLine } from "../ui/primitives";
import { ChoiceCards } from "../ui/toast";
import { ctrlKeyText } from "../shared/view";

export type RestoreProblem =
  | { problem: "not_json" }
  | { problem: "not_ours" }
  | { problem: "newer"; version: number }
  | { problem: "damaged"; item: string; index: number; damage: string; detail: string };

interface RestorePreview {
  bookmarks: number;
  collections: number;
  tags: number;
  exported_at: string;
  current: number;
}

export interface RestoreSummary {
  added: number;
  in_inbox: number;
  in_trash: number;
  existing: number;
  collections: string[];
  tags: number;
  backup: string | null;
}

export type RestoreResult = { outcome: "restored"; summary: RestoreSummary } | { outcome: "rejected"; problem: RestoreProblem } | { outcome: string; detail?: string };

type Translate = (key: string, values?: Record<string, unknown>) => string;

export function problemText(problem: RestoreProblem, t: Translate): string {
  switch (problem.problem) {
    case "not_json":
      return t("restore.notJson");
    case "not_ours":
      return t("restore.notOurs");
    case "newer":
      return t("restore.newer", { version: problem.version });
    case "damaged":
      return t("restore.damaged", { part: t(`restore.damage.${problem.item}_${problem.damage}`, { index: problem.index, detail: problem.detail }) });
  }
}

function dateText(text: string): string {
  const time = Date.parse(text);
  if (!Number.isFinite(time)) return text;
  return new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short", year: "numeric" }).format(time);
}

type Check = { state: "none" } | { state: "checking" } | { state: "ready"; preview: RestorePreview } | { state: "rejected"; text: string };
type Step = "choose" | "confirm" | "running" | "report";

export function RestoreDialog({
  file,
  restore,
  showBackups,
  onClose,
}: {
  file?: { name: string; content: string } | null;
  restore: (content: string, mode: "merge" | "replace") => Promise<RestoreResult>;
  showBackups?: () => void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const [loaded, setLoaded] = useState<{ name: string; content: string } | null>(file ?? null);
  const [check, setCheck] = useState<Check>({ state: "none" });
  const [mode, setMode] = useState<"merge" | "replace">("merge");
  const [step, setStep] = useState<Step>("choose");
  const [error, setError] = useState<string | null>(null);
  const [summary, setSummary] = useState<{ summary: RestoreSummary; mode: "merge" | "replace" } | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const asked = useRef(0);

  useEffect(() => {
    if (!loaded) return;
    const ask = ++asked.current;
    setCheck({ state: "checking" });
    setError(null);
    (commands.checkRestore(loaded.content) as Promise<{ outcome: string; preview?: RestorePreview; problem?: RestoreProblem }>).then(
      (answer) => {
        if (ask !== asked.current) return;
        if (answer.outcome === "ready" && answer.preview) setCheck({ state: "ready", preview: answer.preview });
        else setCheck({ state: "rejected", text: answer.problem ? problemText(answer.problem, translate) : t("restore.notOurs") });
      },
      (failure: unknown) => {
        if (ask !== asked.current) return;
        setCheck({ state: "none" });
        setError(errorText(failure));
      },
    );
  }, [loaded, t]);

  const run = async (chosen: "merge" | "replace") => {
    if (!loaded) return;
    setStep("running");
    setError(null);
    try {
      const answer = await restore(loaded.content, chosen);
      if (answer.outcome === "restored" && "summary" in answer) {
        setSummary({ summary: answer.summary, mode: chosen });
        setStep("report");
        return;
      }
      setStep("choose");
      if (answer.outcome === "rejected" && "problem" in answer) setError(problemText(answer.problem, translate));
      else setError(t("restore.backupFailed", { detail: ("detail" in answer ? answer.detail : undefined) ?? "" }));
    } catch (failure) {
      setStep("choose");
      setError(t("restore.failed", { reason: errorText(failure) }));
    }
  };

  const close = () => {
    if (step === "running") return;
    if (step === "confirm") return setStep("choose");
    onClose();
  };

  const ready = check.state === "ready" ? check.preview : null;
  const chooseStep = (
    <>
      <DialogBody>
        <p className="nt-import-lead">{t("restore.lead")}</p>
        <label className="nt-import-file">
          <strong className="nt-import-name">{loaded ? loaded.name : t("restore.file")}</strong>
          <input
            ref={input}
            type="file"
            accept=".json,application/json"
            className="nt-visually-hidden"
            onChange={(event) => {
              const chosen = event.target.files?.[0];
              if (!chosen) return;
              chosen.text().then(
                (content) => setLoaded({ name: chosen.name, content }),
                (failure: unknown) => setError(errorText(failure)),
              );
            }}
          />
          {ready ? (
            <span className="nt-import-count">
              {[
                t("restore.bookmarks", { count: ready.bookmarks }),
                t("restore.collectionsCount", { count: ready.collections }),
                t("restore.tagsCount", { count: ready.tags }),
                ready.exported_at ? dateText(ready.exported_at) : null,
              ]
                .filter(Boolean)
                .join(" · ")}
            </span>
          ) : null}
        </label>
        {check.state === "rejected" ? (
          <div role="alert" className="nt-import-note">
            <strong>{t("restore.checkedBad")}</strong> {check.text}
          </div>
        ) : null}
        {ready ? (
          <ChoiceCards
            label={t("restore.how")}
            value={mode}
            onChange={setMode}
            choices={[
              { value: "merge", name: t("restore.merge"), hint: t("restore.mergeHint") },
              { value: "replace", name: t("restore.replace"), hint: t("restore.replaceHint") },
            ]}
          />
        ) : null}
        <ErrorLine text={error} reserve />
      </DialogBody>
      <DialogFooter>
        <Button look="secondary" onClick={onClose}>
          {t("common.cancel")}
        </Button>
        {check.state === "rejected" ? (
          <Button look="primary" onClick={() => input.current?.click()}>
            {t("restore.another")}
          </Button>
        ) : (
          <Button look="primary" disabled={!ready} onClick={() => (mode === "merge" ? void run("merge") : setStep("confirm"))}>
            {t("restore.run")}
          </Button>
        )}
      </DialogFooter>
    </>
  );

  const confirmStep = (
    <>
      <DialogBody>
        <p className="nt-import-headline">{t("restore.confirmTitle")}</p>
        <p className="nt-confirm-text">{t("restore.confirmText", { count: ready?.current ?? 0, copy: ready?.bookmarks ?? 0, undo: ctrlKeyText("Z") })}</p>
      </DialogBody>
      <DialogFooter>
        <Button look="secondary" autoFocus onClick={() => setStep("choose")}>
          {t("common.keep")}
        </Button>
        <Button look="on-danger" onClick={() => void run("replace")}>
          {t("restore.confirm")}
        </Button>
      </DialogFooter>
    </>
  );

  const runningStep = (
    <DialogBody>
      <p className="nt-import-lead">{t("restore.running")}</p>
      <progress className="nt-import-progress" />
    </DialogBody>
  );

  const done = summary?.summary;
  const reportStep = done ? (
    <>
      <DialogBody>
        <p className="nt-import-headline">
          {summary.mode === "replace" ? t("restore.restored", { count: done.added }) : done.added > 0 ? t("restore.added", { count: done.added }) : t("import.nothingNew")}
        </p>
        <p className="nt-import-note">
          {[t("restore.collections", { count: done.collections.length }), t("import.tags", { count: done.tags })].join(" · ")}
        </p>
        <table className="nt-import-report">
          <tbody>
            <tr>
              <th scope="row">{summary.mode === "replace" ? t("restore.rowRestored") : t("import.added")}</th>
              <td>{formatNumber(done.added)}</td>
            </tr>
            {done.in_inbox > 0 ? (
              <tr>
                <th scope="row">{t("restore.inInbox")}</th>
                <td>{formatNumber(done.in_inbox)}</td>
              </tr>
            ) : null}
            {done.in_trash > 0 ? (
              <tr>
                <th scope="row">{t("restore.inTrash")}</th>
                <td>{formatNumber(done.in_trash)}</td>
              </tr>
            ) : null}
            {summary.mode === "merge" ? (
              <tr>
                <th scope="row">{t("import.existing")}</th>
                <td>{formatNumber(done.existing)}</td>
              </tr>
            ) : null}
          </tbody>
        </table>
        {done.backup ? (
          <p className="nt-import-note">
            {t("restore.backup", { name: done.backup })}{" "}
            {showBackups ? (
              <Button small look="ghost" onClick={showBackups}>
                {t("export.show")}
              </Button>
            ) : null}
          </p>
        ) : null}
      </DialogBody>
      <DialogFooter>
        <Button look="primary" onClick={onClose}>
          {t("import.done")}
        </Button>
      </DialogFooter>
    </>
  ) : null;

  const steps: Step[] = ["choose", "confirm", "running", "report"];
  const title = step === "report" ? t("restore.finished") : step === "confirm" ? t("restore.confirmTitle") : t("restore.title");
  return (
    <Dialog title={title} width={520} locked={step === "running"} onClose={close}>
      <StepPanels step={steps.indexOf(step)} steps={[chooseStep, confirmStep, runningStep, reportStep]} />
    </Dialog>
  );
}
