import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import { Markdown, parseInline, parseMarkdown, type Inline, type ListBlock } from "./markdown";

const text = (t: string): Inline => ({ kind: "text", text: t });

describe("parseInline", () => {
  it.each<[string, Inline[]]>([
    ["plain words", [text("plain words")]],
    ["a **bold** word", [text("a "), { kind: "strong", children: [text("bold")] }, text(" word")]],
    ["__bold__ too", [{ kind: "strong", children: [text("bold")] }, text(" too")]],
    ["an *italic* and _italic_", [text("an "), { kind: "em", children: [text("italic")] }, text(" and "), { kind: "em", children: [text("italic")] }]],
    ["**bold *and italic***", [{ kind: "strong", children: [text("bold "), { kind: "em", children: [text("and italic")] }] }]],
    ["*outer **inner** end*", [{ kind: "em", children: [text("outer "), { kind: "strong", children: [text("inner")] }, text(" end")] }]],
    ["run `kubectl get *` now", [text("run "), { kind: "code", text: "kubectl get *" }, text(" now")]],
    ["``a `tick` b``", [{ kind: "code", text: "a `tick` b" }]],
    ["snake_case_name stays", [text("snake_case_name stays")]],
    ["2 * 3 * 4", [text("2 * 3 * 4")]],
    ["***both***", [{ kind: "strong", children: [{ kind: "em", children: [text("both")] }] }]],
    ["**never closed", [text("**never closed")]],
    ["`never closed", [text("`never closed")]],
    ["\\*escaped\\* stars", [text("*escaped* stars")]],
    ["see [the docs](https://example.org/x) now", [text("see "), { kind: "link", href: "https://example.org/x", children: [text("the docs")] }, text(" now")]],
    ["[**bold** link](javascript:alert(1))", [{ kind: "link", href: "javascript:alert(1)", children: [{ kind: "strong", children: [text("bold")] }, text(" link")] }]],
    ["![a chart](http://example.org/x.png) here", [text("a chart here")]],
    ["[no target] and [x]", [text("[no target] and [x]")]],
    ["<b>raw</b> & <script>", [text("<b>raw</b> & <script>")]],
  ])("%j", (source, expected) => {
    expect(parseInline(source)).toEqual(expected);
  });
});

describe("parseMarkdown", () => {
  it("reads a changelog section: subsections, bullet items and their wrapped lines", () => {
    const source = [
      "### Features",
      "",
      "- Self-update: a **badge** in the status bar.",
      "- Long item",
      "  continued on the next line.",
      "",
      "### Fixed",
      "",
      "- `tray` follows the language.",
    ].join("\r\n");
    expect(parseMarkdown(source)).toEqual([
      { kind: "heading", level: 3, children: [text("Features")] },
      {
        kind: "list",
        ordered: false,
        items: [
          { children: [text("Self-update: a "), { kind: "strong", children: [text("badge")] }, text(" in the status bar.")], sublist: null },
          { children: [text("Long item continued on the next line.")], sublist: null },
        ],
      },
      { kind: "heading", level: 3, children: [text("Fixed")] },
      { kind: "list", ordered: false, items: [{ children: [{ kind: "code", text: "tray" }, text(" follows the language.")], sublist: null }] },
    ]);
  });

  it.each<[string, string, unknown[]]>([
    ["paragraph lines join, a blank line splits", "one\ntwo\n\nthree", [
      { kind: "paragraph", children: [text("one two")] },
      { kind: "paragraph", children: [text("three")] },
    ]],
    ["heading levels and closing hashes", "# One\n###### Six ##", [
      { kind: "heading", level: 1, children: [text("One")] },
      { kind: "heading", level: 6, children: [text("Six")] },
    ]],
    ["seven hashes are a paragraph; no blank after # is a paragraph", "####### seven\n#tag", [
      { kind: "paragraph", children: [text("####### seven #tag")] },
    ]],
    ["a paragraph ends at a heading or a list", "text\n## Head\nmore\n- item", [
      { kind: "paragraph", children: [text("text")] },
      { kind: "heading", level: 2, children: [text("Head")] },
      { kind: "paragraph", children: [text("more")] },
      { kind: "list", ordered: false, items: [{ children: [text("item")], sublist: null }] },
    ]],
    ["nested and numbered lists; a blank line between items keeps the list", "1. first\n   - inner a\n   - inner b\n\n2. second", [
      {
        kind: "list",
        ordered: true,
        items: [
          {
            children: [text("first")],
            sublist: { kind: "list", ordered: false, items: [
              { children: [text("inner a")], sublist: null },
              { children: [text("inner b")], sublist: null },
            ] },
          },
          { children: [text("second")], sublist: null },
        ],
      },
    ]],
    ["fenced code keeps its lines and markup as they are", "```sh\n**not bold**\n<i>x</i>\n```\nafter", [
      { kind: "code", text: "**not bold**\n<i>x</i>" },
      { kind: "paragraph", children: [text("after")] },
    ]],
    ["an unclosed fence runs to the end", "~~~\nrest", [{ kind: "code", text: "rest" }]],
    ["a thematic break", "a\n\n---\n\nb", [
      { kind: "paragraph", children: [text("a")] },
      { kind: "rule" },
      { kind: "paragraph", children: [text("b")] },
    ]],
    ["nothing but blanks", " \n\n\t\n", []],
  ])("%s", (_name, source, expected) => {
    expect(parseMarkdown(source)).toEqual(expected);
  });
});

