import { describe, expect, it } from "vitest";
import { Bridge, Channel, NO_BRIDGE, type Transport } from "./core";

// A transport that records what the page sends and lets the test answer.
function fakeTransport() {
  const sent: Array<{ id: number; cmd: string; args: Record<string, unknown> }> = [];
  const t: Transport & { sent: typeof sent; deliver(frame: unknown): void } = {
    sent,
    send(text) {
      sent.push(JSON.parse(text));
    },
    onmessage: () => {},
    onclose: () => {},
    deliver(frame) {
      t.onmessage(JSON.stringify(frame));
    },
  };
  return t;
}

describe("invoke", () => {
  it("sends {id, cmd, args} and settles each call by its id, in any order", async () => {
    const t = fakeTransport();
    const b = new Bridge(t);
    const first = b.invoke("list_contexts");
    const second = b.invoke("set_context_pinned", { id: "a", pinned: true });
    expect(t.sent).toEqual([
      { id: 1, cmd: "list_contexts", args: {} },
      { id: 2, cmd: "set_context_pinned", args: { id: "a", pinned: true } },
    ]);
    t.deliver({ id: 2, err: "Command set_context_pinned failed" });
    t.deliver({ id: 1, ok: { contexts: [] } });
    await expect(first).resolves.toEqual({ contexts: [] });
    await expect(second).rejects.toBe("Command set_context_pinned failed");
  });

  it("resolves null for commands without a result and ignores unknown answers", async () => {
    const t = fakeTransport();
    const b = new Bridge(t);
    const p = b.invoke("report_frontend_error", { message: "x" });
    t.deliver({ id: 99, ok: 1 });
    t.onmessage("not json");
    t.deliver({ id: 1, ok: null });
    await expect(p).resolves.toBeNull();
  });

  it("rejects pending calls when the connection is lost, and every call without a bridge", async () => {
    const t = fakeTransport();
    const b = new Bridge(t);
    const p = b.invoke("slow");
    t.onclose("The connection to the back end was lost");
    await expect(p).rejects.toBe("The connection to the back end was lost");
    await expect(new Bridge(null).invoke("list_contexts")).rejects.toBe(NO_BRIDGE);
  });
});

describe("Channel", () => {
  function setup() {
    const t = fakeTransport();
    const b = new Bridge(t);
    const ch = new Channel<string>(b);
    const got: string[] = [];
    ch.onmessage = (m) => got.push(m);
    const send = (payload: unknown) => t.deliver({ cb: ch.id, payload });
    return { t, b, ch, got, send };
  }

  it("travels as __CHANNEL__:<callback id> inside the arguments", () => {
    const { t, b, ch } = setup();
    void b.invoke("subscribe", { target: { context: "c" }, channel: ch });
    expect(t.sent[0].args.channel).toBe(`__CHANNEL__:${ch.id}`);
  });

  it("delivers messages 0, 2, 1 as 0, 1, 2", () => {
    const { got, send } = setup();
    send({ index: 0, message: "a" });
    send({ index: 2, message: "c" });
    expect(got).toEqual(["a"]);
    send({ index: 1, message: "b" });
    expect(got).toEqual(["a", "b", "c"]);
  });

  it("closes on an early end marker only after the message before it", () => {
    const { b, ch, got, send } = setup();
    send({ index: 0, message: "a" });
    send({ index: 1, message: "b" });
    send({ index: 3, end: true });
    expect(b.hasCallback(ch.id)).toBe(true);
    expect(ch.ended).toBe(false);
    send({ index: 2, message: "c" });
    expect(got).toEqual(["a", "b", "c"]);
    expect(b.hasCallback(ch.id)).toBe(false);
    expect(ch.ended).toBe(true);
    send({ index: 4, message: "after the end" }); // discarded without error
    expect(got).toEqual(["a", "b", "c"]);
  });

  it("hands later messages to a handler set later", () => {
    const { ch, got, send } = setup();
    send({ index: 0, message: "a" });
    const later: string[] = [];
    ch.onmessage = (m) => later.push(m);
    send({ index: 1, message: "b" });
    expect(got).toEqual(["a"]);
    expect(later).toEqual(["b"]);
  });
});

describe("listen", () => {
  it("registers a handler, subscribes with target Any and unsubscribes with the event id", async () => {
    const t = fakeTransport();
    const b = new Bridge(t);
    const seen: unknown[] = [];
    const pending = b.listen<{ n: number }>("contexts-changed", (e) => seen.push(e.payload));
    const call = t.sent[0];
    expect(call.cmd).toBe("plugin:event|listen");
    expect(call.args).toEqual({ event: "contexts-changed", target: { kind: "Any" }, handler: expect.any(Number) });
    t.deliver({ id: call.id, ok: 17 });
    const unlisten = await pending;
    const handler = call.args.handler as number;
    t.deliver({ cb: handler, payload: { event: "contexts-changed", id: 17, payload: { n: 1 } } });
    expect(seen).toEqual([{ n: 1 }]);

    const done = unlisten();
    expect(t.sent[1]).toEqual({ id: 2, cmd: "plugin:event|unlisten", args: { event: "contexts-changed", eventId: 17 } });
    t.deliver({ cb: handler, payload: { event: "contexts-changed", id: 17, payload: { n: 2 } } });
    expect(seen).toEqual([{ n: 1 }]); // dropped locally before the back end confirms
    t.deliver({ id: 2, ok: null });
    await done;
  });

  it("rejects and drops the handler when listen fails", async () => {
    const t = fakeTransport();
    const b = new Bridge(t);
    const pending = b.listen("x", () => {});
    const handler = t.sent[0].args.handler as number;
    t.deliver({ id: 1, err: "plugin:event|listen not allowed" });
    await expect(pending).rejects.toBe("plugin:event|listen not allowed");
    expect(b.hasCallback(handler)).toBe(false);
  });
});
