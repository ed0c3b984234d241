// The signed-in identity that per-account views compare on "pro:state:changed": the account's user
// id, else its e-mail, else "anonymous".
import { on } from '../bridge/transport.js'
import { eventPayload } from '../tasks/composer.js'

export function identityOf(state) {
  const s = state && typeof state === 'object' ? state : {}
  if (typeof s.userId === 'string' && s.userId) return `user:${s.userId}`
  if (typeof s.email === 'string' && s.email) return `email:${s.email}`
  return 'anonymous'
}

// Calls `changed` when a state event carries another identity than the last one seen (the first
// event is compared with "anonymous"). Returns the function that ends the subscription.
export function onIdentityChange(changed, subscribe = on) {
  let last = 'anonymous'
  return subscribe('pro:state:changed', (d) => {
    const next = identityOf(eventPayload(d, 'loggedIn'))
    if (next === last) return
    last = next
    changed(next)
  })
}
