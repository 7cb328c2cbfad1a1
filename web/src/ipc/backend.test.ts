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
  it.each([
    ["the printed address", "http://127.0.0.1:24817/#token=abc", "abc", "/"],
    ["with a path and query", "http://127.0.0.1:24817/x?view=pods#token=abc", "abc", "/x?view=pods"],
    ["beside other fragment parts", "http://127.0.0.1:24817/#top=1&token=abc", "abc", "/#top=1"],
  ])("moves the token from the fragment into session storage and keeps the rest of the address: %s", (_, href, token, left) => {
    const { win, storage, replaced } = fakeWindow(href);
    expect(captureServeToken(win)).toBe(token);
    expect(storage.get(TOKEN_KEY)).toBe(token);
    expect(replaced).toEqual([left]);
  });

  it("a new token in the fragment replaces the stored one", () => {
    const { win, storage } = fakeWindow("http://127.0.0.1:24817/#token=new");
    storage.set(TOKEN_KEY, "old");
    expect(captureServeToken(win)).toBe("new");
  });

  it("takes no token from the query, which the server would see", () => {
    const { win, replaced } = fakeWindow("http://127.0.0.1:24817/?token=abc");
    expect(captureServeToken(win)).toBeNull();
    expect(replaced).toEqual([]);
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
