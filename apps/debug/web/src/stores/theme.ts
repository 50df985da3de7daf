// The colour theme: read once from local storage, shown as a class on the root element.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { readStored, writeStored } from '../lib/storage'

export const THEME_KEY = 'nuvex-debug-theme'

export type Theme = 'dark' | 'light'

/**
 * The stored theme as the page uses it: anything but "light" is dark. A stored value is never
 * used as a class name as it stands: one with white space made classList.add throw before the
 * page was mounted, and the window stayed blank at every start.
 */
export function readTheme(stored: string | null): Theme {
  return stored === 'light' ? 'light' : 'dark'
}

export const useThemeStore = defineStore('theme', () => {
  const theme = ref<Theme>(readTheme(readStored(THEME_KEY)))

  function applyTheme() {
    const root = document.documentElement.classList
    root.remove('dark', 'light')
    root.add(theme.value)
  }

  function toggleTheme() {
    theme.value = theme.value === 'dark' ? 'light' : 'dark'
    writeStored(THEME_KEY, theme.value)
    applyTheme()
  }

  return { theme, applyTheme, toggleTheme }
})
