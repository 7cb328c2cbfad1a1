// A live subscription on the page's own command layer, reachable from the
// window for the end-to-end tests (beside orvuIpc, which reaches every
// command already): they watch rows of a real cluster change without a view.
import { commands, newChannel } from "../ipc";
import { tStatic } from "../i18n";
import { LiveSubscription, type SubscriptionView } from "./subscription";
import type { SubMessage, Target } from "./types";

function subscribe(target: Target, onView?: (view: { rows: unknown[]; status: unknown; error: string | null }) => void) {
  let last: SubscriptionView | null = null;
  const sub = new LiveSubscription(
    target,
    {
      cluster: commands.cluster,
      newChannel: () => newChannel<SubMessage>(),
      leaseGoneText: () => tStatic("sub.leaseGone"),
    },
    (view) => {
      last = view;
      onView?.({ rows: [...view.rows.values()], status: view.status, error: view.error });
    },
  );
  sub.start();
  return Object.freeze({
    view: () => (last ? { rows: [...last.rows.values()], status: last.status, error: last.error, lease: last.lease } : null),
    lease: () => sub.lease,
    setActive: (active: boolean) => sub.setActive(active),
    end: () => sub.end(),
  });
}

Object.defineProperty(window, "orvuLive", { value: Object.freeze({ subscribe }) });
