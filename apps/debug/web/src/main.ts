import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import './styles/base.css'

const app = createApp(App)
app.use(createPinia())
// The webview's own menu (reload, inspect...) has no place in the tool.
document.addEventListener('contextmenu', (event) => event.preventDefault())
app.mount('#app')
