import { createApp } from 'vue'
import { createPinia } from 'pinia'
import { create as createUiKit } from 'naive-ui'
import App from './App.vue'
import { createTranslator } from './i18n/index.js'
import { createAppRouter } from './router.js'
import './styles/main.css'

const app = createApp(App)
app.use(createTranslator('en'))
app.use(createPinia())
app.use(createAppRouter())
// The kit's components are imported where they are used; nothing is registered globally.
app.use(createUiKit({ components: [] }))
app.mount('#app')
