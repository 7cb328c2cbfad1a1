// The page's real command layer (Bridge, Channel, command wrappers) over a
// transport the test drives: it sees every frame the page sends and answers
// calls and feeds channels with the frames the back end would send.
import { Bridge, Channel, CHANNEL_PREFIX, type Transport } from "../ipc/core";
import { makeCommands } from "../ipc/commands";

export interface SentCall {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

export function scriptedBridge() {
  const sent: SentCall[] = [];
  const transport: Transport = {
    send: (text) => sent.push(JSON.parse(text) as SentCall),
    onmessage: () => {},
    onclose: () => {},
  };
  const bridge = new Bridge(transport);
  const commands = makeCommands((cmd, args) => bridge.invoke(cmd, args));
  const nextIndex = new Map<number, number>();

  const channelId = (arg: unknown): number => {
    if (typeof arg !== "string" || !arg.startsWith(CHANNEL_PREFIX)) throw new Error(`not a channel argument: ${String(arg)}`);
    return Number(arg.slice(CHANNEL_PREFIX.length));
  };

  return {
    sent,
    commands,
    // A command by name, for the shell's plugin commands that have no wrapper.
    invoke: <T = unknown>(cmd: string, args: Record<string, unknown> = {}) => bridge.invoke<T>(cmd, args),
    newChannel: <T = unknown>() => new Channel<T>(bridge),
    calls: (cmd: string) => sent.filter((c) => c.cmd === cmd),
    answer: (call: SentCall, ok: unknown) => bridge.receive(JSON.stringify({ id: call.id, ok })),
    fail: (call: SentCall, err: string) => bridge.receive(JSON.stringify({ id: call.id, err })),
    // One message on the channel passed in a call's arguments, in order.
    push: (channelArg: unknown, message: unknown) => {
      const cb = channelId(channelArg);
      const index = nextIndex.get(cb) ?? 0;
      nextIndex.set(cb, index + 1);
      bridge.receive(JSON.stringify({ cb, payload: { index, message } }));
    },
    // A channel message whose JSON text is written already, as the back end
    // sends a batch: only the page's own work remains.
    pushText: (channelArg: unknown, messageText: string) => {
      const cb = channelId(channelArg);
      const index = nextIndex.get(cb) ?? 0;
      nextIndex.set(cb, index + 1);
      bridge.receive(`{"cb":${cb},"payload":{"index":${index},"message":${messageText}}}`);
    },
  };
}

// Lets answered promises run their continuations.
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
