// Locale-aware text comparison made cheap for the texts tables sort most:
// object names, namespaces and short column texts (lower-case letters,
// digits, "-", "." and "/") and creation times ("2026-01-02T03:04:05Z").
// For texts made only of such a character set, the page's collator orders
// them exactly as it orders their characters one by one, provided the set
// holds no contractions, no ignorable characters and no two characters the
// collator ranks equal. That is checked against the collator itself, once,
// on every text of up to two characters of the set. Such texts are then
// packed, six bits a character, into numbers that compare as the collator
// would; every other text goes through the collator. Free of React.

const collator = new Intl.Collator();

// The page's locale-aware text comparison (the order of
// String.prototype.localeCompare without arguments).
export const compareText: (a: string, b: string) => number = collator.compare;

// Object names and most column texts.
const NAME_CHARS = "-./0123456789abcdefghijklmnopqrstuvwxyz";
// Creation times.
const STAMP_CHARS = "-.:0123456789TZ";

// The characters of a set in the collator's order, or null when the
// collator does not order texts of the set character by character.
function checkSet(chars: string): string[] | null {
  const single = [...chars].sort(compareText);
  for (let i = 1; i < single.length; i++) if (compareText(single[i - 1], single[i]) >= 0) return null;
  const rank = new Map(single.map((c, i) => [c, String.fromCharCode(0x100 + i)]));
  const keyOf = (s: string) => [...s].map((c) => rank.get(c)).join("");
  const all: string[] = [""];
  for (const a of chars) {
    all.push(a);
    for (const b of chars) all.push(a + b);
  }
  const byCollator = all.slice().sort(compareText);
  const keyed = all.map((s) => [keyOf(s), s] as const).sort((x, y) => (x[0] < y[0] ? -1 : x[0] > y[0] ? 1 : 0));
  for (let i = 0; i < all.length; i++) {
    if (byCollator[i] !== keyed[i][1]) return null;
    if (i > 0 && compareText(byCollator[i - 1], byCollator[i]) >= 0) return null;
  }
  return single;
}

// Key codes of characters (0: not a key character), one table per kind of
// text: names in code-unit order, which the collator was found to follow,
// with the separator of two-part keys (\u0001) below them; creation times
// by the collator's rank of each character.
export type KeyCodes = Uint8Array;

let checked: { names: KeyCodes | null; stamps: KeyCodes | null } | null = null;

function tables() {
  if (!checked) {
    const names = checkSet(NAME_CHARS);
    const stamps = checkSet(STAMP_CHARS);
    let nameCodes: KeyCodes | null = null;
    if (names !== null && names.join("") === NAME_CHARS) {
      nameCodes = new Uint8Array(128);
      // Code 1 is the separator of two-part keys, never a character of a text.
      for (let i = 0; i < NAME_CHARS.length; i++) nameCodes[NAME_CHARS.charCodeAt(i)] = i + 2;
    }
    let stampCodes: KeyCodes | null = null;
    if (stamps !== null) {
      stampCodes = new Uint8Array(128);
      stamps.forEach((c, i) => (stampCodes![c.charCodeAt(0)] = i + 1));
    }
    checked = { names: nameCodes, stamps: stampCodes };
  }
  return checked;
}

// The code table names are keyed with, or null when the collator cannot be
// followed that way.
export function nameCodes(): KeyCodes | null {
  return tables().names;
}

export function stampCodes(): KeyCodes | null {
  return tables().stamps;
}

// The four packed pieces of a key text (`a`, or `a`, the separator and `b`),
// written to `out`; false when a character is not one of `codes`.
export function packText(a: string, b: string | null, codes: KeyCodes, out: Float64Array): boolean {
  const na = a.length;
  const n = b === null ? na : na + 1 + b.length;
  let p = 0;
  for (let i = 0; i < n; i++) {
    let code = 1;
    if (i !== na) {
      const unit = i < na ? a.charCodeAt(i) : b!.charCodeAt(i - na - 1);
      code = unit < 128 ? codes[unit] : 0;
    }
    if (code === 0) return false;
    if (i < 32) {
      p = p * 64 + code;
      if ((i & 7) === 7) {
        out[i >> 3] = p;
        p = 0;
      }
    }
  }
  // The rest of the last piece and the pieces past the end are padding.
  for (let i = n; i < 32; i++) {
    p = p * 64;
    if ((i & 7) === 7) {
      out[i >> 3] = p;
      p = 0;
    }
  }
  return true;
}
