// What each tab kind hosts. A list tab shows the live table of its target
// (list-view.tsx), a shell tab its terminal (../shell), a log tab the pod's
// log (../logs); kinds whose views are not part of the interface yet say so
// in their tab.
import type { IDockviewPanelProps } from "dockview-react";
import { useT } from "../i18n";
import type { WorkspaceTab } from "../app/types";
import type { OpenTab } from "./open-tab";
import { ReleaseNotesView } from "../update/ReleaseNotesView";
import { ListView } from "./list-view";
import { ShellView } from "../shell/ShellView";
import { LogView } from "../logs/LogView";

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
      return <LogView {...props} tab={tab} />;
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
