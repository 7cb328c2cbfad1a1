// One live subscription of a view: subscribe, apply the channel's messages to
// a table of rows, renew the lease, catch up after being hidden, give the
// lease back. Free of React: the hook (use-subscription.ts) creates one per
// identity and mirrors what it publishes.
import type { StreamChannel } from "../ipc/stream";
import { errorText } from "../lib/error-toast";
import { RowTable } from "./row-table";
import type { LeaseState, ResourceRow, RowEvent, SubMessage, SubscribeResult, SubStatus, Target } from "./types";

export type { LeaseState };

// The back end reclaims a lease 90 s to 120 s after its last renewal; renewing
// every 20 s leaves room for several lost or late heartbeats.
export const HEARTBEAT_INTERVAL_MS = 20_000;

export type RowMap = ReadonlyMap<string, ResourceRow>;

export interface SubscriptionView {
  rows: RowMap;
  status: SubStatus;
  error: string | null;
  lease: LeaseState;
}

export const LOADING: SubStatus = Object.freeze({ state: "loading" }) as SubStatus;
export const EMPTY_ROWS: RowMap = new Map();
export const INITIAL_VIEW: SubscriptionView = Object.freeze({ rows: EMPTY_ROWS, status: LOADING, error: null, lease: "pending" });

// What a subscription needs from the command layer.
export interface SubscriptionDeps {
  cluster: {
    subscribe(target: Target, channel: StreamChannel<SubMessage>): Promise<unknown>;
    unsubscribe(context: string, lease: number): Promise<unknown>;
    heartbeat(context: string, leases: number[]): Promise<unknown>;
    snapshot(target: Target): Promise<unknown>;
  };
  newChannel(): StreamChannel<SubMessage>;
  // The lost-lease text in the page's current language.
  leaseGoneText(): string;
}

// The identity of a subscription: a view that renders the same Target again,
// even as a new object, keeps its subscription.
export function subscriptionIdentity(target: Target): string {
  const { group, version, kind } = target.gvk;
  return `${target.context}|${group}/${version}/${kind}|${JSON.stringify(target.scope)}`;
}

// Applies one batch to what reads as a copy of the map (see row-table.ts):
// the map handed in reads as before. Insertion order is kept, and a row
// applied under a present key keeps its place.
export function applyRowEvents(rows: RowMap, events: readonly RowEvent[]): RowMap {
  return RowTable.apply(rows, events);
}

export function rowMap(rows: readonly ResourceRow[]): RowMap {
  return RowTable.of(rows);
}

export class LiveSubscription {
  readonly target: Target;
  #deps: SubscriptionDeps;
  #publish: (view: SubscriptionView) => void;
  #view: SubscriptionView = INITIAL_VIEW;
  #lease: number | null = null;
  #active: boolean;
  #missed = false;
  #ended = false;
  #timer: ReturnType<typeof setInterval> | null = null;

  constructor(target: Target, deps: SubscriptionDeps, publish: (view: SubscriptionView) => void, active = true) {
    this.target = target;
    this.#deps = deps;
    this.#publish = publish;
    this.#active = active;
  }

  get view(): SubscriptionView {
    return this.#view;
  }
  get lease(): number | null {
    return this.#lease;
  }
  get ended(): boolean {
    return this.#ended;
  }

  start(): void {
    this.#set(INITIAL_VIEW);
    const channel = this.#deps.newChannel();
    channel.onmessage = (message) => this.#receive(message);
    this.#deps.cluster.subscribe(this.target, channel).then(
      (answer) => {
        const result = answer as SubscribeResult;
        if (this.#ended) {
          // The view went away while the answer travelled: give the lease back.
          this.#release(result.lease);
          return;
        }
        this.#lease = result.lease;
        this.#set({ ...this.#view, rows: rowMap(result.snapshot), status: result.status, lease: "held" });
      },
      (err) => {
        if (!this.#ended) this.#set({ ...this.#view, error: errorText(err) });
      },
    );
    this.#timer = setInterval(() => this.#heartbeat(), HEARTBEAT_INTERVAL_MS);
  }

  // The caller's visibility. Becoming active after row messages were dropped
  // catches up with one snapshot.
  setActive(active: boolean): void {
    this.#active = active;
    if (!active || !this.#missed || this.#ended) return;
    this.#missed = false;
    this.#deps.cluster.snapshot(this.target).then(
      (rows) => {
        if (!this.#ended) this.#set({ ...this.#view, rows: rowMap(rows as ResourceRow[]) });
      },
      (err) => {
        if (!this.#ended) this.#set({ ...this.#view, error: errorText(err) });
      },
    );
  }

  end(): void {
    if (this.#ended) return;
    this.#ended = true;
    if (this.#timer !== null) clearInterval(this.#timer);
    this.#timer = null;
    if (this.#lease !== null) {
      const lease = this.#lease;
      this.#lease = null;
      this.#release(lease);
    }
  }

  #receive(message: SubMessage): void {
    if (this.#ended) return;
    if (!this.#active && message.kind !== "status") {
      this.#missed = true;
      return;
    }
    switch (message.kind) {
      case "status":
        this.#set({ ...this.#view, status: message.status });
        break;
      case "resync":
        this.#set({ ...this.#view, rows: rowMap(message.rows) });
        break;
      case "rows":
        this.#set({ ...this.#view, rows: applyRowEvents(this.#view.rows, message.events) });
        break;
    }
  }

  #heartbeat(): void {
    const lease = this.#lease;
    if (lease === null || this.#ended) return;
    this.#deps.cluster.heartbeat(this.target.context, [lease]).then(
      (unknown) => {
        if (this.#ended || !Array.isArray(unknown) || unknown.length === 0) return;
        // The hook never subscribes again by itself: the rows stay as the
        // user last saw them, with this text beside them.
        this.#set({ ...this.#view, error: this.#deps.leaseGoneText(), lease: "gone" });
      },
      // A failed renewal changes nothing; a lost lease shows on a later one.
      () => {},
    );
  }

  #release(lease: number): void {
    // Nothing to tell the user when giving a lease back fails: the back end
    // reclaims it by itself.
    this.#deps.cluster.unsubscribe(this.target.context, lease).catch(() => {});
  }

  #set(view: SubscriptionView): void {
    this.#view = view;
    this.#publish(view);
  }
}
