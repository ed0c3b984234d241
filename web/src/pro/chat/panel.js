// The assistant panel's one open state, shared by its button in the navigation bar and the panel
// beside the views, and the routes on which neither shows.
import { reactive } from 'vue'

const HIDDEN_ON = ['/all-screen', '/settings', '/pro-settings', '/feedback']

export const assistantPanel = reactive({ open: false })

export const assistantShown = (route) => !route.meta.fullPage && !route.meta.lite && !HIDDEN_ON.includes(route.path)
