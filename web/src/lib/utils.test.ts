import { expect, it } from "vitest";
import { cn } from "./utils";

it.each([
  ["drops empty parts", ["a", false, null, undefined, "", "b"], "a b"],
  ["a caller's height wins", ["h-7 px-3", "h-5"], "px-3 h-5"],
  ["the row height conflicts with other heights", ["h-7", "h-row"], "h-row"],
  ["text colour and text size do not conflict", ["text-xs", "text-fg-muted"], "text-xs text-fg-muted"],
  ["a caller's colour wins", ["bg-primary", "bg-surface-2"], "bg-surface-2"],
] as const)("%s", (_label, input, expected) => {
  expect(cn(...(input as unknown as string[]))).toBe(expected);
});
