// An editable YAML text: line numbers, folding, the active line, the shared
// YAML theme, undo and redo of the user's own edits, the usual editing keys
// (Enter keeps the indentation) and whatever completion the caller brings. The caller owns the
// text: a new `value` replaces the editor's content, every edit is reported.
import { useEffect, useRef } from "react";
import { Compartment, EditorState, Transaction, type Extension } from "@codemirror/state";
import { EditorView, highlightActiveLine, highlightActiveLineGutter, keymap, lineNumbers } from "@codemirror/view";
import { defaultKeymap, history, historyKeymap } from "@codemirror/commands";
import { codeFolding, foldGutter } from "@codemirror/language";
import { yaml } from "@codemirror/lang-yaml";
import { yamlTheme } from "../detail/yaml-theme";

export interface YamlEditorProps {
  value: string;
  onChange(text: string): void;
  readOnly?: boolean;
  completion?: Extension;
  title?: string;
}

export function YamlEditor({ value, onChange, readOnly = false, completion = [], title }: YamlEditorProps) {
  const box = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const changed = useRef(onChange);
  changed.current = onChange;
  const access = useRef(new Compartment());
  const complete = useRef(new Compartment());
  // The text last reported: the caller handing it back needs no comparison
  // with the whole document.
  const reported = useRef(value);

  useEffect(() => {
    const v = new EditorView({
      parent: box.current!,
      state: EditorState.create({
        doc: value,
        extensions: [
          lineNumbers(),
          codeFolding(),
          foldGutter(),
          highlightActiveLine(),
          highlightActiveLineGutter(),
          history(),
          keymap.of([...defaultKeymap, ...historyKeymap]),
          yaml(),
          yamlTheme,
          complete.current.of(completion),
          access.current.of(readOnlyExtension(readOnly)),
          EditorView.updateListener.of((u) => {
            if (!u.docChanged) return;
            reported.current = u.state.doc.toString();
            changed.current(reported.current);
          }),
          EditorView.theme({ "&": { height: "100%" }, ".cm-scroller": { overflow: "auto" } }),
        ],
      }),
    });
    view.current = v;
    return () => {
      v.destroy();
      view.current = null;
    };
    // Made once; the effects below follow the inputs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const v = view.current;
    if (!v || value === reported.current) return;
    reported.current = value;
    if (v.state.doc.toString() === value) return;
    // A text handed in (a load, a reset, a draft) is no edit of the user's:
    // undo must not bring back the text it replaced.
    v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: value }, annotations: Transaction.addToHistory.of(false) });
  }, [value]);

  useEffect(() => {
    view.current?.dispatch({ effects: access.current.reconfigure(readOnlyExtension(readOnly)) });
  }, [readOnly]);

  useEffect(() => {
    view.current?.dispatch({ effects: complete.current.reconfigure(completion) });
  }, [completion]);

  return (
    <div
      ref={box}
      data-slot="yaml-editor"
      data-readonly={readOnly ? "true" : "false"}
      title={title}
      className="h-full min-h-0 overflow-hidden"
    />
  );
}

const readOnlyExtension = (readOnly: boolean): Extension =>
  readOnly ? [EditorState.readOnly.of(true), EditorView.editable.of(false)] : [];
