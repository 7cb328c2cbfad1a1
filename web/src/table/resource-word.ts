// The word the API uses for a kind's resource ("pods", "ingresses"), as the
// missing-right texts name it. Discovery's answer where the page has one,
// else the name the API machinery derives from the kind.
import { resourceWord as catalogWord } from "../catalog/catalog";
import type { Gvk } from "../live/types";

export function resourceWordOf(gvk: Gvk): string {
  return catalogWord(gvk).toLowerCase();
}
