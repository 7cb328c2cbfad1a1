// German texts: the default language and the fallback for every other one.
// Keys are "namespace.name"; both dictionaries hold the same keys with the same
// placeholders (checked by dictionaries.test.ts and by the type of `en`).
export const de = {
  "common.loading": "Lädt…",
  "common.cancel": "Abbrechen",
  "common.close": "Schließen",
  "common.delete": "Löschen",
  "common.save": "Speichern",
  "common.discard": "Verwerfen",
  "common.reset": "Zurücksetzen",
  "common.namespace": "Namespace",
  "common.name": "Name",
  "common.status": "Status",
  "common.reason": "Grund",
  "common.object": "Objekt",
  "common.all": "alle",
  "common.unknown": "unbekannt",
  "common.memory": "Speicher",
  "common.add": "Hinzufügen",

  "severity.info": "Info",
  "severity.warning": "Warnung",
  "severity.critical": "Kritisch",

  "status.error": "Fehler",
  "status.unknown": "Unbekannt",
  "status.ok": "In Ordnung",

  "actions.missingRight": "Dir fehlt das Recht „{verb} {resource}\"{ort}.",
  "actions.inNamespace": " in {namespace}",
  "actions.inCluster": " im Cluster",

  "detail.overview": "Übersicht",

  "cluster.none": "Kein Cluster ausgewählt",
  "cluster.production": "Produktion",

  "res.cluster": "Cluster",
  "res.workloads": "Workloads",
  "res.config": "Konfiguration",
  "res.network": "Netzwerk",
  "res.storage": "Speicher",
  "res.access": "Zugriff",

  "sidebar.resources": "Ressourcen",

  "error.crashed": "Oberfläche abgestürzt",
  "error.retry": "Erneut versuchen",

  "ns.filterLabel": "Namespace-Filter",
  "ns.search": "Namespace suchen…",
  "ns.noMatch": "Keine Treffer",
  "ns.reset": "Filter zurücksetzen",
  "ns.all": "Alle Namespaces",

  "sub.leaseGone": "Subscription abgelaufen — Tab neu öffnen",

  "context.pickTitle": "Kubeconfig auswählen",
  "agent.toggle": "Assistent (⌘K)",
  "update.checking": "Suche nach Aktualisierungen…",
  "update.found": "Version {version} liegt bereit.",
  "update.current": "Alles aktuell.",
  "tab.logs": "Logs: {pod}",
  "tab.shell": "Shell: {pod}",
  "tab.editor": "{name}.yaml",
  "tab.pinned": "angepinnt",
  "tab.pin": "Links anpinnen",
  "tab.unpin": "Lösen",
  "tab.closeRight": "Alle rechts schließen ({count})",
  "tab.closeOthers": "Alle anderen schließen ({count})",
  "tab.noView": "Diese Ansicht ist noch nicht verfügbar.",
  "tabs.overflow": "Alle Tabs",
  "create.tab": "Neu: {kind}",
  "alerts.title": "Alarme",
  "incident.title": "Vorfall",
  "notes.title": "Neu in",
} as const satisfies Record<string, string>;

export type MessageKey = keyof typeof de;
