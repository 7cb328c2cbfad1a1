// The batch preview dialog on the program's own page with the real command
// bridge: window.orvuBatch.open(context, items) mounts it, as the assistant
// panel does for a batch of proposed changes, and resolves with the results
// it closes with; window.orvuBatch.close() unmounts it early. Built and
// loaded only by the end-to-end tests (e2e/batch.e2e.mjs).
import "../src/ipc";
import { useState } from "react";
import { createRoot } from "react-dom/client";
import "../src/styles.css";
import { I18nProvider } from "../src/i18n";
import { Toaster } from "../src/components/ui/sonner";
import { BatchPreviewDialog } from "../src/command/BatchPreviewDialog";
import type { BatchResult, ProposedCommand } from "../src/command/logic";

interface Open {
  context: string;
  items: ProposedCommand[];
  done(results: Record<string, BatchResult>): void;
}

let show: (open: Open | null) => void = () => {};

Object.assign(window, {
  orvuBatch: {
    open: (context: string, items: ProposedCommand[]) =>
      new Promise<Record<string, BatchResult>>((done) => show({ context, items, done })),
    close: () => show(null),
  },
});

function Scene() {
  const [open, setOpen] = useState<Open | null>(null);
  show = setOpen;
  return (
    <I18nProvider lang="de">
      {open && (
        <BatchPreviewDialog
          context={open.context}
          items={open.items}
          onClose={(results) => {
            setOpen(null);
            open.done(results);
          }}
        />
      )}
      <Toaster position="bottom-right" visibleToasts={3} theme="dark" richColors />
      <span id="batch-ready" hidden />
    </I18nProvider>
  );
}

createRoot(document.getElementById("root")!).render(<Scene />);
