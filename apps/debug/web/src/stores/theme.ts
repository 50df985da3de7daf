// The colour theme: read once from local storage, shown as a class on the root element.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { readStored, writeStored } from '../lib/storage'

export const THEME_KEY = 'nuvex-debug-theme'

export type Theme = 'dark' | 'light'

export const useThemeStore = defineStore('theme', () => {
  // Kept as stored: any value but "dark" and "light" shows the dark colours (no class matches).
  const theme = ref<string>(readStored(THEME_KEY) || 'dark')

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
