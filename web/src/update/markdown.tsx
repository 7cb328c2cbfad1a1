// Release notes arrive from the release server as Markdown, and this page can
// call every command of the back end. So the notes are never handed to the
// browser as HTML: this small reader turns the part of Markdown the
// changelog uses (headings, paragraphs, bullet and numbered lists, fenced
// code, bold, italic, inline code, links) into a tree, and the renderer below
// builds React elements from it, so every character of the source ends up
// as text. Raw HTML stays visible as the characters it is made of; links
// show their text and lead nowhere; images show their description and load
// nothing.
import type { ReactNode } from "react";
import { cn } from "../lib/utils";

export type Inline =
  | { kind: "text"; text: string }
  | { kind: "strong"; children: Inline[] }
  | { kind: "em"; children: Inline[] }
  | { kind: "code"; text: string }
  | { kind: "link"; href: string; children: Inline[] };

export interface ListItem {
  children: Inline[];
  // A list nested under the item, by indentation.
  sublist: ListBlock | null;
}
export interface ListBlock {
  kind: "list";
  ordered: boolean;
  items: ListItem[];
}
export type Block =
  | { kind: "heading"; level: 1 | 2 | 3 | 4 | 5 | 6; children: Inline[] }
  | { kind: "paragraph"; children: Inline[] }
  | { kind: "code"; text: string }
  | { kind: "rule" }
  | ListBlock;

// ---- inline -------------------------------------------------------------------

