// What the browser checks of a harness page use to drive its scripted
// bridge: the calls sent, and answers, failures and channel messages by call
// id.
import type { scriptedBridge } from "../src/testing/scripted-bridge";

export function bridgeControls(bridge: ReturnType<typeof scriptedBridge>) {
  return {
    sent: bridge.sent,
    calls: bridge.calls,
    answer: (id: number, ok: unknown) => bridge.answer({ id, cmd: "", args: {} }, ok),
    fail: (id: number, err: string) => bridge.fail({ id, cmd: "", args: {} }, err),
    push: bridge.push,
  };
}
