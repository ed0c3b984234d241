import { createApp } from 'vue'
import { createPinia } from 'pinia'
import { createI18n } from 'vue-i18n'
import * as libraryParts from './library.js'
import 'element-plus/theme-chalk/dark/css-vars.css'
import './styles.css'
import './tasks/tasks.css'
import App from './App.vue'
import { createAppRouter } from './router.js'
import { coreMessages } from './i18n/index.js'
import { getExtension, registerExtension } from './extension.js'
import { proExtension } from './pro/index.js'
import { pageMessages, platformClass } from './shell/startup.js'
import { createAppearance } from './shell/appearance.js'
import * as bridge from './bridge/index.js'
import { session } from './bridge/transport.js'
import { showNoSession } from './shell/noSession.js'

registerExtension(proExtension)
const extension = getExtension()

// 1-2: messages and language (the appearance follows the system while "auto").
const i18n = createI18n({
  legacy: false,
  locale: 'en',
  fallbackLocale: 'en',
  messages: pageMessages(coreMessages, extension.i18n),
})
// 3: platform marker.
document.body.classList.add(platformClass(navigator))
// 4: theme (and language) from the stored preferences.
const appearance = createAppearance({ i18n })

// 5: the shell, once the tab holds a session. Desktop-note windows (a page with ?desktop-note) exist on macOS only.
const root = document.getElementById('app')
let app = null
function mount() {
  if (app) return
  // Tests and scripts reach the bound services through the page's own call layer.
  window.__kyv = bridge
  app = createApp(App)
  app.use(createPinia())
  app.use(i18n)
  app.use(createAppRouter(extension))
  for (const part of Object.values(libraryParts)) app.use(part)
  // 6: views reach the appearance (and its account synchronisation, once signed in) from here.
  app.provide('appearance', extension.appearanceDriver ? extension.appearanceDriver(appearance) : appearance)
  app.mount(root)
}

// Without one, the bridge's page says why, over nothing of the application.
session.onNoSession((cause) => {
  if (app) app.unmount()
  app = null
  delete window.__kyv
  const { t } = i18n.global
  showNoSession(root, {
    cause,
    lang: appearance.state.locale,
    theme: appearance.state.theme,
    title: t('session.none'),
    openLabel: t('session.openHere'),
    onOpen: (event) => session.openHere(event).then((secret) => secret && mount()),
  })
})
session.ready().then((secret) => secret && mount())
