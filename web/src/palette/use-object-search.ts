// The palette's object search: 120 ms after the last change of the query,
// "search_objects" in the view context; only the latest search counts.
import { createContext, useContext, useEffect, useState } from "react";
import { commands } from "../ipc";
import { readHits, SEARCH_MIN_CHARS, type ObjectHit } from "./entries";

export const SEARCH_DELAY_MS = 120;
export const SEARCH_LIMIT = 20;

export type SearchObjects = (context: string, query: string, limit: number) => Promise<unknown>;

// Where the search goes: the page's command, unless a surrounding provider
// hands the palette another (the component harness does).
const SearchContext = createContext<SearchObjects>((context, query, limit) =>
  commands.search.search(context, query, limit),
);
export const PaletteSearchProvider = SearchContext.Provider;

const NO_HITS: readonly ObjectHit[] = Object.freeze([]);

// Every change of `open`, `context` or `query` cancels the waiting search and
// voids an answer still outstanding. Closed, without a view context or with
// a trimmed query under two characters the hits are cleared at once;
// otherwise the search runs after the delay, and a failure clears them.
export function useObjectSearch(open: boolean, context: string | null, query: string): readonly ObjectHit[] {
  const search = useContext(SearchContext);
  const [hits, setHits] = useState<readonly ObjectHit[]>(NO_HITS);
  useEffect(() => {
    const trimmed = query.trim();
    if (!open || context === null || trimmed.length < SEARCH_MIN_CHARS) {
      setHits(NO_HITS);
      return;
    }
    let current = true;
    const timer = setTimeout(() => {
      search(context, trimmed, SEARCH_LIMIT).then(
        (answer) => {
          if (current) setHits(readHits(answer));
        },
        () => {
          if (current) setHits(NO_HITS);
        },
      );
    }, SEARCH_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [search, open, context, query]);
  return hits;
}
