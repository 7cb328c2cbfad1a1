// Several proposed changes previewed at once and carried out one after the
// other after one confirmation. Its caller is the assistant panel.
import { useEffect, useRef, useState } from "react";
import { TriangleAlertIcon } from "lucide-react";
import { toast } from "sonner";
import { useT } from "../i18n";
import { errorText } from "../lib/error-toast";
import {
  AlertDialog,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../components/ui/alert-dialog";
import { Button } from "../components/ui/button";
import { Input } from "../components/ui/input";
import { ScrollArea } from "../components/ui/scroll-area";
import { discardQuietly, usePreviewCommands } from "./commands";
import {
  batchConfirmation,
  batchToast,
  canExecuteAll,
  confirmationWord,
  type BatchEntry,
  type BatchResult,
  type ProposedCommand,
} from "./logic";
import { DiffView } from "./DiffView";
import { PreviewSkeleton } from "./CommandPreviewDialog";

export interface BatchPreviewDialogProps {
  context: string;
  items: readonly ProposedCommand[];
  onClose(results: Record<string, BatchResult>): void;
}

export function BatchPreviewDialog({ context, items, onClose }: BatchPreviewDialogProps) {
  const { t } = useT();
  const api = usePreviewCommands();
  const [entries, setEntries] = useState<BatchEntry[] | null>(null);
  const [busy, setBusy] = useState(false);
  // Previews that arrived and are still stored, so that leaving early can
  // drop them.
  const arrived = useRef(new Set<number>());
  const closed = useRef(false);

  useEffect(() => {
    let current = true;
    closed.current = false;
    const asked = items.map((item) =>
      api.preview(context, item.command).then(
        (preview): BatchEntry => {
          if (current) arrived.current.add(preview.id);
          else discardQuietly(api, context, preview.id);
          return { item, preview, error: null, typed: "" };
        },
        (err): BatchEntry => ({ item, preview: null, error: errorText(err), typed: "" }),
      ),
    );
    Promise.all(asked).then((all) => {
      if (current) setEntries(all);
    });
    return () => {
      // Unmounted before or after the answers: whatever is stored goes.
      current = false;
      if (!closed.current) for (const id of arrived.current) discardQuietly(api, context, id);
      arrived.current.clear();
    };
  }, [api, context, items]);

  const finish = (results: Record<string, BatchResult>) => {
    closed.current = true;
    arrived.current.clear();
    const note = batchToast(results);
    if (note?.tone === "success") toast.success(t(note.key, { count: note.count }));
    else if (note?.tone === "warning") toast.warning(t(note.key, { count: note.count }));
    onClose(results);
  };

  const reject = () => {
    if (busy) return;
    for (const id of arrived.current) discardQuietly(api, context, id);
    finish(Object.fromEntries(items.map((item) => [item.id, { kind: "rejected" } as BatchResult])));
  };

  const executeAll = async () => {
    if (!canExecuteAll(entries, busy) || entries === null) return;
    setBusy(true);
    const results: Record<string, BatchResult> = {};
    for (const entry of entries) {
      if (entry.preview === null) {
        results[entry.item.id] = { kind: "failed", error: entry.error ?? t("command.previewFailed") };
        continue;
      }
      arrived.current.delete(entry.preview.id);
      try {
        const audit = await api.execute(context, entry.preview.id, batchConfirmation(entry));
        results[entry.item.id] = { kind: "applied", detail: audit.description ?? entry.preview.description };
      } catch (err) {
        results[entry.item.id] = { kind: "failed", error: errorText(err) };
      }
    }
    setBusy(false);
    finish(results);
  };

  const setTyped = (index: number, typed: string) =>
    setEntries((all) => all && all.map((e, i) => (i === index ? { ...e, typed } : e)));

  const withPreview = entries?.filter((e) => e.preview !== null).length ?? 0;

  return (
    <AlertDialog open onOpenChange={(o) => !o && reject()}>
      <AlertDialogContent
        data-slot="batch-preview"
        data-checking={entries === null ? "true" : "false"}
        className="flex max-h-[85vh] flex-col data-[size=default]:sm:max-w-[42rem]"
      >
        <AlertDialogHeader>
          <AlertDialogTitle className="text-base">{t("command.batchTitle", { count: items.length })}</AlertDialogTitle>
          <AlertDialogDescription className="text-xs">
            {entries === null ? t("command.checking") : t("command.dryRunNote")}
          </AlertDialogDescription>
        </AlertDialogHeader>
        {entries === null ? (
          <PreviewSkeleton />
        ) : (
          <ScrollArea className="min-h-0" viewportClassName="max-h-[55vh]">
            <div className="flex flex-col gap-4 pr-2">
              {entries.map((entry, i) => {
                const word = entry.preview ? confirmationWord(entry.preview) : null;
                return (
                  <section key={entry.item.id} data-slot="batch-entry" data-id={entry.item.id} className="flex flex-col gap-2">
                    <div className="flex items-center gap-2 text-sm font-medium">
                      {entry.preview?.risk === "destructive" && (
                        <TriangleAlertIcon data-slot="preview-warning" className="size-4 shrink-0 text-status-error" />
                      )}
                      <span className="min-w-0 break-words">{entry.preview?.description || entry.item.summary}</span>
                    </div>
                    {entry.error !== null && (
                      <p data-slot="batch-error" className="text-sm break-words text-status-error">
                        {entry.error}
                      </p>
                    )}
                    {entry.preview && <DiffView preview={entry.preview} />}
                    {word !== null && (
                      <label className="flex flex-col gap-2 text-sm">
                        {t("command.typedConfirm", { word })}
                        <Input data-slot="batch-confirm" value={entry.typed} onChange={(e) => setTyped(i, e.target.value)} />
                      </label>
                    )}
                  </section>
                );
              })}
            </div>
          </ScrollArea>
        )}
        <AlertDialogFooter>
          <Button variant="outline" data-slot="batch-reject" disabled={busy} onClick={reject}>
            {t("command.reject")}
          </Button>
          <Button data-slot="batch-execute" disabled={!canExecuteAll(entries, busy)} onClick={() => void executeAll()}>
            {t("command.executeAll", { count: withPreview })}
          </Button>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}
