// What each tab kind hosts. A list tab shows the live table of its target
// (list-view.tsx), a shell tab its terminal (../shell), a log tab the pod's
// log (../logs), an editor tab one object's YAML, a new-object tab the
// form of a new manifest (../editor), an overview tab the cluster's overview
// (../overview), an alerts tab the rules and matches of its context
// (../alerts); kinds whose views are not part of the
// interface yet say so in their tab.
import { useCallback, useMemo } from "react";
import type { IDockviewPanelProps } from "dockview-react";
import { useT } from "../i18n";
import type { WorkspaceTab } from "../app/types";
import type { OpenTab } from "./open-tab";
import { ReleaseNotesView } from "../update/ReleaseNotesView";
import { AlertsView } from "../alerts/AlertsView";
import { ListView } from "./list-view";
import { ShellView } from "../shell/ShellView";
import { LogView } from "../logs/LogView";
import { ObjectEditor } from "../editor/ObjectEditor";
import { NewObjectForm } from "../editor/NewObjectForm";
import { ClusterOverview } from "../overview/ClusterOverview";
import { newDraftKey } from "../editor/logic";
import { useTabVisible } from "../live/use-tab-visible";
import type { Target } from "../live/types";
import { DIRTY_MARK, fullTitle } from "./model";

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
    case "editor":
      return <EditorTab {...props} tab={tab} />;
    case "newObject":
      return <NewObjectTab {...props} tab={tab} />;
    case "clusterOverview":
      return <OverviewTab {...props} tab={tab} />;
    case "alerts":
      return <AlertsTab {...props} tab={tab} />;
    default:
      return <NoView kind={tab.kind} />;
  }
}

// An incident's tab is asked for without forcing a new one: an open tab of
// the same incident is focused.
function AlertsTab({ tab, openTab, onOpenDiagnosis }: TabViewProps & { tab: Extract<WorkspaceTab, { kind: "alerts" }> }) {
  const { context } = tab;
  const onOpenIncident = useCallback(
    (ruleId: string, object: string) => openTab({ kind: "incident", context, ruleId, object }, false),
    [openTab, context],
  );
  return <AlertsView context={context} onOpenIncident={onOpenIncident} onOpenDiagnosis={onOpenDiagnosis} />;
}

function NoView({ kind }: { kind: string }) {
  const { t } = useT();
  return (
    <div data-slot="tab-view" data-kind={kind} className="p-4 text-sm text-muted-foreground">
      {t("tab.noView")}
    </div>
  );
}

// The unsaved-changes marker of a tab's title, set and cleared by its view.
function useDirtyMark(panel: IDockviewPanelProps) {
  const api = panel.api;
  return useCallback(
    (dirty: boolean) => {
      const current = api.title ?? "";
      const base = current.startsWith(DIRTY_MARK) ? current.slice(DIRTY_MARK.length) : current;
      const next = fullTitle(base, dirty);
      if (next !== current) api.setTitle(next);
    },
    [api],
  );
}

function EditorTab({ tab, panel, restored }: TabViewProps & { tab: Extract<WorkspaceTab, { kind: "editor" }> }) {
  const visible = useTabVisible(panel);
  const onDirtyChange = useDirtyMark(panel);
  const { context, gvk } = tab;
  const target = useMemo<Target>(() => ({ context, gvk, scope: { kind: "allNamespaces" } }), [context, gvk]);
  return (
    <ObjectEditor
      target={target}
      gvk={gvk}
      namespace={tab.namespace}
      name={tab.name}
      onDirtyChange={onDirtyChange}
      visible={visible}
      restored={restored}
    />
  );
}

function NewObjectTab({ tab, panel }: TabViewProps & { tab: Extract<WorkspaceTab, { kind: "newObject" }> }) {
  const onDirtyChange = useDirtyMark(panel);
  const api = panel.api;
  const onCreated = useCallback(() => api.close(), [api]);
  return (
    <NewObjectForm
      context={tab.context}
      template={tab.template}
      draftKey={newDraftKey(tab.context)}
      onDirtyChange={onDirtyChange}
      onCreated={onCreated}
    />
  );
}

function OverviewTab({ tab, panel, openTab }: TabViewProps & { tab: Extract<WorkspaceTab, { kind: "clusterOverview" }> }) {
  const visible = useTabVisible(panel);
  return <ClusterOverview context={tab.context} active={visible} openTab={openTab} />;
}
