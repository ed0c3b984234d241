import { createRouter, createWebHistory } from 'vue-router'
import NotFound from './views/NotFound.vue'
import Home from './views/Home.vue'
import Screenshot from './views/Screenshot.vue'
import FolderExplorer from './views/FolderExplorer.vue'
import AllScreen from './views/AllScreen.vue'
import { startPath } from './shell/startup.js'

// Views that later work brings in stand on the Not found page until then.
const pending = NotFound

export function buildRoutes(extension = {}) {
  return [
    { path: '/', name: 'Home', component: Home },
    { path: '/lite', name: 'Lite', component: pending, meta: { lite: true, fullPage: true } },
    { path: '/focus', name: 'DailyFocus', component: pending },
    { path: '/calendar', name: 'Calendar', component: pending },
    { path: '/archive', name: 'Archive', component: pending },
    { path: '/about', name: 'About', component: pending },
    { path: '/screenshot', name: 'Screenshot', component: Screenshot },
    { path: '/folder-explorer', name: 'FolderExplorer', component: FolderExplorer },
    { path: '/settings', name: 'Settings', component: pending },
    { path: '/all-screen', name: 'AllScreen', component: AllScreen, meta: { fullPage: true } },
    { path: '/timer', name: 'Timer', component: pending },
    ...(extension.routes || []),
    { path: '/:pathMatch(.*)*', name: 'NotFound', component: NotFound },
  ]
}

export function createAppRouter(extension, storage = window.localStorage) {
  const router = createRouter({ history: createWebHistory(), routes: buildRoutes(extension) })
  let first = true
  router.beforeEach((to) => {
    if (!first) return true
    first = false
    const path = startPath(to.path, storage)
    return path === to.path ? true : { path, replace: true }
  })
  return router
}
