// The YAML of one existing object, editable. The text never goes to the
// cluster by itself: Check turns it into an apply whose dry run shows below
// the text, and only Execute there carries it out. Unsaved text is kept as a
// draft in local storage (never a Secret's), so it survives a restart.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { LockIcon, RotateCcwIcon } from "lucide-react";
import { toast } from "sonner";
import { useT } from "../i18n";
import { errorText, toastError } from "../lib/error-toast";
import { Badge } from "../components/ui/badge";
import { Button } from "../components/ui/button";
import { Skeleton } from "../components/ui/skeleton";
import { useLiveDeps } from "../live/deps";
import { useNamespaceNames } from "../live/use-namespace-names";
import type { Gvk, Target } from "../live/types";
import { useResourceAccess } from "../table/use-resource-access";
import { missingRightText } from "../table/access";
import { resourceWordOf } from "../table/resource-word";
import { usePreviewCommands } from "../command/commands";
import { draftKey, isSecret, readDraft, removeDraft, syncDraft } from "./logic";
import { manifestCompletion } from "./completion";
import { PreviewPane } from "./PreviewPane";
import { YamlEditor } from "./YamlEditor";
import { useShownPreview } from "./use-shown-preview";

// How often an editor with nothing loaded asks again while it is shown: the
// object reaches the watch store only after some list watches it.
export const MANIFEST_RETRY_MS = 2000;

export interface ObjectEditorProps {
  target: Target;
  gvk: Gvk;
  namespace: string | null;
  name: string;
  onDirtyChange(dirty: boolean): void;
  // Whether the tab is shown; an unloaded editor asks again only then.
  visible?: boolean;
  // A tab restored from the last session: its first question may come before
  // any list watches the object, so failures stay quiet.
  restored?: boolean;
}

export function ObjectEditor({ target, gvk, namespace, name, onDirtyChange, visible = true, restored = false }: ObjectEditorProps) {
  const { t } = useT();
  const { commands } = useLiveDeps();
  const api = usePreviewCommands();
  const context = target.context;
  const key = draftKey(context, gvk.kind, namespace, name);
  const secret = isSecret(gvk);

  const [loaded, setLoaded] = useState<{ key: string; manifest: string } | null>(null);
  const [text, setText] = useState("");
  const [attempt, setAttempt] = useState(0);
  const [busy, setBusy] = useState(false);
  const manifest = loaded?.key === key ? loaded.manifest : null;
  const dirty = manifest !== null && text !== manifest;
  const textRef = useRef(text);
  textRef.current = text;

  // The manifest: asked on opening and for every new object; while nothing
  // is loaded, again whenever the tab is shown and every few seconds while
  // it stays shown. Only the first question of a tab opened now may toast.
  const quiet = restored || attempt > 0;
  useEffect(() => {
    if (manifest !== null) return;
    if (!visible && attempt > 0) return;
    let current = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const again = () => {
      timer = setTimeout(() => setAttempt((n) => n + 1), MANIFEST_RETRY_MS);
    };
    (commands.cluster.getManifest(target, namespace, name) as Promise<unknown>).then(
      (answer) => {
        if (!current) return;
        if (typeof answer !== "string") return again();
        let draft = readDraft(key);
        if (secret && draft !== null) {
          removeDraft(key);
          draft = null;
        }
        setLoaded({ key, manifest: answer });
        setText(draft ?? answer);
      },
      (err) => {
        if (!current) return;
        if (!quiet) toastError(err);
        again();
      },
    );
    return () => {
      current = false;
      clearTimeout(timer);
    };
    // `quiet` is read at the time of the question only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [commands, target, namespace, name, key, secret, visible, attempt, manifest]);

  const dirtyChange = useRef(onDirtyChange);
  dirtyChange.current = onDirtyChange;
  useEffect(() => {
    dirtyChange.current(dirty);
  }, [dirty]);

  const onChange = useCallback(
    (next: string) => {
      setText(next);
      if (manifest !== null) syncDraft(key, next, manifest, secret);
    },
    [key, manifest, secret],
  );

  const access = useResourceAccess(context, gvk, namespace);
  const readOnly = access.complete && !access.patch;
  const deniedText = readOnly ? missingRightText(t, "patch", resourceWordOf(gvk), namespace) : undefined;

  const { preview, show, drop, reject } = useShownPreview(api, context);

  const check = () => {
    if (!dirty || busy || readOnly) return;
    setBusy(true);
    api
      .preview(context, { kind: "apply", gvk, namespace, name, manifest: textRef.current })
      .then(show, toastError)
      .finally(() => setBusy(false));
  };

  const apply = () => {
    if (!preview || busy) return;
    const p = preview;
    setBusy(true);
    api
      .execute(context, p.id, null)
      .then(
        () => {
          toast.success(p.description);
          drop();
          setLoaded({ key, manifest: textRef.current });
          removeDraft(key);
        },
        (err) => {
          toast.error(errorText(err));
          drop();
        },
      )
      .finally(() => setBusy(false));
  };

  const reset = () => {
    if (!dirty || busy || manifest === null) return;
    setText(manifest);
    removeDraft(key);
    reject();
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
        () => gvk,
        () => namesRef.current,
      ),
    [commands, context, gvk],
  );

  return (
    <div
      data-slot="tab-view"
      data-kind="editor"
      data-state={manifest === null ? "loading" : "ready"}
      data-dirty={dirty ? "true" : "false"}
      className="flex h-full min-h-0 flex-col text-sm"
    >
      <div className="flex h-8 shrink-0 items-center gap-2 border-b border-border px-3">
        <span data-slot="editor-title" className="truncate font-medium" title={`${gvk.kind} ${namespace ?? ""}/${name}`}>
          {gvk.kind} · {name}
        </span>
        {dirty && (
          <Badge variant="outline" data-badge="changed" className="border-status-warn text-status-warn">
            {t("editor.changed")}
          </Badge>
        )}
        {readOnly && (
          <Badge variant="outline" data-badge="readOnly" title={deniedText}>
            <LockIcon />
            {t("editor.readOnly")}
          </Badge>
        )}
        <div className="ml-auto flex items-center gap-1.5">
          <Button
            variant="ghost"
            size="sm"
            data-slot="editor-reset"
            title={t("editor.resetTitle")}
            disabled={!dirty || busy}
            onClick={reset}
          >
            <RotateCcwIcon />
            {t("common.reset")}
          </Button>
          <span title={deniedText} data-slot="check-hint">
            <Button size="sm" data-slot="editor-check" disabled={!dirty || busy || readOnly} onClick={check}>
              {t("command.check")}
            </Button>
          </span>
        </div>
      </div>
      <div className="min-h-0 flex-1">
        {manifest === null ? (
          <LoadingBars />
        ) : (
          <YamlEditor value={text} onChange={onChange} readOnly={readOnly} completion={completion} title={deniedText} />
        )}
      </div>
      {preview && <PreviewPane preview={preview} busy={busy} onApply={apply} onDiscard={reject} />}
    </div>
  );
}

const BARS = ["85%", "60%", "75%", "50%", "70%", "65%", "45%"];

export function LoadingBars() {
  return (
    <div data-slot="editor-skeleton" className="flex flex-col gap-2 p-3">
      {BARS.map((w, i) => (
        <Skeleton key={i} className="h-3" style={{ width: w }} />
      ))}
    </div>
  );
}
