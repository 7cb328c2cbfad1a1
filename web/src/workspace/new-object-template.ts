// The starting manifest of a new object of a kind: YAML block style with two
// blanks per level, sequence items two blanks deeper than their key, the name
// "neu" and (except for a Namespace) the given namespace.
import type { Gvk } from "../live/types";

const apiVersionOf = (gvk: Gvk) => (gvk.group ? `${gvk.group}/${gvk.version}` : gvk.version);

// The lines after metadata, per built-in kind (API group, "/", kind), so that
// a custom kind that happens to share a name gets none.
const BODIES: Readonly<Record<string, readonly string[]>> = {
  "apps/Deployment": [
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
  ],
  "/Service": ["spec:", "  selector:", "    app: neu", "  ports:", "    - port: 80", "      targetPort: 8080"],
  "/ConfigMap": ["data:", "  SCHLUESSEL: wert"],
  "/Secret": ["type: Opaque", "stringData: {}"],
  "networking.k8s.io/Ingress": [
    "spec:",
    "  rules:",
    "    - host: neu.example.com",
    "      http:",
    "        paths:",
    "          - path: /",
    "            pathType: Prefix",
    "            backend:",
    "              service:",
    "                name: neu",
    "                port:",
    "                  number: 80",
  ],
};

export function new_object_template(gvk: Gvk, namespace: string): string {
  const builtIn = `${gvk.group}/${gvk.kind}`;
  const metadata = ["metadata:", "  name: neu", ...(builtIn === "/Namespace" ? [] : [`  namespace: ${yamlScalar(namespace)}`])];
  return [`apiVersion: ${apiVersionOf(gvk)}`, `kind: ${gvk.kind}`, ...metadata, ...(BODIES[builtIn] ?? [])].join("\n") + "\n";
}

// Words a YAML reader would take for a boolean or null rather than a text.
const YAML_WORDS = new Set(["true", "false", "yes", "no", "y", "n", "on", "off", "null"]);

// A namespace name that is a DNS label starting with a letter stands plain;
// anything else (digits only, a YAML word, a name from a hand-edited filter)
// is quoted, so that it stays a text and cannot change the manifest's shape.
function yamlScalar(text: string): string {
  return /^[a-z]([-a-z0-9]*[a-z0-9])?$/.test(text) && !YAML_WORDS.has(text) ? text : JSON.stringify(text);
}

// The namespace a new object starts in: the first one the list's filter
// chose, else the first the context knows, else "default".
export const newObjectNamespace = (filter: readonly string[], known: readonly string[]): string => filter[0] ?? known[0] ?? "default";
