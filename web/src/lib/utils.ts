import { clsx, type ClassValue } from "clsx";
import { extendTailwindMerge } from "tailwind-merge";

// The theme's own spacing name (h-row) must count as a size, so that h-row and
// h-7 replace each other like any two heights.
const twMerge = extendTailwindMerge({ extend: { theme: { spacing: ["row"] } } });

/**
 * Joins class lists, dropping empty parts; of two conflicting utilities the
 * later one wins, so a class passed by the caller overrides a component's own.
 */
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}
