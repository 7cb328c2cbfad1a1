import { describe, expect, it } from "vitest";
import { de } from "./de";
import { en } from "./en";

const placeholders = (text: string) => [...new Set(Array.from(text.matchAll(/\{([A-Za-z0-9_]+)\}/g), (m) => m[1]))].sort();

// Every name a template may use; a name outside this list is a typo.
const KNOWN = new Set(
  "attempt bindAddress cluster code cooldown count error first for host kind model name namespace namespaces nodes ort plural pod price reason resource revision rule seconds shown since size summary text total user value verb version word".split(" "),
);

describe("dictionaries", () => {
  it("hold the same keys", () => {
    expect(Object.keys(en).sort()).toEqual(Object.keys(de).sort());
  });

  it("use the same known placeholder names per key", () => {
    const mismatched: string[] = [];
    for (const [key, text] of Object.entries(de)) {
      const names = placeholders(text);
      const other = placeholders((en as Record<string, string>)[key] ?? "");
      if (names.join() !== other.join() || names.some((n) => !KNOWN.has(n))) {
        mismatched.push(`${key}: de {${names.join(",")}} en {${other.join(",")}}`);
      }
    }
    expect(mismatched).toEqual([]);
  });

});
