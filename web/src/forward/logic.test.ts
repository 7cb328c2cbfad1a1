import { describe, expect, test } from "vitest";
import {
  describedKind,
  exposedBind,
  forwardItems,
  initialRemote,
  itemAddress,
  itemDetail,
  startedText,
  startRequest,
  triggerTone,
  type ForwardStatus,
} from "./logic";

const target = { context: "c1", namespace: "shop", kind: "Service", name: "db" };

describe("forward dialog", () => {
  test.each([
    ["Service", "Service"],
    ["Pod", "Pod"],
    ["Deployment", "Pod"],
  ])("kind %j is described as %j", (kind, shown) => expect(describedKind(kind)).toBe(shown));

  test.each([
    [[], ""],
    [[{ port: 8080, name: "web" }, { port: 8443, name: "admin" }], "8080"],
    [[{ port: 53, name: null }], "53"],
  ])("suggestions %j start the remote field at %j", (suggestions, remote) =>
    expect(initialRemote(suggestions)).toBe(remote),
  );

  test.each([
    ["8080", "", 8080, 0],
    ["8080", "  ", 8080, 0],
    ["8080", "abc", 8080, 0],
    ["8080", "15432", 8080, 15432],
    ["53", "0", 53, 0],
  ])("remote %j and local %j start %j -> %j", (remote, local, remotePort, localPort) =>
    expect(startRequest(target, remote, local)).toEqual({
      context: "c1",
      namespace: "shop",
      kind: "Service",
      name: "db",
      remotePort,
      localPort,
    }),
  );

  test("the success text names the answer's ports and the target", () =>
    expect(startedText({ localPort: 40123, remotePort: 8080 }, target)).toBe("localhost:40123 → db:8080"));

  test.each([
    [null, null],
    [undefined, null],
    ["", null],
    ["  ", null],
    ["127.0.0.1", null],
    [" 127.0.0.1 ", null],
    ["0.0.0.0", "0.0.0.0"],
    [" 192.168.1.4 ", "192.168.1.4"],
  ])("bind address %j is exposed as %j", (bind, shown) => expect(exposedBind(bind)).toBe(shown));
});

const status = (over: Partial<ForwardStatus>): ForwardStatus => ({
  id: 1,
  bindAddress: "127.0.0.1",
  localPort: 40000,
  remotePort: 8080,
  label: null,
  pod: "web-1",
  connections: 0,
  error: null,
  ...over,
});

describe("forward list", () => {
  test("items take the label, else the pod, and the remote port as text", () =>
    expect(forwardItems([status({ id: 4, label: "db" }), status({ id: 5, remotePort: 53 })])).toEqual([
      { id: 4, bindAddress: "127.0.0.1", localPort: 40000, remote: "8080", label: "db", connections: 0, error: null },
      { id: 5, bindAddress: "127.0.0.1", localPort: 40000, remote: "53", label: "web-1", connections: 0, error: null },
    ]));

  const connected = (count: number) => `${count} verbunden`;
  test.each([
    [{ label: "db" }, "db"],
    [{ connections: 2 }, "web-1 · 2 verbunden"],
    [{ label: "db", connections: 1 }, "db · 1 verbunden"],
    [{ pod: "", connections: 1 }, "1 verbunden"],
    [{ pod: "" }, null],
  ])("status %j has the detail %j", (over, detail) =>
    expect(itemDetail(forwardItems([status(over)])[0], connected)).toBe(detail),
  );

  test.each([
    [[], null, null],
    [[], { state: "up" }, "ok"],
    [[{}], { state: "connecting" }, null],
    [[{}, { error: "pod gone" }], { state: "up" }, "error"],
    [[{ error: "refused" }], null, "error"],
  ] as const)("forwards %j with tunnel %j tint the icon %j", (list, tunnel, tone) =>
    expect(triggerTone(forwardItems(list.map((o) => status(o))), tunnel)).toBe(tone),
  );

  test("the copied address is the bind address and the local port", () =>
    expect(itemAddress(forwardItems([status({ bindAddress: "0.0.0.0", localPort: 5432 })])[0])).toBe("0.0.0.0:5432"));
});
