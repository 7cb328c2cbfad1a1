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

  "cluster.none": "No cluster selected",
  "cluster.production": "Production",

  "error.crashed": "Interface crashed",
  "error.retry": "Try again",

  "context.pickTitle": "Select a kubeconfig",
  "agent.toggle": "Assistant (⌘K)",
  "update.checking": "Checking for updates…",
  "update.found": "Version {version} is available.",
  "update.current": "You are up to date.",
};
