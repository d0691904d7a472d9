import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { initTranslations } from "../i18n/i18n";

const shell = vi.hoisted(() => ({
  fileManager: true,
  revealed: [] as string[],
  refuse: false,
}));
vi.mock("../api/api", () => ({
  commands: {},
  get platform() {
    return { platform: "desktop", capabilities: { file_manager: shell.fileManager } };
  },
  desktopSet: {
    revealBackup: (name: string) => {
      shell.revealed.push(name);
      return shell.refuse ? Promise.reject({ code: "io", message: "gone" }) : Promise.resolve();
    },
  },
  listen: () => () => undefined,
}));
const { PreviousLibraryLine } = await import("./RestoreBackupDialog");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
initTranslations();
let root: Root | undefined;
afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  document.body.innerHTML = "";
  shell.fileManager = true;
  shell.revealed.length = 0;
  shell.refuse = false;
});
const draw = (name: string | null) => {
  const box = document.body.appendChild(document.createElement("div"));
  root = createRoot(box);
  act(() => root!.render(<PreviousLibraryLine name={name} />));
  return box;
};

describe("the replaced library's line after a restore", () => {
  it.each([
    { name: null, fileManager: true, line: false, button: false },
    { name: "", fileManager: true, line: false, button: false },
    { name: "noraltac.before-restore-1.db", fileManager: true, line: true, button: true },
    { name: "noraltac.before-restore-1.db", fileManager: false, line: true, button: false },
  ])("name $name with file manager $fileManager", ({ name, fileManager, line, button }) => {
    shell.fileManager = fileManager;
    const box = draw(name);
    expect(box.querySelector(".nt-backup-previous") !== null).toBe(line);
    if (line) expect(box.textContent).toContain(name);
    expect(box.querySelector("button") !== null).toBe(button);
  });

  it("shows the copy it names, and a refused reveal as an error line", async () => {
    const box = draw("noraltac.before-restore-2.db");
    await act(async () => box.querySelector("button")!.click());
    expect(shell.revealed).toEqual(["noraltac.before-restore-2.db"]);
    expect(box.querySelector('[role="alert"]')).toBeNull();
    shell.refuse = true;
    await act(async () => box.querySelector("button")!.click());
    expect(shell.revealed).toHaveLength(2);
    expect(box.querySelector('[role="alert"]')?.textContent).toBeTruthy();
  });
});
