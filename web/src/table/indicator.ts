// The connection indicator of a resource table: which state it shows, and
// in which words and colour.
import type { LeaseState, SubStatus } from "../live/types";

export type IndicatorState = SubStatus["state"] | "expired";

export const INDICATOR: Record<IndicatorState, { key: string; className: string }> = {
  loading: { key: "table.loading", className: "text-fg-muted" },
  ready: { key: "table.live", className: "text-status-ok" },
  degraded: { key: "table.degraded", className: "text-status-warn" },
  forbidden: { key: "table.forbidden", className: "text-status-error" },
  expired: { key: "sub.leaseGone", className: "text-status-error" },
};

// What the connection indicator shows. A lease the back end dropped ends
// every update, whatever the last status said; and the table reads live only
// once the rows of the subscription's first snapshot are in it, not while a
// ready status overtook them.
export function indicatorState(status: SubStatus, lease: LeaseState): IndicatorState {
  if (lease === "gone") return "expired";
  if (lease === "pending" && status.state === "ready") return "loading";
  return status.state;
}
