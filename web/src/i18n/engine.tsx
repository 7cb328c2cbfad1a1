import { createContext, useContext, type ReactNode } from "react";

export type Lang = "de" | "en";

/** One flat table from dotted key to template text. */
export type Dictionary = Readonly<Record<string, string>>;

/** Values for the `{name}` placeholders of a template. */
export type Params = Readonly<Record<string, string | number>>;

export type TFunction = (key: string, params?: Params | null) => string;

export interface I18nValue {
  readonly lang: Lang;
  readonly t: TFunction;
}

export interface I18nEngine {
  I18nProvider: (props: { lang: Lang; children?: ReactNode }) => ReactNode;
  useT: () => I18nValue;
  translate: (lang: Lang, key: string, params?: Params | null) => string;
  currentLang: () => Lang;
  tStatic: TFunction;
}

// A placeholder name is one or more letters, digits or underscores.
const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

const hasOwn = Object.prototype.hasOwnProperty;

function toText(value: unknown): string {
  // String() gives a number's shortest round-trip decimal form (0.1, 3, 1e+21);
  // -0 reads as 0 there too.
  return typeof value === "string" ? value : String(value);
}

/**
 * Fills `{name}` placeholders in one left-to-right pass. A name the parameters
 * lack keeps its braces; inserted text is never scanned again, so a value such
 * as "{count}" stays literal.
 */
export function fillTemplate(template: string, params?: Params | null): string {
  if (params == null) return template;
  return template.replace(PLACEHOLDER, (whole, name: string) => {
    // An own name only (never one from the prototype chain); a value left
    // undefined or null counts as missing rather than printing "undefined".
    const value: unknown = hasOwn.call(params, name) ? params[name] : undefined;
    return value == null ? whole : toText(value);
  });
}

/**
 * Builds the lookup engine for one pair of dictionaries. German is the default
 * language and the fallback for every key the other language lacks; a key no
 * dictionary holds reads as itself, so callers can detect a missing text by
 * comparing the result with the key.
 */
export function createI18n(dictionaries: { de: Dictionary; en: Dictionary }): I18nEngine {
  // Maps instead of plain objects: a key such as "constructor" must not find
  // something on the prototype chain.
  const tables: Record<Lang, ReadonlyMap<string, string>> = {
    de: new Map(Object.entries(dictionaries.de)),
    en: new Map(Object.entries(dictionaries.en)),
  };

  // The single current language of the page. Only the provider's rendering
  // writes it; tStatic reads it.
  let current: Lang = "de";

  function translate(lang: Lang, key: string, params?: Params | null): string {
    const k = String(key);
    const table = tables[lang] ?? tables.de;
    let template = table.get(k);
    if (template === undefined && table !== tables.de) template = tables.de.get(k);
    return fillTemplate(template ?? k, params);
  }

  // One value per language, made once, so a consumer of useT renders again
  // only when the language really changes.
  const values: Record<Lang, I18nValue> = {
    de: { lang: "de", t: (key, params) => translate("de", key, params) },
    en: { lang: "en", t: (key, params) => translate("en", key, params) },
  };

  const Context = createContext<I18nValue>(values.de);

  function I18nProvider({ lang, children }: { lang: Lang; children?: ReactNode }) {
    const value = values[lang] ?? values.de;
    // Written during render, before any child renders, so static lookups agree
    // with the provider from the very first frame.
    current = value.lang;
    return <Context.Provider value={value}>{children}</Context.Provider>;
  }

  return {
    I18nProvider,
    useT: () => useContext(Context),
    translate,
    currentLang: () => current,
    tStatic: (key, params) => translate(current, key, params),
  };
}
