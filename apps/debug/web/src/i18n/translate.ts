// Text lookup: pure, so the locale store and the tests share one rule.
import { TEXTS, type Locale, type TextKey } from './texts'

/** Values put in place of the {name} placeholders of a text. */
export type TextParams = Record<string, string | number>

/** Looks up a key of the text table in the current locale; a key the table lacks does not compile. */
export type Translate = (key: TextKey, params?: TextParams) => string

/** The stored locale as the page uses it: anything but "en" is Chinese. */
export function readLocale(stored: string | null): Locale {
  return stored === 'en' ? 'en' : 'zh'
}

/** The document language of a locale. */
export function documentLang(locale: Locale): string {
  return locale === 'zh' ? 'zh-CN' : 'en'
}

/**
 * The text of `key` in `locale`, or the key itself when the table has no such entry (a key
 * that reached the page from outside the type system). For each
 * name in `params`, its first {name} is replaced by the value's text (taken literally).
 */
export function translate(locale: Locale, key: TextKey, params?: TextParams): string {
  const entry = Object.hasOwn(TEXTS, key) ? TEXTS[key] : undefined
  let text: string = entry ? entry[locale] : key
  if (params) {
    for (const [name, value] of Object.entries(params)) {
      // A function replacement, so "$&" and the like in the value stay as they are.
      text = text.replace(`{${name}}`, () => String(value))
    }
  }
  return text
}
