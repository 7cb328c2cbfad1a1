// A new object written by hand, from a starting manifest. Check asks the back
// end which object the text describes, then for the dry run of applying it;
// Execute in the pane below creates it. Unsaved text is kept per context as a
// draft (never a Secret's).
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { toast } from "sonner";
import { useT } from "../i18n";
import { errorText } from "../lib/error-toast";
import { Button } from "../components/ui/button";
import { useLiveDeps } from "../live/deps";
import { useNamespaceNames } from "../live/use-namespace-names";
import type { Gvk } from "../live/types";
import { usePreviewCommands } from "../command/commands";
import { isSecret, readDraft, removeDraft, sniffGvk, syncDraft } from "./logic";
import { manifestCompletion } from "./completion";
import { PreviewPane } from "./PreviewPane";
import { YamlEditor } from "./YamlEditor";
import { useShownPreview } from "./use-shown-preview";

// The object a manifest describes, as describe_manifest answers it.
export interface ManifestTarget {
  gvk: Gvk;
  namespace: string | null;
  name: string;
}

export interface NewObjectFormProps {
  context: string;
  template: string;
  draftKey: string;
  onDirtyChange(dirty: boolean): void;
  onCreated(target: ManifestTarget): void;
}

// The text the form starts with: the context's draft, unless it is a
// Secret's (which is removed), else the template.
function startingText(draftKey: string, template: string): string {
  const draft = readDraft(draftKey);
  if (draft === null) return template;
  if (isSecret(sniffGvk(draft))) {
    removeDraft(draftKey);
    return template;
  }
  return draft;
}

export function NewObjectForm({ context, template, draftKey, onDirtyChange, onCreated }: NewObjectFormProps) {
  const { t } = useT();
  const { commands } = useLiveDeps();
  const api = usePreviewCommands();
  const [text, setText] = useState(() => startingText(draftKey, template));
  const textRef = useRef(text);
  textRef.current = text;
  // The last kind the text named; a text that names none keeps it.
  const gvkRef = useRef<Gvk | null>(sniffGvk(text));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [described, setDescribed] = useState<ManifestTarget | null>(null);
  const dirty = text !== template;

  const dirtyChange = useRef(onDirtyChange);
  dirtyChange.current = onDirtyChange;
  useEffect(() => {
    dirtyChange.current(dirty);
  }, [dirty]);

  // A Secret's draft left from before is removed once the form knows it.
  useEffect(() => {
    if (isSecret(gvkRef.current)) removeDraft(draftKey);
  }, [draftKey]);

  const onChange = useCallback(
    (next: string) => {
      setText(next);
      const found = sniffGvk(next);
      if (found) gvkRef.current = found;
      syncDraft(draftKey, next, template, isSecret(gvkRef.current));
    },
    [draftKey, template],
  );

  const { preview, show, drop, reject } = useShownPreview(api, context);

  const check = () => {
    if (busy || text.trim() === "") return;
    const manifest = textRef.current;
    setBusy(true);
    setError(null);
    (commands.cluster.describeManifest(context, manifest) as Promise<ManifestTarget>)
      .then((target) => {
        setDescribed(target);
        return api.preview(context, { kind: "apply", gvk: target.gvk, namespace: target.namespace, name: target.name, manifest });
      })
      .then(show, (err) => {
        setError(errorText(err));
        reject();
      })
      .finally(() => setBusy(false));
  };

  const apply = () => {
    if (!preview || busy) return;
    const p = preview;
    const target = described;
    setBusy(true);
    api
      .execute(context, p.id, null)
      .then(
        () => {
          toast.success(p.description);
          removeDraft(draftKey);
          drop();
          if (target) onCreated(target);
        },
        (err) => {
          toast.error(errorText(err));
          drop();
        },
      )
      .finally(() => setBusy(false));
  };

  const names = useNamespaceNames(context);
  const namesRef = useRef(names);
  namesRef.current = names;
  const completion = useMemo(
    () =>
      manifestCompletion(
        {
          schemaFields: (c, g, path) => commands.cluster.schemaFields(c, g, path) as Promise<unknown>,
          apiResources: (c) => commands.apiResources.list(c) as Promise<unknown>,
        },
        context,
        () => gvkRef.current,
        () => namesRef.current,
      ),
    [commands, context],
  );

  return (
    <div
      data-slot="tab-view"
      data-kind="newObject"
      data-dirty={dirty ? "true" : "false"}
      className="flex h-full min-h-0 flex-col text-sm"
    >
      <div className="flex h-8 shrink-0 items-center gap-2 border-b border-border px-3">
        <span data-slot="form-title" className="truncate font-medium">
          {described ? `${described.gvk.kind} · ${described.name}` : t("create.title")}
        </span>
        {described?.namespace && (
          <span data-slot="form-namespace" className="truncate text-xs text-fg-muted">
            {described.namespace}
          </span>
        )}
        <div className="ml-auto flex items-center gap-1.5">
          <Button size="sm" data-slot="form-check" disabled={busy || text.trim() === ""} onClick={check}>
            {busy ? t("command.checking") : t("command.check")}
          </Button>
        </div>
      </div>
      {error !== null && (
        <div role="alert" data-slot="form-error" className="border-b border-border px-3 py-1 text-xs break-words text-status-warn">
          {error}
        </div>
      )}
      <div className="min-h-0 flex-1">
        <YamlEditor value={text} onChange={onChange} completion={completion} />
      </div>
      {preview && <PreviewPane preview={preview} busy={busy} onApply={apply} onDiscard={reject} />}
    </div>
  );
}
