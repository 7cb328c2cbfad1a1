// The resource kinds the interface offers: 22 built-in kinds in six groups,
// extended by custom groups from the kinds a cluster reports through
// discovery, and what the interface has learnt about any kind (namespaced,
// resource name). Free of React.
import { compareText } from "../live/namespace-names";
import type { Gvk } from "../live/types";

export interface CatalogEntry {
  gvk: Gvk;
  // Shown in the tree and the palette: a plural for built-in kinds, the kind
  // itself for custom ones. Never translated.
  label: string;
  namespaced: boolean;
}

export interface CatalogGroup {
  // The fallback heading and the group's identity among its siblings.
  label: string;
  // Dictionary key of the heading; built-in groups only.
  labelKey?: string;
  entries: CatalogEntry[];
}

// One item of an api_resources answer.
export interface ApiResourceInfo {
  group: string;
  version: string;
  kind: string;
  plural: string;
  namespaced: boolean;
}

// The identity of a kind throughout the interface: group "/" version "/" kind,
// the core group being the empty text (Pod is /v1/Pod).
export function kindKey(gvk: Gvk): string {
  return `${gvk.group}/${gvk.version}/${gvk.kind}`;
}

const entry = (label: string, kind: string, group: string, namespaced: boolean): CatalogEntry => ({
  gvk: { group, version: "v1", kind },
  label,
  namespaced,
});

export const ResourceCatalog: readonly CatalogGroup[] = [
  {
    label: "Cluster",
    labelKey: "res.cluster",
    entries: [entry("Nodes", "Node", "", false), entry("Namespaces", "Namespace", "", false), entry("Events", "Event", "", true)],
  },
  {
    label: "Workloads",
    labelKey: "res.workloads",
    entries: [
      entry("Pods", "Pod", "", true),
      entry("Deployments", "Deployment", "apps", true),
      entry("StatefulSets", "StatefulSet", "apps", true),
      entry("DaemonSets", "DaemonSet", "apps", true),
      entry("ReplicaSets", "ReplicaSet", "apps", true),
      entry("Jobs", "Job", "batch", true),
      entry("CronJobs", "CronJob", "batch", true),
    ],
  },
  {
    label: "Konfiguration",
    labelKey: "res.config",
    entries: [entry("ConfigMaps", "ConfigMap", "", true), entry("Secrets", "Secret", "", true)],
  },
  {
    label: "Netzwerk",
    labelKey: "res.network",
    entries: [entry("Services", "Service", "", true), entry("Ingresses", "Ingress", "networking.k8s.io", true)],
  },
  {
    label: "Zugriff",
    labelKey: "res.access",
    entries: [
      entry("ServiceAccounts", "ServiceAccount", "", true),
      entry("Roles", "Role", "rbac.authorization.k8s.io", true),
      entry("RoleBindings", "RoleBinding", "rbac.authorization.k8s.io", true),
      entry("ClusterRoles", "ClusterRole", "rbac.authorization.k8s.io", false),
      entry("ClusterRoleBindings", "ClusterRoleBinding", "rbac.authorization.k8s.io", false),
    ],
  },
  {
    label: "Speicher",
    labelKey: "res.storage",
    entries: [
      entry("PVCs", "PersistentVolumeClaim", "", true),
      entry("PVs", "PersistentVolume", "", false),
      entry("StorageClasses", "StorageClass", "storage.k8s.io", false),
    ],
  },
];

const builtIn = new Map<string, CatalogEntry>();
for (const g of ResourceCatalog) for (const e of g.entries) if (!builtIn.has(kindKey(e.gvk))) builtIn.set(kindKey(e.gvk), e);

// What discovery has said about kinds, for the life of the page: it outlives
// context switches and is never cleared; a later answer overwrites an earlier
// one for the same key.
const namespacedMemory = new Map<string, boolean>();
const pluralMemory = new Map<string, string>();

// The built-in table first, then what discovery reported; undefined when
// neither knows the kind.
export function isNamespaced(key: string): boolean | undefined {
  const known = builtIn.get(key);
  if (known) return known.namespaced;
  return namespacedMemory.get(key);
}

// Records the namespaced flag (and the resource name) of every reported kind.
export function rememberNamespaced(answer: readonly ApiResourceInfo[]): void {
  for (const item of answer) {
    const key = kindKey(item);
    namespacedMemory.set(key, item.namespaced);
    if (item.plural) pluralMemory.set(key, item.plural);
  }
}

// The kind's resource name as the API names it ("pods", "ingresses",
// "storageclasses"): the one discovery reported, else the guess the API
// machinery itself makes from a kind (right for every built-in kind).
export function resourceWord(gvk: Gvk): string {
  const reported = pluralMemory.get(kindKey(gvk));
  if (reported) return reported;
  const lower = gvk.kind.toLowerCase();
  if (lower.endsWith("s")) return lower + "es";
  if (lower.endsWith("y")) return lower.slice(0, -1) + "ies";
  return lower + "s";
}

const NOT_CUSTOM = new Set([
  "",
  "apps",
  "batch",
  "autoscaling",
  "policy",
  "scheduling.k8s.io",
  "apiregistration.k8s.io",
  "apiextensions.k8s.io",
]);

// Whether a kind of this API group belongs in a custom group: groups of
// Kubernetes itself never do.
export function isCustomGroup(group: string): boolean {
  return !NOT_CUSTOM.has(group) && !group.endsWith(".k8s.io");
}

// Custom groups from a discovery answer: one group per outside API group,
// sorted by name, its entries in answer order (a kind served in two versions
// is listed twice).
export function customGroups(answer: readonly ApiResourceInfo[]): CatalogGroup[] {
  const groups = new Map<string, CatalogEntry[]>();
  for (const item of answer) {
    const gvk = { group: item.group, version: item.version, kind: item.kind };
    if (builtIn.has(kindKey(gvk)) || !isCustomGroup(item.group)) continue;
    let entries = groups.get(item.group);
    if (!entries) groups.set(item.group, (entries = []));
    entries.push({ gvk, label: item.kind, namespaced: item.namespaced });
  }
  return [...groups]
    .map(([label, entries]) => ({ label, entries }))
    .sort((a, b) => compareText(a.label, b.label));
}
