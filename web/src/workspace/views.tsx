// What each tab kind hosts. A list tab shows the live table of its target
// (list-view.tsx), a shell tab its terminal (../shell); log tabs pick their
// container; kinds whose views are not part of the interface yet say so in
// their tab.
import type { IDockviewPanelProps } from "dockview-react";
import { useT } from "../i18n";
import type { WorkspaceTab } from "../app/types";
import { chosenContainer } from "./model";
import type { OpenTab } from "./open-tab";
import { ReleaseNotesView } from "../update/ReleaseNotesView";
import { ListView } from "./list-view";
import { usePodContainers } from "./use-pod-containers";
import { ShellView } from "../shell/ShellView";

export interface TabViewProps {
  tab: WorkspaceTab;
  restored: boolean;
  panel: IDockviewPanelProps;
  openTab: OpenTab;
  // Rewrites the tab's descriptor and remakes its title.
  setTab(tab: WorkspaceTab): void;
  onAsk(question: string): void;
  onOpenDiagnosis(id: string): void;
}

export function TabView(props: TabViewProps) {
  const { tab } = props;
  switch (tab.kind) {
    case "resourceList":
      return <ListView {...props} tab={tab} />;
    case "logs":
      return <PodStreamView {...props} tab={tab} />;
    case "shell":
      return <ShellView {...props} tab={tab} />;
    case "releaseNotes":
      return <ReleaseNotesView version={tab.version} />;
    default:
      return <NoView kind={tab.kind} />;
  }
}

function NoView({ kind }: { kind: string }) {
  const { t } = useT();
  return (
    <div data-slot="tab-view" data-kind={kind} className="p-4 text-sm text-muted-foreground">
      {t("tab.noView")}
    </div>
  );
}

type PodTab = Extract<WorkspaceTab, { kind: "logs" }>;

function PodStreamView({ tab, restored, setTab }: TabViewProps & { tab: PodTab }) {
  const { t } = useT();
  const { names, error } = usePodContainers(tab.context, tab.namespace, tab.pod, `${tab.container ?? ""}|${tab.previous === true}`);
  const container = names ? chosenContainer(tab.container, names) : null;
  return (
    <div
      data-slot="tab-view"
      data-kind={tab.kind}
      data-container={container ?? undefined}
      data-restored={restored ? "true" : undefined}
      className="flex flex-col gap-2 p-4 text-sm"
    >
      <div className="flex items-center gap-2">
        <select
          aria-label="container"
          className="rounded-md border border-input bg-background px-2 py-1"
          value={container ?? ""}
          disabled={!names || names.length === 0}
          onChange={(e) => setTab({ ...tab, container: e.target.value })}
        >
          {(names ?? []).map((n) => (
            <option key={n} value={n}>
              {n}
            </option>
          ))}
        </select>
        <label className="flex items-center gap-1">
          <input
            type="checkbox"
            checked={tab.previous === true}
            onChange={(e) => setTab({ ...tab, previous: e.target.checked })}
          />
          previous
        </label>
      </div>
      {error && (
        <div role="alert" className="text-destructive">
          {error}
        </div>
      )}
      <div className="text-muted-foreground">{t("tab.noView")}</div>
    </div>
  );
}
