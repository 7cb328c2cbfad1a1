// How well a palette entry's search text matches the typed query: 1 for an
// empty query, 0 when the query does not occur; otherwise the first
// occurrence counts, more at a word start and less the further it sits from
// the start of the text. One substring search per call.
export function paletteScore(searchText: string, query: string): number {
  const q = query.toLowerCase().trim();
  if (q === "") return 1;
  const text = searchText.toLowerCase();
  const s = text.indexOf(q);
  if (s < 0) return 0;
  const before = s === 0 ? "" : text[s - 1];
  const wordStart = s === 0 || /\s/.test(before) || before === "-" || before === "." || before === "/";
  return (wordStart ? 1 : 0.5) / (1 + s / 20);
}
