import { createRouter, createWebHistory } from 'vue-router'
import NotFound from './views/NotFound.vue'
import Home from './views/Home.vue'
import Screenshot from './views/Screenshot.vue'
import FolderExplorer from './views/FolderExplorer.vue'
import AllScreen from './views/AllScreen.vue'
import Archive from './views/Archive.vue'
import About from './views/About.vue'
import Settings from './views/Settings.vue'
import Timer from './views/Timer.vue'
import { startPath } from './shell/startup.js'

export function buildRoutes(extension = {}) {
  return [
    { path: '/', name: 'Home', component: Home },
    { path: '/lite', name: 'Lite', component: () => import('./views/Lite.vue'), meta: { lite: true, fullPage: true } },
    { path: '/focus', name: 'DailyFocus', component: () => import('./views/DailyFocus.vue') },
    { path: '/calendar', name: 'Calendar', component: () => import('./views/Calendar.vue') },
    { path: '/archive', name: 'Archive', component: Archive },
    { path: '/about', name: 'About', component: About },
    { path: '/screenshot', name: 'Screenshot', component: Screenshot },
    { path: '/folder-explorer', name: 'FolderExplorer', component: FolderExplorer },
    { path: '/settings', name: 'Settings', component: Settings },
    { path: '/all-screen', name: 'AllScreen', component: AllScreen, meta: { fullPage: true } },
    { path: '/timer', name: 'Timer', component: Timer },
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
