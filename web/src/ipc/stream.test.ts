import { describe, expect, it, vi } from "vitest";
import { Bridge, Channel, type Transport } from "./core";
import { makeEvents, makeNewChannel, updatePayload } from "./stream";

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

describe("newChannel", () => {
  it("in the shell: order 0, 2, 1 arrives as 0, 1, 2; an early end marker waits for message 2", () => {
    const t = fakeTransport();
    const b = new Bridge(t);
    const newChannel = makeNewChannel(<T,>() => new Channel<T>(b));
    const ch = newChannel<string>() as Channel<string>;
    const got: string[] = [];
    ch.onmessage = (m) => got.push(m);
    const send = (payload: unknown) => t.deliver({ cb: ch.id, payload });
    send({ index: 0, message: "m0" });
    send({ index: 3, end: true });
    send({ index: 1, message: "m1" });
    expect(got).toEqual(["m0", "m1"]);
    expect(b.hasCallback(ch.id)).toBe(true);
    // A handler set later takes the messages still to come.
    const later: string[] = [];
    ch.onmessage = (m) => later.push(m);
    send({ index: 2, message: "m2" });
    expect(later).toEqual(["m2"]);
    expect(got).toEqual(["m0", "m1"]);
    expect(b.hasCallback(ch.id)).toBe(false);
    expect(ch.ended).toBe(true);
  });

  it("outside the shell: a plain object with a handler slot that never fires", () => {
    const ch = makeNewChannel(null)<number>();
    const seen: number[] = [];
    ch.onmessage = (m) => seen.push(m);
    expect(JSON.parse(JSON.stringify({ channel: ch }))).toEqual({ channel: {} });
    expect(seen).toEqual([]);
  });
});

describe("update payload", () => {
  it.each([
    [null, null],
    ["0.6.0", null],
    [[{ version: "0.6.0" }], null],
    [{ currentVersion: "0.5.0" }, null],
    [{ version: "0.6.0", currentVersion: "0.5.0", notes: "n" }, { version: "0.6.0", currentVersion: "0.5.0", notes: "n" }],
  ])("%j reaches the handler as %j", (payload, expected) => {
    expect(updatePayload(payload)).toEqual(expected);
  });
});

describe("event functions", () => {
  it("listen with the event, target Any and the handler; unsubscribe drops locally, then unlistens", async () => {
    const t = fakeTransport();
    const b = new Bridge(t);
    const ev = makeEvents((event, handler) => b.listen(event, handler));
    const seen: unknown[] = [];
    const pending = ev.onUpdateAvailable((info) => seen.push(info));
    const listenCall = t.sent[0];
    expect(listenCall.cmd).toBe("plugin:event|listen");
    expect(listenCall.args).toMatchObject({ event: "update-available", target: { kind: "Any" } });
    const cb = listenCall.args.handler as number;
    t.deliver({ id: listenCall.id, ok: 42 });
    const unsubscribe = await pending;
    t.deliver({ cb, payload: { event: "update-available", id: 42, payload: { version: "0.6.0" } } });
    t.deliver({ cb, payload: { event: "update-available", id: 42, payload: null } });
    expect(seen).toEqual([{ version: "0.6.0" }, null]);

    const done = unsubscribe();
    // Dropped locally before the back end is asked: a late delivery is ignored.
    expect(b.hasCallback(cb)).toBe(false);
    expect(t.sent[1]).toMatchObject({ cmd: "plugin:event|unlisten", args: { event: "update-available", eventId: 42 } });
    t.deliver({ cb, payload: { event: "update-available", id: 42, payload: { version: "9" } } });
    t.deliver({ id: t.sent[1].id, ok: null });
    await done;
    expect(seen).toHaveLength(2);
  });

  it.each([
    ["contexts-changed", "onContextsChanged", { contexts: [] }],
    ["diagnosis-ready", "onDiagnosisReady", 17],
  ] as const)("%s hands the payload over as it came", async (event, fn, payload) => {
    const t = fakeTransport();
    const b = new Bridge(t);
    const ev = makeEvents((event, handler) => b.listen(event, handler));
    const seen: unknown[] = [];
    const p = ev[fn]((s: unknown) => seen.push(s));
    t.deliver({ id: t.sent[0].id, ok: 1 });
    await p;
    t.deliver({ cb: t.sent[0].args.handler, payload: { event, id: 1, payload } });
    expect(t.sent[0].args.event).toBe(event);
    expect(seen).toEqual([payload]);
  });

  it("a failed listen rejects the event function's promise", async () => {
    const t = fakeTransport();
    const b = new Bridge(t);
    const ev = makeEvents((event, handler) => b.listen(event, handler));
    const p = ev.onContextsChanged(() => {});
    t.deliver({ id: t.sent[0].id, err: "plugin:event|listen not allowed" });
    await expect(p).rejects.toBe("plugin:event|listen not allowed");
  });

  it("outside the shell: resolve at once to an unsubscribe that does nothing", async () => {
    const ev = makeEvents(null);
    const handler = vi.fn();
    const u1 = await ev.onContextsChanged(handler);
    const u2 = await ev.onUpdateAvailable(handler);
    const u3 = await ev.onDiagnosisReady(handler);
    await expect(u1()).resolves.toBeUndefined();
    await expect(u2()).resolves.toBeUndefined();
    await expect(u3()).resolves.toBeUndefined();
    expect(handler).not.toHaveBeenCalled();
  });
});
