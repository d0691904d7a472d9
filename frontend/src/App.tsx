import { statusText, useLibraryStatus } from "./libraryStatus";
import type { AppInfo } from "./platform";

export function App({ info }: { info: AppInfo | undefined }) {
  const view = useLibraryStatus();
  const failed = view !== null && ("callFailed" in view || view.status.state === "failed");
  return (
    <main className="nt-app" data-platform={info?.platform ?? "unknown"}>
      <h1>Noral Tac</h1>
      <p className={failed ? "nt-status nt-status-failed" : "nt-status"} role="status">
        {statusText(view)}
      </p>
    </main>
  );
}
