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
  "agent.toggle": "Assistant (⌘K)",
  "update.checking": "Checking for updates…",
  "update.found": "Version {version} is available.",
  "update.current": "You are up to date.",
  "tab.logs": "Logs: {pod}",
  "tab.shell": "Shell: {pod}",
  "tab.editor": "{name}.yaml",
  "tab.pinned": "pinned",
  "tab.pin": "Pin to the left",
  "tab.unpin": "Unpin",
  "tab.closeRight": "Close all to the right ({count})",
  "tab.closeOthers": "Close all others ({count})",
  "tab.noView": "This view is not available yet.",
  "tabs.overflow": "All tabs",
  "create.tab": "New: {kind}",
  "alerts.title": "Alerts",
  "incident.title": "Incident",
  "notes.title": "New in",
};
