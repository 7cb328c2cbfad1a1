import { useEffect } from "react";
import { Toaster } from "./components/ui/sonner";
import { onContextsChanged } from "./ipc";
import { toastError } from "./lib/error-toast";

// The frame's placeholder until the application root takes over: the error
// toasts (bottom right, at most three) and the live context updates, whose
// failed subscription is shown and otherwise ignored.
export function App() {
  useEffect(() => {
    let stop: (() => Promise<void>) | null = null;
    let gone = false;
    onContextsChanged(() => {})
      .then((unlisten) => {
        if (gone) void unlisten();
        else stop = unlisten;
      })
      .catch(toastError);
    return () => {
      gone = true;
      if (stop) void stop();
    };
  }, []);
  return (
    <main className="flex h-screen items-center justify-center bg-neutral-950 text-neutral-100">
      <h1 className="text-xl font-semibold">orvu k8s</h1>
      <Toaster position="bottom-right" visibleToasts={3} theme="dark" />
    </main>
  );
}
