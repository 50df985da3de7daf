// The page's locale: read once from local storage, changed by the header's locale button.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import type { Locale } from '../i18n/texts'
import type { TextKey } from '../i18n/texts'
import { documentLang, readLocale, translate, type TextParams } from '../i18n/translate'
import { readStored, writeStored } from '../lib/storage'

export const LOCALE_KEY = 'nuvex-debug-locale'

export const useI18nStore = defineStore('i18n', () => {
  const locale = ref<Locale>(readLocale(readStored(LOCALE_KEY)))

  /** Sets and stores the locale, and the document language with it. */
  function setLocale(next: Locale) {
    locale.value = next
    writeStored(LOCALE_KEY, next)
    document.documentElement.lang = documentLang(next)
  }

  function toggleLocale() {
    setLocale(locale.value === 'zh' ? 'en' : 'zh')
  }

  /** The text of `key` in the current locale (reactive: components re-render on a switch). */
  function t(key: TextKey, params?: TextParams): string {
    return translate(locale.value, key, params)
  }

  return { locale, setLocale, toggleLocale, t }
})
