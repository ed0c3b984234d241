import { createRouter, createWebHistory } from 'vue-router'
import Home from './views/Home.vue'
import NotFound from './views/NotFound.vue'
import { startPath } from './shell/startup.js'

// The task list (and the small Not found page) come with the page; every other view is loaded
// when first opened, so the start evaluates only what its first screen shows.
export function buildRoutes(extension = {}) {
  return [
    { path: '/', name: 'Home', component: Home },
    { path: '/lite', name: 'Lite', component: () => import('./views/Lite.vue'), meta: { lite: true, fullPage: true } },
    { path: '/focus', name: 'DailyFocus', component: () => import('./views/DailyFocus.vue') },
    { path: '/calendar', name: 'Calendar', component: () => import('./views/Calendar.vue') },
    { path: '/archive', name: 'Archive', component: () => import('./views/Archive.vue') },
    { path: '/about', name: 'About', component: () => import('./views/About.vue') },
    { path: '/screenshot', name: 'Screenshot', component: () => import('./views/Screenshot.vue') },
    { path: '/folder-explorer', name: 'FolderExplorer', component: () => import('./views/FolderExplorer.vue') },
    { path: '/settings', name: 'Settings', component: () => import('./views/Settings.vue') },
    { path: '/all-screen', name: 'AllScreen', component: () => import('./views/AllScreen.vue'), meta: { fullPage: true } },
    { path: '/timer', name: 'Timer', component: () => import('./views/Timer.vue') },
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
