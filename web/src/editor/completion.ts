// Completion for manifests: values of kind, apiVersion and namespace from the
// cluster's API resources and namespace names, and field names from the
// cluster's OpenAPI schema at the cursor's key path. Every failure to learn
// something only means fewer options.
import { autocompletion, type Completion, type CompletionContext, type CompletionResult } from "@codemirror/autocomplete";
import type { Extension } from "@codemirror/state";
import type { Gvk } from "../live/types";
import {
  cachedFields,
  cachedResources,
  fieldOptions,
  key_path_at,
  keyPosition,
  valueOptions,
  valuePosition,
  type Option,
} from "./logic";

export interface CompletionDeps {
  schemaFields(context: string, gvk: Gvk, path: string[]): Promise<unknown>;
  apiResources(context: string): Promise<unknown>;
}

const toCompletion = (o: Option): Completion => ({
  label: o.label,
  ...(o.detail !== undefined ? { detail: o.detail } : {}),
  ...(o.info !== undefined ? { info: o.info } : {}),
  ...(o.boost !== undefined ? { boost: o.boost } : {}),
  ...(o.apply !== undefined ? { apply: o.apply } : {}),
});

export function manifestCompletionSource(
  deps: CompletionDeps,
  context: string,
  gvk: () => Gvk | null,
  namespaces: () => readonly string[],
) {
  return async (cx: CompletionContext): Promise<CompletionResult | null> => {
    const line = cx.state.doc.lineAt(cx.pos);
    const before = line.text.slice(0, cx.pos - line.from);

    const value = valuePosition(before);
    if (value) {
      if (value.word === "" && !cx.explicit) return null;
      if (value.key !== "kind" && value.key !== "apiVersion" && value.key !== "namespace") return null;
      const resources = value.key === "namespace" ? [] : await cachedResources(deps.apiResources, context);
      const options = valueOptions(value.key, cx.state.doc.toString(), resources, namespaces());
      if (options.length === 0) return null;
      return { from: cx.pos - value.word.length, options: options.map(toCompletion), validFor: /^\S*$/ };
    }

    const key = keyPosition(before);
    const current = gvk();
    if (!key || !current) return null;
    if (before === "" && !cx.explicit) return null;
    const { path } = key_path_at(cx.state.doc.toString(), cx.pos);
    const fields = await cachedFields(deps.schemaFields, context, current, path);
    if (fields.length === 0) return null;
    return { from: line.from + key.indent, options: fieldOptions(fields).map(toCompletion), validFor: /^[A-Za-z0-9_.-]*$/ };
  };
}

// The editor's only completion: ours, on typing and on Ctrl+Space.
export function manifestCompletion(
  deps: CompletionDeps,
  context: string,
  gvk: () => Gvk | null,
  namespaces: () => readonly string[],
): Extension {
  return autocompletion({ override: [manifestCompletionSource(deps, context, gvk, namespaces)], activateOnTyping: true });
}