describe("hostile input", () => {
  // Text of every inline node, in order.
  const flat = (nodes: Inline[]): string =>
    nodes.map((n) => (n.kind === "text" || n.kind === "code" ? n.text : flat(n.children))).join("");

  it.each<[string, string]>([
    ["openers without closers", "*a **b _c __d ".repeat(5000)],
    ["brackets without an end", "[a ".repeat(20000) + "](x"],
    ["backtick runs without a partner", "``a `".repeat(10000)],
    ["emphasis nested far deeper than anyone writes", "*a **".repeat(3000) + "x" + "** a*".repeat(3000)],
  ])("%s: ends, and every character is still there", (_name, source) => {
    const nodes = parseInline(source);
    const text = flat(nodes);
    // Only delimiters may be consumed as markup; every other character stays.
    expect(text.replace(/[*_`[\]()]/g, "")).toBe(source.replace(/[*_`[\]()]/g, ""));
  });

  it("a heading line full of blanks and hashes, and lists nested thousands deep", () => {
    const blocks = parseMarkdown("# " + " #".repeat(50000) + " x\n" + Array.from({ length: 3000 }, (_, i) => " ".repeat(i) + "- " + i).join("\n"));
    expect(blocks[0]).toMatchObject({ kind: "heading", level: 1 });
    let depth = 0;
    let list = blocks[1] as ListBlock;
    let items = 0;
    for (;;) {
      items += list.items.length;
      const inner = list.items.find((it) => it.sublist)?.sublist;
      if (!inner) break;
      list = inner;
      depth++;
    }
    expect(depth).toBeLessThanOrEqual(8);
    expect(items).toBe(3000);
  });
});

describe("Markdown", () => {
  it("renders the structure as elements", () => {
    const html = renderToStaticMarkup(<Markdown source={"## Title\n\n- **a** and `b`\n\nsee [docs](https://example.org)"} />);
    expect(html).toContain("<h2");
    expect(html).toMatch(/<ul[^>]*><li><strong>a<\/strong> and <code[^>]*>b<\/code><\/li><\/ul>/);
    expect(html).toMatch(/<span data-slot="md-link" title="https:\/\/example.org"[^>]*>docs<\/span>/);
  });

  it("turns hostile HTML, links and images into inert text", () => {
    const source = [
      "# Notes <script>window.hacked=1</script>",
      "",
      "<img src=x onerror=\"window.hacked=1\">",
      "",
      "- [click](javascript:window.hacked=1) <a href=\"http://evil\">a</a>",
      "- ![pic](http://evil/x.png)",
      "",
      "<iframe src=\"http://evil\"></iframe>",
    ].join("\n");
    const html = renderToStaticMarkup(<Markdown source={source} />);
    // Only the elements the renderer makes itself, and no attribute but its own.
    const tags = new Set(Array.from(html.matchAll(/<([a-z0-9]+)/g), (m) => m[1]));
    expect([...tags].sort()).toEqual(["div", "h1", "li", "p", "span", "ul"]);
    const attributes = new Set(Array.from(html.matchAll(/<[a-z0-9]+((?:\s+[a-z-]+="[^"]*")*)\s*>/g), (m) => Array.from(m[1].matchAll(/\s([a-z-]+)="/g), (a) => a[1])).flat());
    expect([...attributes].sort()).toEqual(["class", "data-slot", "title"]);
    expect(html).toContain("&lt;script&gt;window.hacked=1&lt;/script&gt;");
    expect(html).toContain("&lt;img src=x onerror=&quot;window.hacked=1&quot;&gt;");
    expect(html).toContain("&lt;a href=&quot;http://evil&quot;&gt;a&lt;/a&gt;");
    expect(html).toContain('title="javascript:window.hacked=1"');
  });
});
