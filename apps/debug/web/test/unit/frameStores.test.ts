import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { LOCALE_KEY, useI18nStore } from '../../src/stores/i18n'
import { THEME_KEY, useThemeStore } from '../../src/stores/theme'
import { ERROR_NOTICE_MS, useUiStore } from '../../src/stores/ui'

beforeEach(() => {
  localStorage.clear()
  document.documentElement.className = ''
  document.documentElement.lang = ''
  setActivePinia(createPinia())
})

describe('i18n store', () => {
  it.each([
    [null, 'zh', '新建通道'],
    ['', 'zh', '新建通道'],
    ['en', 'en', 'New Channel'],
    // Anything else used to make t() answer undefined and blank the page.
    ['de', 'zh', '新建通道'],
    ['{"x":1}', 'zh', '新建通道'],
  ])('stored %j starts as %s', (stored, locale, text) => {
    if (stored !== null) localStorage.setItem(LOCALE_KEY, stored)
    const i18n = useI18nStore()
    expect(i18n.locale).toBe(locale)
    expect(i18n.t('sidebar.new')).toBe(text)
  })

  it('setLocale stores the locale and sets the document language; toggle flips it', () => {
    const i18n = useI18nStore()
    i18n.setLocale('en')
    expect([localStorage.getItem(LOCALE_KEY), document.documentElement.lang]).toEqual(['en', 'en'])
    i18n.toggleLocale()
    expect([i18n.locale, localStorage.getItem(LOCALE_KEY), document.documentElement.lang]).toEqual([
      'zh',
      'zh',
      'zh-CN',
    ])
  })
})

describe('theme store', () => {
  it.each([
    [null, 'dark'],
    ['', 'dark'],
    ['light', 'light'],
    ['dark', 'dark'],
    // Values with white space made applyTheme throw before the page mounted: a blank window.
    ['dark ', 'dark'],
    [' light', 'dark'],
    ['x y', 'dark'],
    ['\t', 'dark'],
    ['Light', 'dark'],
    ['blue', 'dark'],
  ])('stored %j starts as %s and is applied as that class', (stored, theme) => {
    if (stored !== null) localStorage.setItem(THEME_KEY, stored)
    const store = useThemeStore()
    expect(store.theme).toBe(theme)
    store.applyTheme()
    expect(document.documentElement.className).toBe(theme)
  })

  it('toggling twice gives back the start, storing and applying each value in turn', () => {
    const theme = useThemeStore()
    document.documentElement.classList.add('dark', 'light', 'other')
    theme.toggleTheme()
    expect([document.documentElement.className, localStorage.getItem(THEME_KEY)]).toEqual(['other light', 'light'])
    theme.toggleTheme()
    expect([document.documentElement.className, localStorage.getItem(THEME_KEY)]).toEqual(['other dark', 'dark'])
  })

  it('a storage that refuses writes still switches the theme', () => {
    const setItem = vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError')
    })
    const theme = useThemeStore()
    theme.toggleTheme()
    expect(setItem).toHaveBeenCalled()
    expect([theme.theme, document.documentElement.className]).toEqual(['light', 'light'])
    setItem.mockRestore()
  })
})

describe('ui store notice', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it.each([
    ['a text', 'channel 7 is not open', 'channel 7 is not open'],
    ['an Error', new Error('I/O error: gone'), 'I/O error: gone'],
    ['another value', 42, '42'],
  ])('shows %s as its text', (_, error, text) => {
    const ui = useUiStore()
    ui.setError(error)
    expect(ui.toastError).toBe(text)
  })

  it('clears after 8 s; a second error replaces the first and stays a full 8 s', () => {
    const ui = useUiStore()
    ui.setError('first')
    vi.advanceTimersByTime(5000)
    ui.setError('second')
    vi.advanceTimersByTime(ERROR_NOTICE_MS - 1)
    expect(ui.toastError).toBe('second')
    vi.advanceTimersByTime(1)
    expect(ui.toastError).toBeNull()
  })

  it('clearError clears at once and cancels the timer', () => {
    const ui = useUiStore()
    ui.setError('first')
    ui.clearError()
    expect(ui.toastError).toBeNull()
    expect(vi.getTimerCount()).toBe(0)
  })

  it('selection is a plain value', () => {
    const ui = useUiStore()
    ui.selectChannel(3)
    expect(ui.selectedChannelId).toBe(3)
    ui.selectChannel(null)
    expect(ui.selectedChannelId).toBeNull()
  })
})
