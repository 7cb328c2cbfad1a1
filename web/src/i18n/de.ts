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
  "ctxStatus.disconnected": "nicht verbunden",
  "ctxStatus.connecting": "verbindet",
  "ctxStatus.connected": "verbunden",
  "ctxStatus.tunnelDown": "Tunnel unterbrochen",
  "ctxStatus.credentialsExpiring": "Credentials laufen ab",

  "hotbar.alertRules": "Alarmregeln…",
  "hotbar.clusterSettings": "Cluster-Einstellungen…",
  "hotbar.menuTitle": "Einstellungen und Cluster",
  "hotbar.addKubeconfig": "Kubeconfig hinzufügen…",
  "hotbar.settings": "Einstellungen…",
  "hotbar.checkUpdates": "Nach Aktualisierungen suchen",
  "hotbar.allContextsCount": "Alle Contexts ({count} ungepinnt)",
  "hotbar.allContexts": "Alle Contexts",

  "context.add": "Kubeconfig hinzufügen",
  "context.reload": "Kubeconfigs neu einlesen",
  "context.none": "keine Kubeconfig vorhanden",
  "context.remove": "Verweis entfernen (die Datei bleibt)",
  "context.execPlugin": "Credential über Exec-Plugin — kann beim Verbinden einen Browser öffnen",
  "ctx.noneFound": "Keine Contexts gefunden. Gesucht wurde in:",
  "cluster.productionOff": "Produktion aufheben",
  "cluster.productionOn": "als Produktion markieren",
  "cluster.viaBastion": "über {user}@{host}",
  "cluster.settings": "Einstellungen",
  "cluster.unpin": "lösen",
  "cluster.pin": "an Hotbar pinnen",

  "ctx.displayName": "Anzeigename",
  "ctx.color": "Farbe",
  "ctx.production": "Produktion",
  "ctx.productionHint": "Markiert die Hotbar und verlangt bei destruktiven Aktionen den getippten Objektnamen.",
  "ctx.alerts": "Alarme",
  "ctx.alertsHint": "Laufen im Hintergrund, sobald der Cluster verbunden ist — auch ohne offenen Tab. Gelten nur für diesen Cluster.",
  "ctx.rulesButton": "Regeln…",

  "agent.toggle": "Assistent (⌘K)",
  "update.checking": "Suche nach Aktualisierungen…",
  "update.found": "Version {version} liegt bereit.",
  "update.current": "Alles aktuell.",
} as const satisfies Record<string, string>;

export type MessageKey = keyof typeof de;
