// A read-only YAML text: line numbers and folding, no active line and no
// completion, in the shared YAML theme.
import { useEffect, useRef } from "react";
import { EditorState } from "@codemirror/state";
import { EditorView, lineNumbers } from "@codemirror/view";
import { foldGutter, codeFolding } from "@codemirror/language";
import { yaml } from "@codemirror/lang-yaml";
import { yamlTheme } from "./yaml-theme";

export function YamlView({ text }: { text: string }) {
  const box = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);

  useEffect(() => {
    const v = new EditorView({
      parent: box.current!,
      state: EditorState.create({
        doc: "",
        extensions: [
          lineNumbers(),
          codeFolding(),
          foldGutter(),
          yaml(),
          yamlTheme,
          EditorState.readOnly.of(true),
          EditorView.editable.of(false),
          EditorView.theme({ "&": { height: "100%" }, ".cm-scroller": { overflow: "auto" } }),
        ],
      }),
    });
    view.current = v;
    return () => {
      v.destroy();
      view.current = null;
    };
  }, []);

  useEffect(() => {
    const v = view.current;
    if (!v || v.state.doc.toString() === text) return;
    v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: text } });
  }, [text]);

  return <div ref={box} data-slot="detail-yaml" className="h-full min-h-0 overflow-hidden" />;
}
