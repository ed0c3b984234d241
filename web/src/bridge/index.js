// What the page's own code (and tests, through window.__kyv) use to reach the backend.
export { on, off, eventsReady, errorText } from './transport.js'
export { callByName, callById, methodId, qualifiedName, services } from './call.js'
export { wrap, models } from './models.js'
export * as App from '../bindings/app.js'
export * as Controller from '../bindings/controller.js'
export * as Update from '../bindings/update.js'
export * as ProService from '../bindings/proService.js'
export * as Window from '../bindings/window.js'
