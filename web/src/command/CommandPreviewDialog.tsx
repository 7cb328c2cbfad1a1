// The preview of one change: the API server's dry run as a diff, and the one
// button that carries it out. Opened by the list tab for row actions and the
// scale dialog, by the rollback with a preview source, and by the assistant.
import { useEffect, useId, useState } from "react";
import { TriangleAlertIcon } from "lucide-react";
import { toast } from "sonner";
import { useT } from "../i18n";
import { cn } from "../lib/utils";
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
import { Label } from "../components/ui/label";
import { ScrollArea } from "../components/ui/scroll-area";
import { Skeleton } from "../components/ui/skeleton";
import { discardQuietly, usePreviewCommands } from "./commands";
import { canExecute, confirmationWord, type Command, type Preview } from "./logic";
import { DiffLines, PreviewBadges } from "./DiffView";

export type PreviewSource = () => Promise<Preview>;

export interface CommandPreviewDialogProps {
  context: string;
  command: Command | null;
  source?: PreviewSource | null;
  // executed, and the description on success, else the error shown (if any).
  onClose(executed: boolean, text: string | null): void;
}

export function CommandPreviewDialog({ context, command, source = null, onClose }: CommandPreviewDialogProps) {
  const { t } = useT();
  const api = usePreviewCommands();
  const [preview, setPreview] = useState<Preview | null>(null);
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [retry, setRetry] = useState(0);
  const inputId = useId();

  useEffect(() => {
    if (command === null && source === null) {
      setPreview(null);
      setTyped("");
      setError(null);
      setRetry(0);
      return;
    }
    setPreview(null);
    // An answer that arrives after the inputs moved on, or after the dialog
    // closed, is nobody's: it is dropped from the back end's store at once.
    let current = true;
    const asked = source ? source() : api.preview(context, command!);
    asked.then(
      (p) => {
        if (current) setPreview(p);
        else discardQuietly(api, context, p.id);
      },
      (err) => {
        if (current) setError(errorText(err));
      },
    );
    return () => {
      current = false;
    };
  }, [api, command, context, source, retry]);

  const word = preview ? confirmationWord(preview) : null;
  const allowed = canExecute(preview, busy, typed);

  const execute = () => {
    if (!allowed || preview === null) return;
    setBusy(true);
    api.execute(context, preview.id, word === null ? null : typed).then(
      () => {
        setBusy(false);
        toast.success(preview.description);
        onClose(true, preview.description);
      },
      (err) => {
        // The preview is used up whatever went wrong: a fresh one loads, the
        // error stays on screen and the typed word stays in its field.
        setBusy(false);
        setError(errorText(err));
        setRetry((n) => n + 1);
      },
    );
  };

  const reject = () => {
    if (busy) return;
    if (preview) discardQuietly(api, context, preview.id);
    onClose(false, error);
  };

  const open = command !== null || source !== null;
  const destructive = preview?.risk === "destructive";
  const title = preview?.description || command?.kind || t("command.change");
  const note = error !== null ? t("command.previewFailed") : preview ? t("command.dryRunNote") : t("command.checking");

  return (
    <AlertDialog open={open} onOpenChange={(o) => !o && reject()}>
      <AlertDialogContent
        data-slot="command-preview"
        data-state-preview={preview ? "shown" : error !== null ? "failed" : "loading"}
        data-preview-id={preview?.id ?? ""}
        className="flex max-h-[85vh] flex-col data-[size=default]:sm:max-w-[42rem]"
      >
        <AlertDialogHeader>
          <AlertDialogTitle data-slot="preview-title" className="flex items-center gap-2 text-base">
            {destructive && <TriangleAlertIcon data-slot="preview-warning" className="size-4 shrink-0 text-status-error" />}
            <span className="min-w-0 break-words">{title}</span>
          </AlertDialogTitle>
          <AlertDialogDescription data-slot="preview-note" className="text-xs">
            {note}
          </AlertDialogDescription>
        </AlertDialogHeader>
        {error !== null && (
          <p data-slot="preview-error" className="text-sm break-words text-status-error">
            {error}
          </p>
        )}
        {preview === null && error === null && <PreviewSkeleton />}
        {preview && (
          <div className="flex min-h-0 flex-col gap-3">
            <PreviewBadges preview={preview} destructive />
            <ScrollArea data-slot="preview-diff" className="min-h-0 rounded-md border" viewportClassName="max-h-[50vh]">
              <DiffLines preview={preview} />
            </ScrollArea>
            {word !== null && (
              <div className="flex flex-col gap-2">
                <Label htmlFor={inputId}>{t("command.typedConfirm", { word })}</Label>
                <Input
                  id={inputId}
                  data-slot="preview-confirm"
                  autoFocus
                  placeholder={word}
                  value={typed}
                  onChange={(e) => setTyped(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") {
                      e.preventDefault();
                      execute();
                    }
                  }}
                />
              </div>
            )}
          </div>
        )}
        <AlertDialogFooter>
          <Button variant="outline" data-slot="preview-reject" disabled={busy} onClick={reject}>
            {t("command.reject")}
          </Button>
          <Button
            data-slot="preview-execute"
            variant={destructive ? "destructive" : "default"}
            disabled={!allowed}
            onClick={execute}
          >
            {t("command.execute")}
          </Button>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}

export function PreviewSkeleton() {
  return (
    <div data-slot="preview-skeleton" className="flex flex-col gap-2">
      {["w-[80%]", "w-[65%]", "w-[70%]", "w-[50%]"].map((w) => (
        <Skeleton key={w} className={cn("h-3", w)} />
      ))}
    </div>
  );
}
