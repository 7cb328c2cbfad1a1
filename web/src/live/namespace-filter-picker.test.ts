import { expect, it } from "vitest";
import { toggleNamespace } from "./namespace-filter-picker";

it.each([
  [[], "a", ["a"]],
  [["a"], "b", ["a", "b"]],
  [["b", "a"], "c", ["b", "a", "c"]],
  [["a", "b", "c"], "b", ["a", "c"]],
  [["a"], "a", []],
])("toggling %j with %s gives %j", (selected, name, expected) => {
  expect(toggleNamespace(selected, name)).toEqual(expected);
});
