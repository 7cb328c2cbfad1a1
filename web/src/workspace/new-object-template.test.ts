import { describe, expect, it } from "vitest";
import { new_object_template, newObjectNamespace } from "./new-object-template";

const gvk = (group: string, version: string, kind: string) => ({ group, version, kind });

describe("starting manifests", () => {
  it("a Deployment: replicas, selector, template and one container, items two blanks deeper than their key", () => {
    expect(new_object_template(gvk("apps", "v1", "Deployment"), "team-a")).toBe(
      [
        "apiVersion: apps/v1",
        "kind: Deployment",
        "metadata:",
        "  name: neu",
        "  namespace: team-a",
        "spec:",
        "  replicas: 1",
        "  selector:",
        "    matchLabels:",
        "      app: neu",
        "  template:",
        "    metadata:",
        "      labels:",
        "        app: neu",
        "    spec:",
        "      containers:",
        "        - name: app",
        "          image: nginx:alpine",
        "",
      ].join("\n"),
    );
  });

  it("an Ingress routes one host's / to the service neu on port 80", () => {
    const text = new_object_template(gvk("networking.k8s.io", "v1", "Ingress"), "web");
    expect(text.startsWith("apiVersion: networking.k8s.io/v1\nkind: Ingress\nmetadata:\n  name: neu\n  namespace: web\nspec:\n  rules:\n    - host: ")).toBe(true);
    expect(text.endsWith(
      [
        "      http:",
        "        paths:",
        "          - path: /",
        "            pathType: Prefix",
        "            backend:",
        "              service:",
        "                name: neu",
        "                port:",
        "                  number: 80",
        "",
      ].join("\n"),
    )).toBe(true);
  });

  it.each<[string, ReturnType<typeof gvk>, string]>([
    ["Service", gvk("", "v1", "Service"), "spec:\n  selector:\n    app: neu\n  ports:\n    - port: 80\n      targetPort: 8080\n"],
    ["ConfigMap", gvk("", "v1", "ConfigMap"), "data:\n  SCHLUESSEL: wert\n"],
    ["Secret", gvk("", "v1", "Secret"), "type: Opaque\nstringData: {}\n"],
  ])("a %s", (_, g, body) => {
    expect(new_object_template(g, "default")).toBe(`apiVersion: v1\nkind: ${g.kind}\nmetadata:\n  name: neu\n  namespace: default\n${body}`);
  });

  it.each<[string, ReturnType<typeof gvk>, string]>([
    ["a Namespace has no namespace", gvk("", "v1", "Namespace"), "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: neu\n"],
    ["a ServiceAccount has nothing after metadata", gvk("", "v1", "ServiceAccount"), "apiVersion: v1\nkind: ServiceAccount\nmetadata:\n  name: neu\n  namespace: x\n"],
    ["a custom kind takes its group and version", gvk("example.io", "v1beta1", "Widget"), "apiVersion: example.io/v1beta1\nkind: Widget\nmetadata:\n  name: neu\n  namespace: x\n"],
    ["a custom kind named like a built-in one gets no body", gvk("example.io", "v1", "Secret"), "apiVersion: example.io/v1\nkind: Secret\nmetadata:\n  name: neu\n  namespace: x\n"],
    ["another core kind", gvk("", "v1", "PersistentVolumeClaim"), "apiVersion: v1\nkind: PersistentVolumeClaim\nmetadata:\n  name: neu\n  namespace: x\n"],
  ])("%s", (_, g, text) => {
    expect(new_object_template(g, "x")).toBe(text);
  });

  it.each([
    ["123", '"123"'],
    ["no", '"no"'],
    ["a: b\nkind: Pod", '"a: b\\nkind: Pod"'],
  ])("the namespace %j stays a text: %s", (ns, written) => {
    expect(new_object_template(gvk("", "v1", "ConfigMap"), ns)).toContain(`  namespace: ${written}\n`);
  });
});

describe("the namespace of a new object", () => {
  it.each<[readonly string[], readonly string[], string]>([
    [["b", "a"], ["a", "b"], "b"],
    [[], ["kube-system", "team-a"], "kube-system"],
    [[], [], "default"],
  ])("filter %j, known %j: %s", (filter, known, ns) => {
    expect(newObjectNamespace(filter, known)).toBe(ns);
  });
});
