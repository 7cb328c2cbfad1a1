import { describe, expect, it } from "vitest";
import { captureServeToken, detectBackend, TOKEN_KEY, type PageWindow } from "./backend";

function fakeWindow(href: string, extra: Partial<PageWindow> = {}) {
  const storage = new Map<string, string>();
  const replaced: string[] = [];
  const u = new URL(href);
  const win: PageWindow = {
    location: { href, protocol: u.protocol, hostname: u.hostname, host: u.host, replace() {} },
    history: { state: null, replaceState: (_d, _u, url) => replaced.push(url ?? "") },
    sessionStorage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) },
    ...extra,
  };
  return { win, storage, replaced };
}

describe("captureServeToken", () => {
  it("moves the token from the address into session storage and keeps the rest of the address", () => {
    const { win, storage, replaced } = fakeWindow("http://127.0.0.1:24817/?token=abc&view=pods#top");
    expect(captureServeToken(win)).toBe("abc");
    expect(storage.get(TOKEN_KEY)).toBe("abc");
    expect(replaced).toEqual(["/?view=pods#top"]);
  });

  it("keeps the stored token across a reload without one in the address", () => {
    const { win, storage, replaced } = fakeWindow("http://127.0.0.1:24817/");
    storage.set(TOKEN_KEY, "kept");
    expect(captureServeToken(win)).toBe("kept");
    expect(replaced).toEqual([]);
  });
});

describe("detectBackend", () => {
  const handler = { postMessage() {} };
  it.each([
    ["window", "orvu://localhost/", null, { webkit: { messageHandlers: { orvu: handler } } }],
    ["serve", "http://127.0.0.1:24817/", "t", {}],
    ["browser", "http://127.0.0.1:5173/", null, {}],
    ["browser", "http://localhost:24817/", "t", {}],
    ["browser", "https://127.0.0.1:24817/", "t", {}],
    ["browser", "http://127.0.0.1:24817/", null, { webkit: { messageHandlers: {} } }],
    ["browser", "https://example.invalid/", null, { webkit: { messageHandlers: { orvu: handler } } }],
  ] as const)("%s for %s", (kind, href, token, extra) => {
    expect(detectBackend(fakeWindow(href, extra as Partial<PageWindow>).win, token)).toBe(kind);
  });
});

describe("development server", () => {
  const devWin = (href: string, handler: boolean) => {
    const u = new URL(href);
    return {
      location: { href, protocol: u.protocol, hostname: u.hostname, host: u.host, replace() {} },
      history: { state: null, replaceState() {} },
      sessionStorage: { getItem: () => null, setItem() {} },
      webkit: handler ? { messageHandlers: { orvu: { postMessage() {} } } } : undefined,
    };
  };
  it.each([
    ["http://127.0.0.1:5173/", true, true, "window"],
    ["http://127.0.0.1:5173/", true, false, "browser"],
    ["http://127.0.0.1:5174/", true, true, "browser"],
    ["http://127.0.0.1:5173/", false, true, "browser"],
  ] as const)("%s with handler %s in a dev build %s is %s", (href, handler, dev, kind) => {
    expect(detectBackend(devWin(href, handler), null, dev)).toBe(kind);
  });
});
