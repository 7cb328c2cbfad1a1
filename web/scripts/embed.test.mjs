import { describe, expect, it } from "vitest";
import { checkLayout, renderTable } from "./embed.mjs";

const html = '<script type="module" crossorigin src="/assets/index-a1.js"></script>';

describe("checkLayout", () => {
  it("orders page, main module, lazy module, stylesheet", () => {
    const paths = ["/assets/index-a1.js", "/assets/restart-b2.js", "/assets/index-c3.css", "/index.html"];
    expect(checkLayout(paths, html)).toEqual([
      "/index.html",
      "/assets/index-a1.js",
      "/assets/restart-b2.js",
      "/assets/index-c3.css",
    ]);
  });

  it.each([
    [["/assets/index-a1.js", "/assets/index-c3.css", "/index.html"], /expected 2 modules/],
    [["/assets/index-a1.js", "/assets/x.js", "/assets/y.js", "/assets/i.css", "/index.html"], /found 3/],
    [["/assets/index-a1.js", "/assets/r.js", "/assets/i.css", "/assets/font.woff2", "/index.html"], /unexpected files: \/assets\/font.woff2/],
    [["/assets/index-a1.js", "/assets/r.js", "/assets/i.css"], /no \/index.html/],
    [["/assets/other.js", "/assets/r.js", "/assets/i.css", "/index.html"], /references none/],
  ])("refuses layout %j", (paths, message) => {
    expect(() => checkLayout(paths, html)).toThrow(message);
  });
});

describe("renderTable", () => {
  it("escapes every byte so no following character can extend an escape", () => {
    const out = renderTable([{ path: "/index.html", brotli: Buffer.from([0x0a, 0x41, 0x22, 0x5c]), size: 7 }]);
    expect(out).toContain('"\\x0a\\x41\\x22\\x5c"');
    expect(out).toContain('{"/index.html", std::string_view(kData0, 4), 7}');
  });
});
