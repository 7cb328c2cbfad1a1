// The dark look of every YAML view and editor: colours from the theme's own
// variables, so the editors follow the page's palette.
import { EditorView } from "@codemirror/view";
import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
import { tags } from "@lezer/highlight";
import type { Extension } from "@codemirror/state";

const MONO = "ui-monospace, SFMono-Regular, Menlo, monospace";

export const yamlEditorTheme = EditorView.theme(
  {
    "&": {
      backgroundColor: "var(--color-surface-0)",
      color: "var(--color-fg)",
      fontSize: "12px",
    },
    ".cm-content": { fontFamily: MONO, caretColor: "var(--color-primary)" },
    ".cm-gutters": {
      backgroundColor: "var(--color-surface-0)",
      color: "var(--color-fg-muted)",
      border: "none",
    },
    ".cm-activeLine": { backgroundColor: "color-mix(in oklab, var(--color-surface-2) 45%, transparent)" },
    ".cm-activeLineGutter": { backgroundColor: "transparent", color: "var(--color-fg)" },
    "&.cm-focused": { outline: "none" },
    "&.cm-focused .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection": {
      backgroundColor: "color-mix(in oklab, var(--color-primary) 30%, transparent)",
    },
    ".cm-cursor, .cm-dropCursor": { borderLeftColor: "var(--color-primary)" },
  },
  { dark: true },
);

export const yamlHighlightStyle = HighlightStyle.define([
  { tag: [tags.propertyName, tags.definition(tags.propertyName)], color: "var(--color-primary)" },
  { tag: [tags.string, tags.special(tags.string)], color: "var(--color-status-ok)" },
  { tag: [tags.number, tags.bool, tags.null, tags.atom, tags.keyword], color: "var(--color-status-warn)" },
  { tag: [tags.comment, tags.lineComment, tags.blockComment], color: "var(--color-fg-muted)", fontStyle: "italic" },
  { tag: [tags.punctuation, tags.separator], color: "var(--color-fg-muted)" },
  { tag: tags.invalid, color: "var(--color-status-error)" },
]);

// The theme with its highlighting, as one extension.
export const yamlTheme: Extension = [yamlEditorTheme, syntaxHighlighting(yamlHighlightStyle)];
