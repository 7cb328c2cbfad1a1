// The update badge on a page of its own, over a scripted update layer: every
// call waits until a check answers or fails it, and the checks deliver the
// "update-available" events themselves. window.updHarness mounts and unmounts
// the badge, answers calls and reads what the badge did.
import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import "./harness.css";
import { I18nProvider } from "../src/i18n";
import { Toaster } from "../src/components/ui/sonner";
import { UpdateBadge } from "../src/update/UpdateBadge";
import { UpdateServicesProvider, type UpdateServices } from "../src/update/services";
import type { UpdateInfo } from "../src/app/types";

interface Pending {
  cmd: string;
  resolve(v: unknown): void;
  reject(e: unknown): void;
}
const pending: Pending[] = [];
const calls: string[] = [];
const handlers = new Set<(info: UpdateInfo | null) => void>();
const notesOpened: string[] = [];

function call<T>(cmd: string): Promise<T> {
  calls.push(cmd);
  return new Promise<T>((resolve, reject) => pending.push({ cmd, resolve: resolve as (v: unknown) => void, reject }));
}
function take(cmd: string): Pending {
  const i = pending.findIndex((p) => p.cmd === cmd);
  if (i < 0) throw new Error(`no pending ${cmd}`);
  return pending.splice(i, 1)[0];
}

const services: UpdateServices = {
  status: () => call("status"),
  install: () => call("install"),
  dismiss: () => call("dismiss"),
  notes: () => call("notes"),
  relaunch: () => call("relaunch"),
  onUpdateAvailable(handler) {
    handlers.add(handler);
    return Promise.resolve(async () => {
      handlers.delete(handler);
    });
  },
};

let setMounted: (on: boolean) => void = () => {};

Object.defineProperty(window, "updHarness", {
  value: {
    mount: (on: boolean) => setMounted(on),
    answer: (cmd: string, value: unknown) => take(cmd).resolve(value),
    fail: (cmd: string, err: string) => take(cmd).reject(err),
    pending: () => pending.map((p) => p.cmd),
    calls: () => [...calls],
    // Delivers an event payload as the back end sends it, to every listener.
    emit: (payload: UpdateInfo | null) => [...handlers].forEach((h) => h(payload)),
    listeners: () => handlers.size,
    notesOpened,
  },
});

function Scene() {
  const [mounted, set] = useState(false);
  useEffect(() => {
    setMounted = set;
  }, []);
  return (
    <I18nProvider lang="en">
      <UpdateServicesProvider value={services}>
        <div className="flex h-10 items-center justify-end px-4">
          {mounted && <UpdateBadge onOpenNotes={(v) => notesOpened.push(v)} />}
        </div>
        <Toaster position="bottom-right" closeButton />
        <span id="ready" hidden />
      </UpdateServicesProvider>
    </I18nProvider>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Scene />
  </StrictMode>,
);
