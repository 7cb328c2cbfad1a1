import { describe, expect, it, vi } from "vitest";
import { bootInfo, makeReporting, pageAddress } from "./report";

function env(invokeResult: "ok" | "fail") {
  const calls: Array<[string, unknown]> = [];
  const listeners = new Map<string, (e: Event) => void>();
  const cons = { error: vi.fn(), info: vi.fn() };
  const r = makeReporting({
    invoke: ((cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      return invokeResult === "ok" ? Promise.resolve(null) : Promise.reject("The desktop bridge is not available");
    }) as never,
    console: cons,
    userAgent: () => "U".repeat(200),
    href: () => "http://127.0.0.1:4711/?token=secret#frag",
    addEventListener: (type, fn) => {
      if (listeners.has(type)) throw new Error("listener added twice");
      listeners.set(type, fn);
    },
  });
  return { r, calls, listeners, cons };
}

describe("boot info", () => {
  it("a 200-character user agent gives exactly its first 60, the middle dot, and the address", () => {
    const ua = "Mozilla/5.0 " + "x".repeat(188);
    expect(bootInfo(ua, "orvu://localhost/")).toBe(ua.slice(0, 60) + " · orvu://localhost/");
  });

  it.each([
    ["http://127.0.0.1:4711/?token=abc", "http://127.0.0.1:4711/"],
    ["http://127.0.0.1:4711/#token=abc", "http://127.0.0.1:4711/"],
    ["http://127.0.0.1:4711/x?token=abc#y", "http://127.0.0.1:4711/x"],
    ["orvu://localhost/", "orvu://localhost/"],
    ["orvu://localhost/index.html#top", "orvu://localhost/index.html"],
  ])("the address %s is logged as %s (no query, no fragment)", (href, expected) => {
    expect(pageAddress(href)).toBe(expected);
  });
});

describe("reporting", () => {
  it("reportBoot sends the info and never the token", async () => {
    const { r, calls } = env("ok");
    await r.reportBoot();
    expect(calls).toEqual([["report_frontend_boot", { info: "U".repeat(60) + " · http://127.0.0.1:4711/" }]]);
  });

  it("failed reports go to the console and never throw", async () => {
    const { r, cons } = env("fail");
    await expect(r.reportError("boom")).resolves.toBeUndefined();
    await expect(r.reportBoot()).resolves.toBeUndefined();
    expect(cons.error).toHaveBeenCalledWith("boom");
    expect(cons.info).toHaveBeenCalledTimes(1);
  });

  it("installErrorReporting adds its two listeners once, with the texts of the log", async () => {
    const { r, calls, listeners } = env("ok");
    r.installErrorReporting();
    r.installErrorReporting();
    const err = { message: "Uncaught TypeError: x is undefined", filename: "orvu://localhost/assets/index-a.js", lineno: 12 };
    listeners.get("error")!(err as unknown as Event);
    listeners.get("unhandledrejection")!({ reason: new Error("nope") } as unknown as Event);
    listeners.get("unhandledrejection")!({ reason: "Command x not found" } as unknown as Event);
    await Promise.resolve();
    expect(calls).toEqual([
      ["report_frontend_error", { message: "Uncaught TypeError: x is undefined (orvu://localhost/assets/index-a.js:12)" }],
      ["report_frontend_error", { message: "unhandled rejection: Error: nope" }],
      ["report_frontend_error", { message: "unhandled rejection: Command x not found" }],
    ]);
  });

  it("with report_frontend_error failing, an uncaught error still reaches the console", async () => {
    const { r, cons, listeners } = env("fail");
    r.installErrorReporting();
    listeners.get("error")!({ message: "m", filename: "f.js", lineno: 1 } as unknown as Event);
    await new Promise((res) => setTimeout(res, 0));
    expect(cons.error).toHaveBeenCalledWith("m (f.js:1)");
  });
});
