import { describe, expect, it } from "vitest";
import { renderToString } from "react-dom/server";
import { createI18n, type Lang, type Params } from "./engine";

// Keys of later views, so the cases do not depend on which texts have landed.
const dictionaries = {
  de: {
    "tab.logs": "Logs: {pod}",
    "table.objects": "{count} Objekte",
    "alerts.resolved": "{rule} behoben",
    "only.german": "Nur deutsch",
    "empty.text": "",
    "hotbar.openAlerts": "{count} offene Alarme",
  },
  en: {
    "tab.logs": "Logs: {pod}",
    "table.objects": "{count} objects",
    "alerts.resolved": "{rule} resolved",
    "empty.text": "",
    "hotbar.openAlerts": "{count} open alerts",
  },
};

describe("lookup", () => {
  const { translate } = createI18n(dictionaries);
  const cases: [string, Lang, string, Params | undefined, string][] = [
    ["no parameters leaves the template", "de", "tab.logs", undefined, "Logs: {pod}"],
    ["empty parameters leave the template", "en", "tab.logs", {}, "Logs: {pod}"],
    ["zero is inserted as the digit", "de", "table.objects", { count: 0 }, "0 Objekte"],
    ["zero in English", "en", "table.objects", { count: 0 }, "0 objects"],
    ["numbers take their shortest form", "en", "table.objects", { count: 2.5 }, "2.5 objects"],
    ["a parameter fills only its own name", "de", "alerts.resolved", { name: "x" }, "{rule} behoben"],
    ["a text parameter is inserted", "en", "alerts.resolved", { rule: "Pod errors" }, "Pod errors resolved"],
    ["an unknown key reads as itself (de)", "de", "no.such", undefined, "no.such"],
    ["an unknown key reads as itself (en)", "en", "no.such", { count: 1 }, "no.such"],
    ["a German-only key falls back to German", "en", "only.german", undefined, "Nur deutsch"],
    ["an empty entry is used as it is", "en", "empty.text", {}, ""],
    ["braces inside values are inserted literally", "de", "table.objects", { count: "{count}" }, "{count} Objekte"],
    ["a value naming another placeholder is not rescanned", "en", "hotbar.openAlerts", { count: "{rule}", rule: "r" }, "{rule} open alerts"],
    ["inherited names are not parameters", "de", "alerts.resolved", Object.create({ rule: "inherited" }) as Params, "{rule} behoben"],
    ["a prototype name is not a key", "en", "constructor", undefined, "constructor"],
    ["a value left undefined counts as missing", "en", "table.objects", { count: undefined } as unknown as Params, "{count} objects"],
    ["an unknown language reads German", "fr" as Lang, "table.objects", { count: 2 }, "2 Objekte"],
  ];
  it.each(cases)("%s", (_label, lang, key, params, expected) => {
    expect(translate(lang, key, params)).toBe(expected);
  });
});

describe("current language", () => {
  it("tStatic reads German before the provider's first render", () => {
    const { tStatic, currentLang } = createI18n(dictionaries);
    expect(currentLang()).toBe("de");
    expect(tStatic("table.objects", { count: 3 })).toBe("3 Objekte");
  });

  it("the provider sets the language before its children render; useT outside reads German", () => {
    const { I18nProvider, useT, tStatic, currentLang } = createI18n(dictionaries);
    const seen: string[] = [];
    function Probe({ tag }: { tag: string }) {
      const { lang, t } = useT();
      seen.push(`${tag}:${lang}:${t("table.objects", { count: 1 })}:${tStatic("table.objects", { count: 1 })}`);
      return null;
    }
    renderToString(<Probe tag="outside" />);
    renderToString(
      <I18nProvider lang="en">
        <Probe tag="inside" />
      </I18nProvider>,
    );
    expect(seen).toEqual(["outside:de:1 Objekte:1 Objekte", "inside:en:1 objects:1 objects"]);
    expect(currentLang()).toBe("en");
  });

  it("hands out one value per language", () => {
    const { I18nProvider, useT } = createI18n(dictionaries);
    const values: unknown[] = [];
    function Grab() {
      values.push(useT());
      return null;
    }
    for (const lang of ["en", "de", "en"] as const) {
      renderToString(
        <I18nProvider lang={lang}>
          <Grab />
        </I18nProvider>,
      );
    }
    expect(values[0]).toBe(values[2]);
    expect(values[0]).not.toBe(values[1]);
  });
});
