import { describe, expect, it } from "vitest";
import {
  BADGES,
  canReconnect,
  decodeOutput,
  encodeInput,
  reconnectLabel,
  restoredText,
  statusAfterAnswer,
  statusText,
  type ShellStatus,
} from "./logic";

describe("shell tab rules", () => {
  it.each([
    ["a plain key", "l", "bA=="],
    ["Enter", "\r", "DQ=="],
    ["Ctrl-C", "\x03", "Aw=="],
    ["an umlaut as two UTF-8 bytes", "ä", "w6Q="],
    ["an emoji as four", "🚀", "8J+agA=="],
    ["an arrow key's sequence", "\x1b[A", "G1tB"],
  ])("keystrokes go out as UTF-8 in base64: %s", (_, data, b64) => {
    expect(encodeInput(data)).toBe(b64);
  });

  it("output bytes are handed to the terminal unchanged, split UTF-8 included", () => {
    expect(Array.from(decodeOutput("4pw="))).toEqual([0xe2, 0x9c]);
    expect(Array.from(decodeOutput(""))).toEqual([]);
    expect(Array.from(decodeOutput("AP8bWw=="))).toEqual([0, 255, 27, 91]);
  });

  it.each<[string, ShellStatus, string]>([
    ["ended", { state: "ended" }, "\r\n\x1b[90m— Sitzung beendet —\x1b[0m"],
    ["failed", { state: "failed", message: "Pod oder Container nicht gefunden" }, "\r\n\x1b[31mPod oder Container nicht gefunden\x1b[0m"],
    ["running", { state: "running" }, ""],
    ["connecting", { state: "connecting" }, ""],
  ])("a status message writes: %s", (_, status, text) => {
    expect(statusText(status)).toBe(text);
  });

  it("a restored tab writes the two grey lines", () => {
    expect(restoredText()).toBe(
      "\x1b[90mSitzung nicht wiederhergestellt — die Shell endete mit der Anwendung.\x1b[0m\r\n" +
        "\x1b[90mOben rechts auf „Verbinden“ für eine neue Sitzung.\x1b[0m",
    );
  });

  it.each<[string, ShellStatus, boolean, ShellStatus]>([
    ["no message yet: the answer's status", { state: "connecting" }, false, { state: "connecting" }],
    ["a running message beat the answer: it stays", { state: "running" }, true, { state: "running" }],
    ["an end beat the answer: it stays", { state: "ended" }, true, { state: "ended" }],
  ])("the start answer's status: %s", (_, current, heard, want) => {
    expect(statusAfterAnswer({ state: "connecting" }, current, heard)).toEqual(want);
  });

  it("badges, reconnect button and its label", () => {
    expect(Object.fromEntries(Object.entries(BADGES).map(([s, b]) => [s, `${b.label}/${b.tone}`]))).toEqual({
      connecting: "verbindet/muted",
      running: "verbunden/ok",
      ended: "beendet/muted",
      failed: "Fehler/error",
    });
    expect(["connecting", "running", "ended", "failed"].filter((s) => canReconnect(s as never))).toEqual(["ended", "failed"]);
    expect(reconnectLabel(true)).toBe("Neu verbinden");
    expect(reconnectLabel(false)).toBe("Verbinden");
  });
});
