import { describe, expect, it } from "vitest";
import { paletteScore } from "./score";

// The search text of the Deployments entry: label, kind, API group.
const DEPLOYMENTS = "Deployments Deployment apps";

describe("paletteScore", () => {
  it.each([
    ["dep at the start", DEPLOYMENTS, "dep", 1],
    ["ploy inside a word", DEPLOYMENTS, "ploy", 0.5 / 1.1],
    ["apps after a blank at 23", DEPLOYMENTS, "apps", 1 / 2.15],
    ["sys after a hyphen at 5", "kube-system-proxy", "sys", 0.8],
    ["apps against DaemonSets at 21", "DaemonSets DaemonSet apps", "apps", 1 / 2.05],
    ["apps against StatefulSets at 25", "StatefulSets StatefulSet apps", "apps", 1 / 2.25],
    ["after a dot", "a.bc", "bc", 1 / 1.1],
    ["after a slash", "a/bc", "bc", 1 / 1.1],
    ["after a tab", "a\tbc", "bc", 1 / 1.1],
    ["after an underscore is no word start", "a_bc", "bc", 0.5 / 1.1],
    ["the first occurrence counts, not a better later one", "xsys sys", "sys", 0.5 / 1.05],
    ["case does not matter", "NGINX-web", "Nginx", 1],
    ["the query is trimmed", DEPLOYMENTS, "  dep ", 1],
    ["no occurrence", DEPLOYMENTS, "pods", 0],
    ["blanks only", DEPLOYMENTS, "   ", 1],
    ["empty", DEPLOYMENTS, "", 1],
    ["empty against an empty text", "", "", 1],
    ["against an empty text", "", "a", 0],
  ])("%s", (_name, text, query, expected) => {
    expect(paletteScore(text, query)).toBeCloseTo(expected, 12);
  });

  it("counts positions in UTF-16 code units", () => {
    // "😀" is two code units: "ab" sits at 3.
    expect(paletteScore("😀 ab", "ab")).toBeCloseTo(1 / (1 + 3 / 20), 12);
  });

  it("gives the Part's rounded figures", () => {
    expect(paletteScore(DEPLOYMENTS, "ploy").toFixed(4)).toBe("0.4545");
    expect(paletteScore(DEPLOYMENTS, "apps").toFixed(4)).toBe("0.4651");
    expect(paletteScore("DaemonSets DaemonSet apps", "apps").toFixed(4)).toBe("0.4878");
    expect(paletteScore("StatefulSets StatefulSet apps", "apps").toFixed(4)).toBe("0.4444");
  });
});
