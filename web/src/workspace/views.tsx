// What each tab kind hosts. A list tab shows the live rows of its target;
// log and shell tabs pick their container; kinds whose views are not part of
// the interface yet say so in their tab.
import { useEffect, useMemo, useRef, useState } from "react";
import type { IDockviewPanelProps } from "dockview-react";
import { useT } from "../i18n";
import type { WorkspaceTab } from "../app/types";
import { useSubscription } from "../live/use-subscription";
import { useTabVisible } from "../live/use-tab-visible";
import { useNamespaceFilter } from "../live/namespace-filter";
import { useLiveDeps } from "../live/deps";
import { isNamespaced, kindKey } from "../catalog/catalog";
import type { Target } from "../live/types";
import { errorText } from "../lib/error-toast";
import { chosenContainer, filterRows, listIsNamespaced, matchSelect } from "./model";
import type { OpenTab } from "./open-tab";
import { ReleaseNotesView } from "../update/ReleaseNotesView";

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
    case "shell":
      return <PodStreamView {...props} tab={tab} />;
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

type ListTab = Extract<WorkspaceTab, { kind: "resourceList" }>;

function ListView({ tab, panel }: TabViewProps & { tab: ListTab }) {
  const visible = useTabVisible(panel);
  const target = useMemo<Target>(() => ({ context: tab.context, gvk: tab.gvk, scope: tab.scope }), [tab.context, tab.gvk, tab.scope]);
  const { rows, status, error } = useSubscription(target, { active: visible });
  const [filter] = useNamespaceFilter(tab.context);
  const namespaced = listIsNamespaced(isNamespaced(kindKey(tab.gvk)), rows);
  const shown = filterRows(rows, namespaced, filter);
  const [selected, setSelected] = useState<string | null>(null);

  // A descriptor's selection is applied once per distinct selection, as soon
  // as its row is there.
  const selectKey = tab.select ? `${tab.select.namespace ?? ""}/${tab.select.name}` : null;
  const applied = useRef<string | null>(null);
  useEffect(() => {
    if (!tab.select || selectKey === applied.current) return;
    const row = matchSelect(rows, tab.select);
    if (!row) return;
    applied.current = selectKey;
    setSelected(row.key);
  }, [rows, tab.select, selectKey]);

  // A selected row that is gone once the list is ready clears the selection.
  useEffect(() => {
    if (selected !== null && status.state === "ready" && !rows.some((r) => r.key === selected)) setSelected(null);
  }, [rows, selected, status.state]);

  return (
    <div data-slot="tab-view" data-kind="resourceList" data-status={status.state} className="flex h-full flex-col overflow-auto text-sm">
      {error && (
        <div role="alert" className="border-b border-border p-2 text-destructive">
          {error}
        </div>
      )}
      {status.state !== "ready" && status.state !== "loading" && "message" in status && (
        <div role="status" className="border-b border-border p-2 text-muted-foreground">
          {status.message}
        </div>
      )}
      <ul className="min-h-0 flex-1">
        {shown.map((r) => (
          <li key={r.key}>
            <button
              type="button"
              data-row={r.key}
              data-row-name={r.name}
              aria-pressed={r.key === selected}
              className="flex w-full gap-4 px-3 py-1 text-left hover:bg-accent aria-pressed:bg-accent"
              onClick={() => setSelected((s) => (s === r.key ? null : r.key))}
            >
              <span className="truncate">{r.name}</span>
              {namespaced && <span className="text-muted-foreground">{r.namespace}</span>}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

type PodTab = Extract<WorkspaceTab, { kind: "logs" | "shell" }>;

// The container list of a pod: null while asked, the names when known,
// "failed" when the back end could not answer.
function usePodContainers(context: string, namespace: string, pod: string) {
  const { commands } = useLiveDeps();
  const cluster = (commands as unknown as { cluster: { podContainers(c: string, n: string, p: string): Promise<unknown> } }).cluster;
  const [state, setState] = useState<{ names: string[] | null; error: string | null }>({ names: null, error: null });
  useEffect(() => {
    let current = true;
    setState({ names: null, error: null });
    cluster.podContainers(context, namespace, pod).then(
      (names) => current && setState({ names: Array.isArray(names) ? names.map(String) : [], error: null }),
      (err) => current && setState({ names: [], error: errorText(err) }),
    );
    return () => {
      current = false;
    };
  }, [cluster, context, namespace, pod]);
  return state;
}

function PodStreamView({ tab, restored, setTab }: TabViewProps & { tab: PodTab }) {
  const { t } = useT();
  const { names, error } = usePodContainers(tab.context, tab.namespace, tab.pod);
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
        {tab.kind === "logs" && (
          <label className="flex items-center gap-1">
            <input
              type="checkbox"
              checked={tab.previous === true}
              onChange={(e) => setTab({ ...tab, previous: e.target.checked })}
            />
            previous
          </label>
        )}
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
