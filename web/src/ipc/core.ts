// The page's side of the command bridge, independent of how frames travel
// (the window's script message handler or the loopback WebSocket of --serve).
// The frames are described in src/platform/shell/BRIDGE.md.

export interface Transport {
  send(text: string): void;
  // Set by the bridge: one frame from the back end.
  onmessage: (text: string) => void;
  // Set by the bridge: the connection is gone; pending calls fail with `reason`.
  onclose: (reason: string) => void;
}

export const CHANNEL_PREFIX = "__CHANNEL__:";
export const NO_BRIDGE = "The desktop bridge is not available: the page runs outside orvu k8s";

type Pending = { resolve: (v: unknown) => void; reject: (reason: unknown) => void };

export interface EventMessage<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

export class Bridge {
  #transport: Transport | null;
  #nextCall = 1;
  #nextCallback = 1;
  #pending = new Map<number, Pending>();
  #callbacks = new Map<number, (payload: unknown) => void>();

  constructor(transport: Transport | null) {
    this.#transport = transport;
    if (transport) {
      transport.onmessage = (text) => this.receive(text);
      transport.onclose = (reason) => this.#failPending(reason);
    }
  }

  get connected(): boolean {
    return this.#transport !== null;
  }

  // Registers a function the back end can call; the id travels in arguments.
  registerCallback(fn: (payload: unknown) => void): number {
    const id = this.#nextCallback++;
    this.#callbacks.set(id, fn);
    return id;
  }

  unregisterCallback(id: number): void {
    this.#callbacks.delete(id);
  }

  hasCallback(id: number): boolean {
    return this.#callbacks.has(id);
  }

  // Calls a command; resolves with its value or rejects with the back end's
  // error text (a string).
  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const transport = this.#transport;
    if (!transport) return Promise.reject(NO_BRIDGE);
    const id = this.#nextCall++;
    // A Channel among the arguments is written as "__CHANNEL__:<id>" by its toJSON.
    const text = JSON.stringify({ id, cmd, args });
    return new Promise<T>((resolve, reject) => {
      this.#pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      try {
        transport.send(text);
      } catch (err) {
        this.#pending.delete(id);
        reject(String(err));
      }
    });
  }

  // One frame from the back end. Frames for calls or callbacks that no longer
  // exist (a channel the page dropped) are discarded.
  receive(text: string): void {
    let msg: unknown;
    try {
      msg = JSON.parse(text);
    } catch {
      console.error("bridge: unreadable frame dropped");
      return;
    }
    if (typeof msg !== "object" || msg === null) return;
    const m = msg as { id?: number; ok?: unknown; err?: unknown; cb?: number; payload?: unknown };
    if (typeof m.id === "number") {
      const p = this.#pending.get(m.id);
      if (!p) return;
      this.#pending.delete(m.id);
      if ("err" in m) p.reject(m.err);
      else p.resolve(m.ok ?? null);
    } else if (typeof m.cb === "number") {
      this.#callbacks.get(m.cb)?.(m.payload);
    }
  }

  #failPending(reason: string): void {
    const pending = [...this.#pending.values()];
    this.#pending.clear();
    for (const p of pending) p.reject(reason);
  }

  // Subscribes to a broadcast event; resolves to the function that ends the
  // subscription.
  async listen<T = unknown>(event: string, handler: (e: EventMessage<T>) => void): Promise<UnlistenFn> {
    const cb = this.registerCallback((p) => handler(p as EventMessage<T>));
    let eventId: number;
    try {
      eventId = await this.invoke<number>("plugin:event|listen", { event, target: { kind: "Any" }, handler: cb });
    } catch (err) {
      this.unregisterCallback(cb);
      throw err;
    }
    return async () => {
      this.unregisterCallback(cb);
      await this.invoke("plugin:event|unlisten", { event, eventId });
    };
  }
}

type ChannelFrame<T> = { index: number; message?: T; end?: boolean };

// A stream from the back end to one call. Messages reach `onmessage` in index
// order whatever order they arrive in; the end marker unregisters the channel
// once every message before it was delivered.
export class Channel<T = unknown> {
  readonly id: number;
  #bridge: Bridge;
  #handler: (message: T) => void = () => {};
  #next = 0;
  #held = new Map<number, ChannelFrame<T>>();
  #ended = false;

  constructor(bridge: Bridge) {
    this.#bridge = bridge;
    this.id = bridge.registerCallback((p) => this.#arrive(p as ChannelFrame<T>));
  }

  set onmessage(handler: (message: T) => void) {
    this.#handler = handler;
  }
  get onmessage(): (message: T) => void {
    return this.#handler;
  }
  // True once the end marker was reached: every message has been delivered.
  get ended(): boolean {
    return this.#ended;
  }

  #arrive(frame: ChannelFrame<T>): void {
    if (typeof frame !== "object" || frame === null || typeof frame.index !== "number") return;
    if (frame.index < this.#next) return;  // a repeat
    this.#held.set(frame.index, frame);
    for (;;) {
      const f = this.#held.get(this.#next);
      if (!f) return;
      this.#held.delete(this.#next);
      this.#next++;
      if (f.end) {
        this.#ended = true;
        this.#bridge.unregisterCallback(this.id);
        this.#held.clear();
        return;
      }
      this.#handler(f.message as T);
    }
  }

  toJSON(): string {
    return CHANNEL_PREFIX + this.id;
  }
}
