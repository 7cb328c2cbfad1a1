// The regions of the window that other parts of the interface draw, and what
// the application root hands each of them. The root renders a region where
// its component is registered in `appRegions` below; a region without one
// leaves its place empty.
import { createContext, useContext, type ComponentType } from "react";
import type {
  AlertEvent,
  ContextEntry,
  ContextsSnapshot,
  Gvk,
  OpenRequest,
  TunnelConfig,
  TunnelStatus,
  ViewSummary,
  WorkspaceTab,
  WorkspaceTabsApi,
} from "./types";
import type { Lang } from "../i18n";
import type { CatalogGroup } from "../catalog/catalog";
import { ResourceSidebar, type ResourceSidebarProps } from "../sidebar/resource-sidebar";
import { Workspace } from "../workspace/Workspace";
import { Hotbar } from "../contexts/Hotbar";
import { ContextsPanel } from "../contexts/ContextsPanel";
import { ContextSettingsDialog } from "../contexts/ContextSettingsDialog";
import { SettingsDialog } from "../settings/SettingsDialog";
import { UpdateBadge } from "../update/UpdateBadge";
import { CommandPalette } from "../palette/CommandPalette";
import { PortForwardList } from "../forward/PortForwardList";
import { HostKeyDialog } from "../tunnel/HostKeyDialog";
import { AlertWatcher } from "../alerts/AlertWatcher";
import { AlertBell } from "../alerts/AlertBell";

export type { ResourceSidebarProps };

export type AlertsByContext = Readonly<Record<string, readonly AlertEvent[]>>;

// The cluster rail at the left edge.
export interface HotbarProps {
  contexts: readonly ContextEntry[];
  selectedId: string | null;
  alerts: AlertsByContext;
  onSelect(id: string): void;
  onShowAlerts(id: string): void;
  onOpenContextSettings(id: string): void;
  onReorder(ids: string[]): void;
  onToggleContextsPanel(): void;
  onOpenSettings(): void;
  onCheckUpdates(): void;
  onAddKubeconfig(): void;
}

// Beside the rail while open.
export interface ContextsPanelProps {
  snapshot: ContextsSnapshot;
  selectedId: string | null;
  onSelect(id: string): void;
  onTogglePinned(context: ContextEntry): void;
  onToggleProduction(context: ContextEntry): void;
  onReload(): void;
  onOpenContextSettings(id: string): void;
  onAddKubeconfig(): void;
  onRemoveSource(path: string): void;
}

export interface HostKeyDialogProps {
  contexts: readonly ContextEntry[];
  onTrusted(): void;
}

export interface SettingsDialogProps {
  open: boolean;
  onClose(): void;
  onLanguageChange(lang: Lang): void;
  onAssistantChange(enabled: boolean): void;
}

export interface CommandPaletteProps {
  open: boolean;
  onClose(): void;
  contexts: readonly ContextEntry[];
  apiResources: readonly unknown[];
  // The custom resource groups of the view context's cluster.
  custom: readonly CatalogGroup[];
  hasContext: boolean;
  viewContextId: string | null;
  onOpenList(gvk: Gvk): void;
  onOpenObject(gvk: Gvk, namespace: string | null, name: string): void;
  onSelectContext(id: string): void;
  onOpenSettings(): void;
  // Both absent while the assistant is switched off.
  onToggleAssistant?: () => void;
  onAsk?: (question: string) => void;
  onOpenAlerts(): void;
  onAddKubeconfig(): void;
}

export interface SetupWizardProps {
  contexts: readonly ContextEntry[];
  llm: unknown;
  onSnapshot(snapshot: ContextsSnapshot): void;
  onDone(): void;
}

export interface ContextSettingsDialogProps {
  context: ContextEntry | null;
  onClose(): void;
  onSaved(): void;
  onOpenAlerts(id: string): void;
}

export interface WorkspaceProps {
  contexts: readonly ContextEntry[];
  request: OpenRequest | null;
  onApiReady(api: WorkspaceTabsApi): void;
  onActiveTabChange(tab: WorkspaceTab | null): void;
  onSwitchReady(switchTo: (contextId: string) => void): void;
  onAsk(question: string): void;
  onOpenDiagnosis(conversationId: string): void;
}

export interface AssistantPanelProps {
  context: ContextEntry | null;
  view: ViewSummary;
  question: string | null;
  conversation: string | null;
  onQuestionTaken(): void;
  onConversationTaken(): void;
  onClose(): void;
}

export interface AlertActions {
  dismiss(context: string, ruleId: string, object: string): void;
  dismissAll(context: string): void;
}

// Keeps one alert stream per connected context; draws nothing.
export interface AlertWatcherProps {
  contextIds: readonly string[];
  onAlerts(alerts: AlertsByContext): void;
  onReady(actions: AlertActions): void;
}

// The indicators inside the status bar.
export interface UpdateBadgeProps {
  onOpenNotes(version: string): void;
}
export interface PortForwardListProps {
  contextId: string;
  tunnelStatus: TunnelStatus | null;
  tunnelHost: TunnelConfig["host"] | null;
}
export interface AlertBellProps {
  alerts: readonly AlertEvent[];
  onDismiss(object: string, ruleId: string): void;
  onDismissAll(): void;
  onManage?: () => void;
}

export interface Regions {
  hotbar?: ComponentType<HotbarProps>;
  contextsPanel?: ComponentType<ContextsPanelProps>;
  hostKeyDialog?: ComponentType<HostKeyDialogProps>;
  settingsDialog?: ComponentType<SettingsDialogProps>;
  commandPalette?: ComponentType<CommandPaletteProps>;
  setupWizard?: ComponentType<SetupWizardProps>;
  contextSettingsDialog?: ComponentType<ContextSettingsDialogProps>;
  resourceSidebar?: ComponentType<ResourceSidebarProps>;
  workspace?: ComponentType<WorkspaceProps>;
  assistantPanel?: ComponentType<AssistantPanelProps>;
  alertWatcher?: ComponentType<AlertWatcherProps>;
  updateBadge?: ComponentType<UpdateBadgeProps>;
  portForwardList?: ComponentType<PortForwardListProps>;
  alertBell?: ComponentType<AlertBellProps>;
}

// The regions of the application. Each part of the interface that draws one
// registers its component here.
export const appRegions: Regions = {
  resourceSidebar: ResourceSidebar,
  workspace: Workspace,
  hotbar: Hotbar,
  contextsPanel: ContextsPanel,
  hostKeyDialog: HostKeyDialog,
  settingsDialog: SettingsDialog,
  contextSettingsDialog: ContextSettingsDialog,
  updateBadge: UpdateBadge,
  commandPalette: CommandPalette,
  portForwardList: PortForwardList,
  alertWatcher: AlertWatcher,
  alertBell: AlertBell,
};

const RegionsContext = createContext<Regions>(appRegions);
export const RegionsProvider = RegionsContext.Provider;
export const useRegions = () => useContext(RegionsContext);
