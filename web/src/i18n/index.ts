import { de } from "./de";
import { en } from "./en";
import { createI18n } from "./engine";

export type { Lang, Params, TFunction, I18nValue } from "./engine";
export type { MessageKey } from "./de";

// The page's one engine: one current language for the whole page.
const engine = createI18n({ de, en });

export const I18nProvider = engine.I18nProvider;
export const useT = engine.useT;
export const translate = engine.translate;
export const currentLang = engine.currentLang;
export const tStatic = engine.tStatic;
