import type { MessageKey } from "./de";

// English texts. Typed by the German key set, so a key missing here or present
// only here fails the type check.
export const en: Readonly<Record<MessageKey, string>> = {
  "common.loading": "Loading…",
  "common.cancel": "Cancel",
  "common.close": "Close",
  "common.delete": "Delete",
  "common.save": "Save",
  "common.discard": "Discard",
  "common.reset": "Reset",
  "common.namespace": "Namespace",
  "common.name": "Name",
  "common.status": "Status",
  "common.reason": "Reason",
  "common.object": "Object",
  "common.all": "all",
  "common.unknown": "unknown",
  "common.memory": "Memory",
  "common.add": "Add",

  "severity.info": "Info",
  "severity.warning": "Warning",
  "severity.critical": "Critical",

  "status.error": "Error",
  "status.unknown": "Unknown",
  "status.ok": "OK",

  "actions.missingRight": "You lack the right to “{verb} {resource}”{ort}.",
  "actions.inNamespace": " in {namespace}",
  "actions.inCluster": " in this cluster",

  "detail.overview": "Overview",

  "cluster.none": "No cluster selected",
  "cluster.production": "Production",

  "res.cluster": "Cluster",
  "res.workloads": "Workloads",
  "res.config": "Configuration",
  "res.network": "Network",
  "res.storage": "Storage",
  "res.access": "Access",

  "sidebar.resources": "Resources",

  "error.crashed": "Interface crashed",
  "error.retry": "Try again",

  "ns.filterLabel": "Namespace filter",
  "ns.search": "Search namespace…",
  "ns.noMatch": "No matches",
  "ns.reset": "Reset filter",
  "ns.all": "All namespaces",

  "sub.leaseGone": "Subscription expired — reopen the tab",

  "context.pickTitle": "Select a kubeconfig",
  "ctxStatus.disconnected": "not connected",
  "ctxStatus.connecting": "connecting",
  "ctxStatus.connected": "connected",
  "ctxStatus.tunnelDown": "tunnel down",
  "ctxStatus.credentialsExpiring": "credentials expiring",

  "hotbar.alertRules": "Alert rules…",
  "hotbar.clusterSettings": "Cluster settings…",
  "hotbar.menuTitle": "Settings and clusters",
  "hotbar.addKubeconfig": "Add kubeconfig…",
  "hotbar.settings": "Settings…",
  "hotbar.checkUpdates": "Check for updates",
  "hotbar.allContextsCount": "All contexts ({count} unpinned)",
  "hotbar.allContexts": "All contexts",

  "context.add": "Add kubeconfig",
  "context.reload": "Reload kubeconfigs",
  "context.none": "no kubeconfig found",
  "context.remove": "Remove the reference (the file stays)",
  "context.execPlugin": "Credential via exec plugin — may open a browser when connecting",
  "ctx.noneFound": "No contexts found. Searched in:",
  "cluster.productionOff": "unmark as production",
  "cluster.productionOn": "mark as production",
  "cluster.viaBastion": "via {user}@{host}",
  "cluster.settings": "Settings",
  "cluster.unpin": "unpin",
  "cluster.pin": "pin to hotbar",

  "ctx.displayName": "Display name",
  "ctx.color": "Colour",
  "ctx.production": "Production",
  "ctx.productionHint": "Marks the hotbar and asks for the typed object name before destructive actions.",
  "ctx.alerts": "Alerts",
  "ctx.alertsHint": "They run in the background as soon as the cluster is connected — even without an open tab. They apply to this cluster only.",
  "ctx.rulesButton": "Rules…",

  "agent.toggle": "Assistant (⌘K)",
  "update.checking": "Checking for updates…",
  "update.found": "Version {version} is available.",
  "update.current": "You are up to date.",
};
