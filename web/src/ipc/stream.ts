// Streams and broadcast events on top of the bridge: the per-call channel
// and the three events the interface listens to. Outside the shell (the page in
// a plain browser tab) both degrade quietly: a channel that never fires, and
// event functions that subscribe nothing.
import type { EventMessage, UnlistenFn } from "./core";

export type Listen = <T>(event: string, handler: (e: EventMessage<T>) => void) => Promise<UnlistenFn>;

// What a streaming call receives: a settable handler, fed in index order.
export interface StreamChannel<T> {
  onmessage: (message: T) => void;
}

// `make` is the bridge's channel constructor, or null outside the shell.
export function makeNewChannel(make: (<T>() => StreamChannel<T>) | null) {
  return function newChannel<T = unknown>(): StreamChannel<T> {
    if (make) return make<T>();
    // Written into arguments it reads as an ordinary object; nothing ever
    // calls its handler.
    return { onmessage: () => {} };
  };
}

export interface UpdateInfo {
  version: string;
  currentVersion?: string;
  notes?: string | null;
}

// The update event carries an UpdateInfo; anything else (null, a text, an
// object without `version`) reaches the handler as null.
export function updatePayload(payload: unknown): UpdateInfo | null {
  if (typeof payload === "object" && payload !== null && !Array.isArray(payload) && "version" in payload)
    return payload as UpdateInfo;
  return null;
}

const noop: UnlistenFn = async () => {};

// `listen` is the bridge's event subscription, or null outside the shell.
// A failed subscription rejects; the caller decides what that means.
export function makeEvents(listen: Listen | null) {
  return {
    onContextsChanged<T = unknown>(handler: (snapshot: T) => void): Promise<UnlistenFn> {
      if (!listen) return Promise.resolve(noop);
      return listen<T>("contexts-changed", (e) => handler(e.payload));
    },
    onUpdateAvailable(handler: (info: UpdateInfo | null) => void): Promise<UnlistenFn> {
      if (!listen) return Promise.resolve(noop);
      return listen<unknown>("update-available", (e) => handler(updatePayload(e.payload)));
    },
    // The payload is the id of the conversation that holds the diagnosis.
    onDiagnosisReady(handler: (conversation: unknown) => void): Promise<UnlistenFn> {
      if (!listen) return Promise.resolve(noop);
      return listen<unknown>("diagnosis-ready", (e) => handler(e.payload));
    },
  };
}
