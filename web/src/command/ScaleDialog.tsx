// The one row action that asks for input before its preview: the new replica
// count of a Deployment, StatefulSet or ReplicaSet.
import { useId, useState } from "react";
import { useT } from "../i18n";
import { Button } from "../components/ui/button";
import { Input } from "../components/ui/input";
import { Label } from "../components/ui/label";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../components/ui/dialog";
import { replicaCount, scaleCommand, type ScaleCommand, type ScaleTarget } from "./logic";

export interface ScaleDialogProps {
  target: ScaleTarget | null;
  onCommand(command: ScaleCommand): void;
  onClose(): void;
}

export function ScaleDialog({ target, onCommand, onClose }: ScaleDialogProps) {
  const { t } = useT();
  const fieldId = useId();
  const [text, setText] = useState("");
  // Every new target starts the field at its current count.
  const [forTarget, setForTarget] = useState<ScaleTarget | null>(null);
  if (target !== forTarget) {
    setForTarget(target);
    setText(target ? String(target.current) : "");
  }
  // The texts keep the last target while the dialog fades out.
  const [shown, setShown] = useState(target);
  if (target !== null && target !== shown) setShown(target);

  const count = replicaCount(text);
  const check = () => {
    if (target === null || count === null) return;
    onCommand(scaleCommand(target, count));
    onClose();
  };

  return (
    <Dialog open={target !== null} onOpenChange={(o) => !o && onClose()}>
      <DialogContent data-slot="scale-dialog" className="sm:max-w-[24rem]">
        <DialogHeader>
          <DialogTitle>{t("scale.title")}</DialogTitle>
          <DialogDescription data-slot="scale-description">
            {shown &&
              t("scale.description", {
                kind: shown.gvk.kind,
                name: shown.name,
                ort: shown.namespace ? t("actions.inNamespace", { namespace: shown.namespace }) : "",
              })}
          </DialogDescription>
        </DialogHeader>
        <div className="flex flex-col gap-2">
          <Label htmlFor={fieldId}>{t("scale.replicas")}</Label>
          <Input
            id={fieldId}
            data-slot="scale-replicas"
            autoFocus
            inputMode="numeric"
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                check();
              }
            }}
          />
          <p data-slot="scale-hint" className="text-xs text-muted-foreground">
            {count === 0 ? t("scale.zeroHint") : t("scale.current", { count: shown?.current ?? 0 })}
          </p>
        </div>
        <DialogFooter>
          <Button variant="ghost" onClick={onClose}>
            {t("common.cancel")}
          </Button>
          <Button data-slot="scale-check" disabled={count === null} onClick={check}>
            {t("command.checkMore")}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
