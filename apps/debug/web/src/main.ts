// Start-up of the page, in this order: the application, the stores, the stored theme and
// locale, no webview context menu, then mount.
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { useI18nStore } from './stores/i18n'
import { useThemeStore } from './stores/theme'
import './styles/base.css'

const app = createApp(App)
app.use(createPinia())
useThemeStore().applyTheme()
const i18n = useI18nStore()
i18n.setLocale(i18n.locale)
// The webview's own menu (reload, inspect...) has no place in the tool.
document.addEventListener('contextmenu', (event) => event.preventDefault())
app.mount('#app')
