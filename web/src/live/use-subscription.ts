// The live rows of one Target for a view. One LiveSubscription per identity:
// a new Target object with the same context, kind and scope keeps the running
// one; a change of any of them ends it and starts the next.
import { useEffect, useMemo, useRef, useState } from "react";
import { tStatic } from "../i18n";
import { useLiveDeps } from "./deps";
import { INITIAL_VIEW, LiveSubscription, subscriptionIdentity, type LeaseState, type SubscriptionDeps } from "./subscription";
import type { ResourceRow, SubMessage, SubStatus, Target } from "./types";

export interface SubscriptionState {
  rows: ResourceRow[];
  status: SubStatus;
  error: string | null;
  lease: LeaseState;
}

export function useSubscription(target: Target | null | undefined, options: { active?: boolean } = {}): SubscriptionState {
  const active = options.active ?? true;
  const { commands, newChannel } = useLiveDeps();
  const [view, setView] = useState(INITIAL_VIEW);
  const identity = target ? subscriptionIdentity(target) : null;

  // Read when the identity changes, so the effect below depends on the
  // identity alone.
  const latest = useRef({ target, active, commands, newChannel });
  latest.current = { target, active, commands, newChannel };
  const current = useRef<LiveSubscription | null>(null);

  useEffect(() => {
    const { target: t, active: a, commands: c, newChannel: nc } = latest.current;
    if (!identity || !t) return;
    const deps: SubscriptionDeps = {
      cluster: {
        subscribe: (tt, ch) => c.cluster.subscribe(tt, ch),
        unsubscribe: (ctx, lease) => c.cluster.unsubscribe(ctx, lease),
        heartbeat: (ctx, leases) => c.cluster.heartbeat(ctx, leases),
        snapshot: (tt) => c.cluster.snapshot(tt),
      },
      newChannel: () => nc<SubMessage>(),
      leaseGoneText: () => tStatic("sub.leaseGone"),
    };
    const sub = new LiveSubscription(t, deps, setView, a);
    current.current = sub;
    sub.start();
    return () => {
      sub.end();
      if (current.current === sub) current.current = null;
    };
  }, [identity]);

  useEffect(() => {
    current.current?.setActive(active);
  }, [active, identity]);

  const rows = useMemo(() => [...view.rows.values()], [view.rows]);
  return { rows, status: view.status, error: view.error, lease: view.lease };
}