const PUNCTUATION = /[!-/:-@[-`{-~]/;
const isWordChar = (c: string | undefined) => c !== undefined && /[\p{L}\p{N}]/u.test(c);

// Appends text, merging it with a text node before it.
function pushText(out: Inline[], text: string) {
  if (!text) return;
  const last = out[out.length - 1];
  if (last?.kind === "text") last.text += text;
  else out.push({ kind: "text", text });
}

// Notes come from a server: hostile text must not make the page hang. Every
// scan for a closing delimiter draws on one budget per paragraph, and emphasis
// nests only so deep; once either runs out, the rest is plain text.
const SCAN_BUDGET = 200_000;
const MAX_NESTING = 12;
interface Budget {
  steps: number;
}
// Takes `n` steps from the budget; false (and nothing taken) when it has not that many.
function spend(budget: Budget, n: number): boolean {
  if (budget.steps < n) {
    budget.steps = 0;
    return false;
  }
  budget.steps -= n;
  return true;
}

// The length of the run of `ch` that starts at `i`.
function runLength(s: string, i: number, ch: string): number {
  let n = 0;
  while (s[i + n] === ch) n++;
  return n;
}

// The end of the code span whose opening run of `run` backticks starts at
// `i`: the index of the closing run, or -1 when there is none (or the budget
// cannot pay for the search).
function codeSpanEnd(s: string, i: number, run: number, budget: Budget): number {
  const end = s.indexOf("`".repeat(run), i + run);
  return spend(budget, (end < 0 ? s.length : end) - i) ? end : -1;
}

// The index of the closing delimiter `delim` ("*", "**", "_" or "__") at or
// after `from`, skipping escaped characters, code spans and emphasis nested
// inside; -1 when there is none. A closer follows a non-blank; for "_" it must
// not stand inside a word (snake_case names stay as they are).
function findClosing(s: string, delim: string, from: number, budget: Budget, depth: number): number {
  const ch = delim[0];
  for (let i = from; i < s.length; i++) {
    if (!spend(budget, 1)) return -1;
    const c = s[i];
    if (c === "\\") {
      i++;
      continue;
    }
    if (c === "`") {
      const run = runLength(s, i, "`");
      const end = codeSpanEnd(s, i, run, budget);
      i = (end >= 0 ? end : i) + run - 1;
      continue;
    }
    if (c !== ch) continue;
    const run = runLength(s, i, ch);
    const canClose = i > from && !/\s/.test(s[i - 1]) && !(ch === "_" && isWordChar(s[i + run]));
    if (canClose && run >= delim.length) return i;
    const next = s[i + run];
    const canOpen = next !== undefined && !/\s/.test(next) && !(ch === "_" && isWordChar(s[i - 1]));
    if (canOpen && depth < MAX_NESTING) {
      const inner = run >= 2 ? ch + ch : ch;
      const end = findClosing(s, inner, i + inner.length, budget, depth + 1);
      if (end >= 0) {
        i = end + inner.length - 1;
        continue;
      }
    }
    i += run - 1;
  }
  return -1;
}

// The closing "]" of a link text that opens at `open` ("[" at open), allowing
// nested brackets; -1 when there is none.
function findBracket(s: string, open: number, budget: Budget): number {
  let depth = 0;
  for (let i = open; i < s.length; i++) {
    if (!spend(budget, 1)) return -1;
    if (s[i] === "\\") {
      i++;
      continue;
    }
    if (s[i] === "[") depth++;
    else if (s[i] === "]" && --depth === 0) return i;
  }
  return -1;
}

// The ")" that closes the "(" at `open`, allowing balanced pairs inside; -1
// when there is none.
function findParen(s: string, open: number, budget: Budget): number {
  let depth = 0;
  for (let i = open; i < s.length; i++) {
    if (!spend(budget, 1)) return -1;
    if (s[i] === "(") depth++;
    else if (s[i] === ")" && --depth === 0) return i;
  }
  return -1;
}

export function parseInline(s: string): Inline[] {
  return inline(s, { steps: SCAN_BUDGET }, 0);
}

function inline(s: string, budget: Budget, depth: number): Inline[] {
  const out: Inline[] = [];
  let i = 0;
  let plain = "";
  const flush = () => {
    pushText(out, plain);
    plain = "";
  };
  while (i < s.length) {
    const c = s[i];
    if (c === "\\" && i + 1 < s.length && PUNCTUATION.test(s[i + 1])) {
      plain += s[i + 1];
      i += 2;
      continue;
    }
    if (c === "`") {
      const run = runLength(s, i, "`");
      const end = codeSpanEnd(s, i, run, budget);
      if (end < 0) {
        plain += "`".repeat(run);
        i += run;
        continue;
      }
      flush();
      let text = s.slice(i + run, end);
      if (text.length > 1 && text.startsWith(" ") && text.endsWith(" ") && text.trim()) text = text.slice(1, -1);
      out.push({ kind: "code", text });
      i = end + run;
      continue;
    }
    if (c === "*" || c === "_") {
      const delim = s[i + 1] === c ? c + c : c;
      const next = s[i + delim.length];
      // An opener is followed by a non-blank; "_" must not stand inside a word.
      const opens = next !== undefined && !/\s/.test(next) && !(c === "_" && isWordChar(s[i - 1]));
      const close = opens && depth < MAX_NESTING ? findClosing(s, delim, i + delim.length, budget, depth + 1) : -1;
      if (close < 0) {
        plain += delim;
        i += delim.length;
        continue;
      }
      flush();
      const children = inline(s.slice(i + delim.length, close), budget, depth + 1);
      out.push(delim.length === 2 ? { kind: "strong", children } : { kind: "em", children });
      i = close + delim.length;
      continue;
    }
    if (c === "[" || (c === "!" && s[i + 1] === "[")) {
      const image = c === "!";
      const open = image ? i + 1 : i;
      const close = depth < MAX_NESTING ? findBracket(s, open, budget) : -1;
      const target = close >= 0 && s[close + 1] === "(" ? findParen(s, close + 1, budget) : -1;
      if (target < 0) {
        plain += c;
        i += 1;
        continue;
      }
      flush();
      const label = s.slice(open + 1, close);
      const href = s.slice(close + 2, target).trim();
      // An image shows its description only: the page loads nothing.
      if (image) pushText(out, label);
      else out.push({ kind: "link", href, children: inline(label, budget, depth + 1) });
      i = target + 1;
      continue;
    }
    plain += c;
    i += 1;
  }
  flush();
  return out;
}

// ---- blocks -------------------------------------------------------------------

const HEADING = /^ {0,3}(#{1,6})(?:[ \t]+(.*))?$/;
const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const RULE = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const ITEM = /^([ \t]*)([-*+]|\d{1,9}[.)])[ \t]+(.*)$/;

const indentOf = (ws: string) => ws.replace(/\t/g, "    ").length;

// A heading's text without its closing hashes ("## Title ##"), which count
// only after a blank or as the whole text.
function headingText(rest: string): string {
  let t = rest.trimEnd();
  let end = t.length;
  while (end > 0 && t[end - 1] === "#") end--;
  if (end === 0) return "";
  if (end < t.length && (t[end - 1] === " " || t[end - 1] === "\t")) t = t.slice(0, end);
  return t.trim();
}

// Lists nest only so deep; deeper items join the innermost list.
const MAX_LIST_DEPTH = 8;

interface ItemLine {
  indent: number;
  ordered: boolean;
  text: string;
}

// Builds nested lists from item lines: an item indented deeper than the
// items of its list opens a list under the item before it.
function buildList(lines: ItemLine[], start: number, depth = 0): { list: ListBlock; next: number } {
  const base = lines[start].indent;
  const list: ListBlock = { kind: "list", ordered: lines[start].ordered, items: [] };
  let i = start;
  while (i < lines.length && lines[i].indent >= base) {
    const line = lines[i];
    const last = list.items[list.items.length - 1];
    if (line.indent > base && last && depth < MAX_LIST_DEPTH) {
      const nested = buildList(lines, i, depth + 1);
      if (last.sublist) last.sublist.items.push(...nested.list.items);
      else last.sublist = nested.list;
      i = nested.next;
      continue;
    }
    list.items.push({ children: parseInline(line.text), sublist: null });
    i++;
  }
  return { list, next: i };
}

export function parseMarkdown(source: string): Block[] {
  const lines = source.split("\n").map((l) => (l.endsWith("\r") ? l.slice(0, -1) : l));
  const blocks: Block[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (!line.trim()) {
      i++;
      continue;
    }
    const fence = line.match(FENCE);
    if (fence) {
      const marker = fence[1];
      const body: string[] = [];
      i++;
      while (i < lines.length && !(lines[i].trimStart().startsWith(marker) && !lines[i].trim().slice(marker.length).trim())) {
        body.push(lines[i]);
        i++;
      }
      i++; // the closing fence (or the end)
      blocks.push({ kind: "code", text: body.join("\n") });
      continue;
    }
    const heading = line.match(HEADING);
    if (heading) {
      const level = heading[1].length as 1 | 2 | 3 | 4 | 5 | 6;
      blocks.push({ kind: "heading", level, children: parseInline(headingText(heading[2] ?? "")) });
      i++;
      continue;
    }
    if (RULE.test(line)) {
      blocks.push({ kind: "rule" });
      i++;
      continue;
    }
    if (ITEM.test(line)) {
      // Item lines and their continuation lines, up to a blank line that is
      // not followed by another item, or another kind of block.
      const items: ItemLine[] = [];
      while (i < lines.length) {
        const l = lines[i];
        if (!l.trim()) {
          if (i + 1 < lines.length && ITEM.test(lines[i + 1])) {
            i++;
            continue;
          }
          break;
        }
        const m = l.match(ITEM);
        if (m) items.push({ indent: indentOf(m[1]), ordered: /\d/.test(m[2]), text: m[3].trim() });
        else if (HEADING.test(l) || FENCE.test(l) || RULE.test(l)) break;
        else items[items.length - 1].text += " " + l.trim();
        i++;
      }
      let at = 0;
      while (at < items.length) {
        const { list, next } = buildList(items, at);
        blocks.push(list);
        at = next;
      }
      continue;
    }
    const para: string[] = [];
    while (
      i < lines.length &&
      lines[i].trim() &&
      !HEADING.test(lines[i]) &&
      !FENCE.test(lines[i]) &&
      !ITEM.test(lines[i]) &&
      !RULE.test(lines[i])
    ) {
      para.push(lines[i].trim());
      i++;
    }
    blocks.push({ kind: "paragraph", children: parseInline(para.join(" ")) });
  }
  return blocks;
}

// ---- rendering ----------------------------------------------------------------

function renderInline(nodes: Inline[]): ReactNode[] {
  return nodes.map((n, i) => {
    switch (n.kind) {
      case "text":
        return n.text;
      case "strong":
        return <strong key={i}>{renderInline(n.children)}</strong>;
      case "em":
        return <em key={i}>{renderInline(n.children)}</em>;
      case "code":
        return (
          <code key={i} className="rounded-sm bg-muted px-1 py-px font-mono text-[0.9em]">
            {n.text}
          </code>
        );
      case "link":
        // The address as a tooltip, nothing to click: the notes must not
        // navigate the web view.
        return (
          <span key={i} data-slot="md-link" title={n.href} className="underline decoration-dotted underline-offset-2">
            {renderInline(n.children)}
          </span>
        );
    }
  });
}

const HEADING_CLASS: Record<number, string> = {
  1: "mt-4 text-lg font-semibold",
  2: "mt-4 text-base font-semibold",
  3: "mt-4 text-sm font-semibold",
  4: "mt-3 text-sm font-medium",
  5: "mt-3 text-sm font-medium text-muted-foreground",
  6: "mt-3 text-xs font-medium text-muted-foreground",
};

function renderList(list: ListBlock, key: number): ReactNode {
  const Tag = list.ordered ? "ol" : "ul";
  return (
    <Tag key={key} className={cn("my-2 space-y-1 pl-5", list.ordered ? "list-decimal" : "list-disc")}>
      {list.items.map((item, i) => (
        <li key={i}>
          {renderInline(item.children)}
          {item.sublist && renderList(item.sublist, 0)}
        </li>
      ))}
    </Tag>
  );
}

function renderBlock(b: Block, key: number): ReactNode {
  switch (b.kind) {
    case "heading": {
      const Tag = `h${b.level}` as const;
      return (
        <Tag key={key} className={cn("first:mt-0", HEADING_CLASS[b.level])}>
          {renderInline(b.children)}
        </Tag>
      );
    }
    case "paragraph":
      return (
        <p key={key} className="my-2">
          {renderInline(b.children)}
        </p>
      );
    case "code":
      return (
        <pre key={key} className="my-2 overflow-x-auto rounded-md bg-muted p-2 font-mono text-xs">
          {b.text}
        </pre>
      );
    case "rule":
      return <hr key={key} className="my-3 border-border" />;
    case "list":
      return renderList(b, key);
  }
}

export function Markdown({ source, className }: { source: string; className?: string }) {
  return (
    <div data-slot="markdown" className={cn("text-sm leading-relaxed", className)}>
      {parseMarkdown(source).map(renderBlock)}
    </div>
  );
}
