import { describe, expect, it } from "vitest";
import {
  customGroups,
  isCustomGroup,
  isNamespaced,
  kindKey,
  rememberNamespaced,
  ResourceCatalog,
  resourceWord,
  type ApiResourceInfo,
} from "./catalog";

const api = (group: string, version: string, kind: string, namespaced = true, plural = ""): ApiResourceInfo => ({
  group,
  version,
  kind,
  plural: plural || kind.toLowerCase() + "s",
  namespaced,
});

describe("built-in catalog", () => {
  it("holds the 22 kinds in six groups, in order", () => {
    expect(ResourceCatalog.map((g) => [g.labelKey, g.label])).toEqual([
      ["res.cluster", "Cluster"],
      ["res.workloads", "Workloads"],
      ["res.config", "Konfiguration"],
      ["res.network", "Netzwerk"],
      ["res.access", "Zugriff"],
      ["res.storage", "Speicher"],
    ]);
    expect(ResourceCatalog.map((g) => g.entries.map((e) => `${e.label}=${kindKey(e.gvk)}${e.namespaced ? "" : " (cluster)"}`))).toEqual([
      ["Nodes=/v1/Node (cluster)", "Namespaces=/v1/Namespace (cluster)", "Events=/v1/Event"],
      [
        "Pods=/v1/Pod",
        "Deployments=apps/v1/Deployment",
        "StatefulSets=apps/v1/StatefulSet",
        "DaemonSets=apps/v1/DaemonSet",
        "ReplicaSets=apps/v1/ReplicaSet",
        "Jobs=batch/v1/Job",
        "CronJobs=batch/v1/CronJob",
      ],
      ["ConfigMaps=/v1/ConfigMap", "Secrets=/v1/Secret"],
      ["Services=/v1/Service", "Ingresses=networking.k8s.io/v1/Ingress"],
      [
        "ServiceAccounts=/v1/ServiceAccount",
        "Roles=rbac.authorization.k8s.io/v1/Role",
        "RoleBindings=rbac.authorization.k8s.io/v1/RoleBinding",
        "ClusterRoles=rbac.authorization.k8s.io/v1/ClusterRole (cluster)",
        "ClusterRoleBindings=rbac.authorization.k8s.io/v1/ClusterRoleBinding (cluster)",
      ],
      ["PVCs=/v1/PersistentVolumeClaim", "PVs=/v1/PersistentVolume (cluster)", "StorageClasses=storage.k8s.io/v1/StorageClass (cluster)"],
    ]);
  });
});

describe("isCustomGroup", () => {
  const cases: Array<[string, boolean]> = [
    ["", false],
    ["apps", false],
    ["batch", false],
    ["autoscaling", false],
    ["policy", false],
    ["scheduling.k8s.io", false],
    ["apiregistration.k8s.io", false],
    ["apiextensions.k8s.io", false],
    ["networking.k8s.io", false],
    ["snapshot.storage.k8s.io", false],
    ["example.networking.k8s.io", false],
    ["cert-manager.io", true],
    ["monitoring.coreos.com", true],
    ["k8s.io.example.com", true],
    ["appsx", true],
    ["metrics.k8s.io", false],
  ];
  it.each(cases)("%j is custom: %s", (group, custom) => {
    expect(isCustomGroup(group)).toBe(custom);
  });
});

describe("customGroups", () => {
  it("skips built-ins and Kubernetes' own groups, sorts groups by name, keeps answer order inside, one entry per version", () => {
    const answer = [
      api("", "v1", "Pod"),
      api("", "v1", "Binding"),
      api("zeta.example.com", "v1", "Zebra"),
      api("apps", "v1", "ControllerRevision"),
      api("networking.k8s.io", "v1", "NetworkPolicy"),
      api("networking.k8s.io", "v1", "Ingress"),
      api("policy", "v1", "PodDisruptionBudget"),
      api("autoscaling", "v2", "HorizontalPodAutoscaler"),
      api("snapshot.storage.k8s.io", "v1", "VolumeSnapshotClass", false),
      api("alpha.example.com", "v1", "Widget"),
      api("zeta.example.com", "v1", "Yak", false),
      api("alpha.example.com", "v1beta1", "Widget"),
      api("alpha.example.com", "v1", "Gadget", false),
    ];
    const groups = customGroups(answer);
    expect(groups.map((g) => g.labelKey)).toEqual([undefined, undefined]);
    expect(groups.map((g) => [g.label, g.entries.map((e) => `${e.label}=${kindKey(e.gvk)}:${e.namespaced}`)])).toEqual([
      [
        "alpha.example.com",
        ["Widget=alpha.example.com/v1/Widget:true", "Widget=alpha.example.com/v1beta1/Widget:true", "Gadget=alpha.example.com/v1/Gadget:false"],
      ],
      ["zeta.example.com", ["Zebra=zeta.example.com/v1/Zebra:true", "Yak=zeta.example.com/v1/Yak:false"]],
    ]);
  });

  it("an empty answer gives no groups", () => {
    expect(customGroups([])).toEqual([]);
  });
});

describe("namespaced memory", () => {
  it("answers from the built-in table first, then from the latest discovery that reported the kind", () => {
    expect(isNamespaced("x.example.com/v1/Thing")).toBeUndefined();
    rememberNamespaced([api("", "v1", "Node", true), api("x.example.com", "v1", "Thing", true)]);
    expect(isNamespaced("/v1/Node")).toBe(false);
    expect(isNamespaced("/v1/Pod")).toBe(true);
    expect(isNamespaced("x.example.com/v1/Thing")).toBe(true);
    // Another context's answer without the kind keeps what was learnt.
    rememberNamespaced([api("y.example.com", "v1", "Other", false)]);
    expect(isNamespaced("x.example.com/v1/Thing")).toBe(true);
    expect(isNamespaced("y.example.com/v1/Other")).toBe(false);
    rememberNamespaced([api("x.example.com", "v1", "Thing", false)]);
    expect(isNamespaced("x.example.com/v1/Thing")).toBe(false);
  });
});

describe("resourceWord", () => {
  const gvk = (group: string, kind: string) => ({ group, version: "v1", kind });
  const cases: Array<[string, string, string]> = [
    ["", "Pod", "pods"],
    ["networking.k8s.io", "Ingress", "ingresses"],
    ["storage.k8s.io", "StorageClass", "storageclasses"],
    ["", "PersistentVolumeClaim", "persistentvolumeclaims"],
    ["rbac.authorization.k8s.io", "ClusterRoleBinding", "clusterrolebindings"],
    ["networking.k8s.io", "NetworkPolicy", "networkpolicies"],
  ];
  it.each(cases)("%s %s reads %s without discovery", (group, kind, word) => {
    expect(resourceWord(gvk(group, kind))).toBe(word);
  });

  it("prefers the name discovery reported", () => {
    rememberNamespaced([api("", "v1", "Endpoints", true, "endpoints")]);
    expect(resourceWord(gvk("", "Endpoints"))).toBe("endpoints");
  });
});
