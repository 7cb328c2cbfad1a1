// Polling of "metrics_snapshot" for one context, free of React.

// The back end's metrics poller refreshes its store every 15 s; asking more
// often would only read the same figures again.
export const METRICS_INTERVAL_MS = 15_000;

// Calls `fetch` at once and then every `intervalMs`. Each answer reaches
// `onValue`; a failure reaches it as null. Answers that arrive after the
// returned stop function was called are dropped.
export function poll(fetch: () => Promise<unknown>, onValue: (value: unknown) => void, intervalMs: number): () => void {
  let stopped = false;
  const ask = () => {
    fetch().then(
      (value) => {
        if (!stopped) onValue(value);
      },
      () => {
        if (!stopped) onValue(null);
      },
    );
  };
  ask();
  const timer = setInterval(ask, intervalMs);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}

// The usage figures every METRICS_INTERVAL_MS, as `poll` hands them.
export function pollMetrics(fetch: () => Promise<unknown>, onValue: (value: unknown) => void): () => void {
  return poll(fetch, onValue, METRICS_INTERVAL_MS);
}
