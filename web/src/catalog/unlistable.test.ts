import { describe, expect, it } from "vitest";
import { scriptedBridge, settle } from "../testing/scripted-bridge";
import { unlistableKinds } from "./unlistable";

const gvks = [
  { group: "", version: "v1", kind: "Pod" },
  { group: "", version: "v1", kind: "Secret" },
  { group: "x.example.com", version: "v1", kind: "Thing" },
];

describe("unlistableKinds", () => {
  const cases: Array<[string, "answer" | "fail", unknown, string[]]> = [
    ["the keys answered false", "answer", { "/v1/Pod": true, "/v1/Secret": false, "x.example.com/v1/Thing": false }, ["/v1/Secret", "x.example.com/v1/Thing"]],
    ["all allowed", "answer", { "/v1/Pod": true, "/v1/Secret": true }, []],
    ["a key missing from the answer is listable", "answer", { "/v1/Secret": false }, ["/v1/Secret"]],
    ["keys not asked for are ignored", "answer", { "/v1/Node": false }, []],
    ["a failure marks nothing", "fail", "connection refused", []],
    ["an answer of another shape marks nothing", "answer", null, []],
  ];
  it.each(cases)("%s", async (_, how, answer, expected) => {
    const b = scriptedBridge();
    const pending = unlistableKinds((q) => b.commands.access.listable(q), { context: "c1", gvks, namespace: "team-a" });
    const [call] = b.calls("listable");
    expect(call.args).toEqual({ query: { context: "c1", gvks, namespace: "team-a" } });
    if (how === "fail") b.fail(call, answer as string);
    else b.answer(call, answer);
    await settle();
    expect([...(await pending)].sort()).toEqual(expected);
  });
});
