import { describe, expect, test } from "vitest";
import { bindExposed, bindToStore, budgetFromText, stepsFromText } from "./logic";

describe("safety limits from typed text", () => {
  test.each([
    ["", 0],
    ["abc", 0],
    ["12", 12],
    ["0", 0],
    ["2.5", 2.5],
    ["-3", -3],
  ])("budget %j is %j", (text, n) => expect(budgetFromText(text)).toBe(n));

  test.each([
    ["", 1],
    ["0", 1],
    ["abc", 1],
    ["12", 12],
    ["256", 256],
  ])("step limit %j is %j", (text, n) => expect(stepsFromText(text)).toBe(n));
});

describe("bind address", () => {
  test.each([
    [" ", false],
    ["", false],
    ["127.0.0.1", false],
    [" 127.0.0.1 ", false],
    ["0.0.0.0", true],
    ["192.168.1.4", true],
  ])("%j exposed: %j", (text, exposed) => expect(bindExposed(text)).toBe(exposed));

  test.each([
    ["", "127.0.0.1", "127.0.0.1"],
    ["  ", "0.0.0.0", "127.0.0.1"],
    [" 0.0.0.0 ", "127.0.0.1", "0.0.0.0"],
    ["0.0.0.0", "0.0.0.0", null],
    ["127.0.0.1 ", "127.0.0.1", null],
  ])("leaving %j with %j stored sends %j", (text, stored, sent) => expect(bindToStore(text, stored)).toBe(sent));
});
