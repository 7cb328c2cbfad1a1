import { describe, expect, it } from "vitest";
import { translate } from "../i18n";
import type { TunnelStatus } from "../app/types";
import {
  applySshEntry,
  foundLines,
  hostSuggestions,
  jumpChainLine,
  newTunnel,
  portOf,
  tunnelStateText,
  type SshConfigEntry,
  type TunnelValue,
} from "./logic";

const entry = (extra: Partial<SshConfigEntry> = {}): SshConfigEntry => ({
  hostName: null,
  user: null,
  port: null,
  identityFile: null,
  identityFileCount: 0,
  identitiesOnly: false,
  proxyJump: [],
  jumps: [],
  serverAliveInterval: null,
  ...extra,
});
const tunnel = (extra: Partial<TunnelValue> = {}): TunnelValue => ({ ...newTunnel(), ...extra });

describe("tunnelStateText", () => {
  it.each<[TunnelStatus, string, string]>([
    [{ state: "up", proxy_url: "socks5://127.0.0.1:4000" }, "verbunden", "connected"],
    [{ state: "connecting" }, "verbindet", "connecting"],
    [{ state: "reconnecting", attempt: 2, message: "refused" }, "Neuaufbau, Versuch 2", "reconnecting, attempt 2"],
    [
      { state: "awaitingHostKey", host: "b", fingerprint: "SHA256:abc" },
      "wartet auf Bestätigung des Hostkeys",
      "waiting for the host key to be confirmed",
    ],
    // The message is shown as it was made, in its own language.
    [{ state: "failed", message: "Authentifizierung fehlgeschlagen" }, "Authentifizierung fehlgeschlagen", "Authentifizierung fehlgeschlagen"],
  ])("%j reads %j / %j", (status, de, en) => {
    expect(tunnelStateText(status, (k, p) => translate("de", k, p))).toBe(de);
    expect(tunnelStateText(status, (k, p) => translate("en", k, p))).toBe(en);
  });
});

describe("hostSuggestions", () => {
  const aliases = ["bastion-eu", "bastion-us", "Bastion-Old", "db", "jump"];
  it.each([
    ["", aliases],
    ["  ", aliases],
    ["bast", ["bastion-eu", "bastion-us", "Bastion-Old"]],
    [" BAST ", ["bastion-eu", "bastion-us", "Bastion-Old"]],
    ["-us", ["bastion-us"]],
    // The alias the field names already is left out; the others stay.
    ["bastion-eu", []],
    [" bastion-eu ", []],
    ["bastion", ["bastion-eu", "bastion-us", "Bastion-Old"]],
    ["db", []],
    ["zzz", []],
  ])("%j suggests %j", (text, want) => expect(hostSuggestions(aliases, text)).toEqual(want));
});

describe("foundLines", () => {
  const t = (lines: ReturnType<typeof foundLines>) =>
    lines.map((l) => translate("de", l.key, l.params) + (l.more ? " " + translate("de", l.more.key, l.more.params) : ""));
  it.each([
    ["nothing known", entry(), []],
    [
      "every value, two key files",
      entry({
        hostName: "10.0.0.5",
        user: "ops",
        port: 2222,
        serverAliveInterval: 30,
        identityFile: "/home/u/.ssh/id_a",
        identityFileCount: 2,
        jumps: [
          { alias: "j1", host: "jump1.example", port: 22, user: "a" },
          { alias: "j2", host: "jump2.example", port: 2200, user: "b" },
        ],
      }),
      [
        "Adresse: 10.0.0.5",
        "Benutzer: ops",
        "Port: 2222",
        "Keepalive: alle 30 s",
        "Schlüssel: /home/u/.ssh/id_a (und 1 weitere — übernommen wird der erste)",
        "Sprung über: jump1.example → jump2.example",
      ],
    ],
    ["one key file: no remark", entry({ identityFile: "/k", identityFileCount: 1 }), ["Schlüssel: /k"]],
    ["three key files", entry({ identityFile: "/k", identityFileCount: 3 }), ["Schlüssel: /k (und 2 weitere — übernommen wird der erste)"]],
    ["port 0 and keepalive 0 are values", entry({ port: 0, serverAliveInterval: 0 }), ["Port: 0", "Keepalive: alle 0 s"]],
  ])("%s", (_, e, want) => expect(t(foundLines(e))).toEqual(want));
});

describe("applySshEntry", () => {
  const hop = { host: "old-jump", port: 22, user: "x", identityFile: "/old" };
  const current = tunnel({ host: "alias", port: 22, user: "me", identityFile: "/mine", keepaliveSeconds: 15, jumps: [hop] });
  it.each([
    [
      "the entry's values replace the current ones, its jumps without key files",
      entry({
        hostName: "10.0.0.5",
        user: "ops",
        port: 2222,
        identityFile: "/cfg",
        identityFileCount: 1,
        serverAliveInterval: 30,
        jumps: [{ alias: "j", host: "jump.example", port: 2200, user: "a" }],
      }),
      tunnel({
        host: "10.0.0.5",
        port: 2222,
        user: "ops",
        identityFile: "/cfg",
        keepaliveSeconds: 30,
        jumps: [{ host: "jump.example", port: 2200, user: "a", identityFile: null }],
      }),
    ],
    [
      "an entry without values keeps the current ones and clears the hops",
      entry(),
      tunnel({ host: "alias", port: 22, user: "me", identityFile: "/mine", keepaliveSeconds: 15, jumps: [] }),
    ],
  ])("%s", (_, e, want) => expect(applySshEntry(current, e)).toEqual(want));

  it("without keepalive on either side it stays null", () =>
    expect(applySshEntry(tunnel(), entry({ user: "u" })).keepaliveSeconds).toBeNull());
});

describe("portOf", () => {
  it.each([
    ["", 22],
    ["  ", 22],
    ["0", 22],
    ["22", 22],
    ["2222", 2222],
    [" 2200 ", 2200],
    ["abc", 22],
  ])("%j is port %j", (text, port) => expect(portOf(text)).toBe(port));
});

describe("jumpChainLine", () => {
  it.each([
    ["no hops", tunnel({ host: "bastion" }), "bastion"],
    [
      "one hop",
      tunnel({ host: "bastion", jumps: [{ host: "jump", port: 22, user: "ops", identityFile: null }] }),
      "ops@jump:22 → bastion",
    ],
    [
      "two hops in order",
      tunnel({
        host: "10.0.0.5",
        jumps: [
          { host: "j1", port: 2200, user: "a", identityFile: null },
          { host: "j2", port: 22, user: "b", identityFile: null },
        ],
      }),
      "a@j1:2200 → b@j2:22 → 10.0.0.5",
    ],
  ])("%s", (_, t, want) => expect(jumpChainLine(t)).toBe(want));
});
