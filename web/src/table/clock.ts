// One clock for every age cell of the page: it ticks once a second while any
// cell listens, so the ages move on without re-rendering whole tables.
import { useSyncExternalStore } from "react";

let now = Date.now();
let timer: ReturnType<typeof setInterval> | null = null;
const listeners = new Set<() => void>();

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  if (timer === null) {
    now = Date.now();
    timer = setInterval(() => {
      now = Date.now();
      for (const l of listeners) l();
    }, 1000);
  }
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0 && timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  };
}

const snapshot = () => now;

// The current time in milliseconds, renewed every second.
export function useSecondClock(): number {
  return useSyncExternalStore(subscribe, snapshot, snapshot);
}
