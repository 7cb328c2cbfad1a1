// Which kinds the user may not list, from one "listable" question. Free of
// React.
import type { Gvk } from "../live/types";
import { kindKey } from "./catalog";

export interface ListableQuery {
  context: string;
  gvks: Gvk[];
  namespace: string | null;
}

// The keys the answer marks false. A failure, like an answer of another
// shape, marks nothing: every kind then behaves as listable.
export async function unlistableKinds(
  listable: (query: ListableQuery) => Promise<unknown>,
  query: ListableQuery,
): Promise<Set<string>> {
  let answer: unknown;
  try {
    answer = await listable(query);
  } catch {
    return new Set();
  }
  const out = new Set<string>();
  if (typeof answer !== "object" || answer === null) return out;
  const known = new Set(query.gvks.map(kindKey));
  for (const [key, allowed] of Object.entries(answer)) if (allowed === false && known.has(key)) out.add(key);
  return out;
}
