// The one module that speaks to the desktop bridge. The page is served by the bridge itself, so
// every request is same-origin and carries the session cookie the bridge set; the page never sees
// the secret. It runs unchanged in the app window, in a browser and under Playwright.

const CALL_URL = '/_kyv/call'
const EVENTS_URL = '/_kyv/events'

// Sends one call. `target` is a qualified method name (string) or a numeric method id.
// Resolves to the method's result; rejects with an Error whose message is the failure's text.
export async function invoke(target, args = []) {
  const body = typeof target === 'number' ? { id: target, args } : { name: target, args }
  let response
  try {
    response = await fetch(CALL_URL, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      credentials: 'same-origin',
      body: JSON.stringify(body),
    })
  } catch (err) {
    throw new Error(errorText(err) || 'network error')
  }
  let payload
  try {
    payload = await response.json()
  } catch {
    throw new Error(`bridge answered HTTP ${response.status}`)
  }
  if (payload !== null && typeof payload === 'object' && 'error' in payload) {
    throw new Error(errorText(payload.error))
  }
  if (!response.ok) throw new Error(`bridge answered HTTP ${response.status}`)
  return payload !== null && typeof payload === 'object' && 'result' in payload ? payload.result : null
}

// The text of a failure as the page shows it: a string as it is, else its `message`.
export function errorText(err) {
  if (typeof err === 'string') return err
  if (err && typeof err.message === 'string') return err.message
  if (err === null || err === undefined) return ''
  try {
    return JSON.stringify(err)
  } catch {
    return String(err)
  }
}

// Event subscription over one server-sent-event stream, opened on the first subscription.
const handlers = new Map()
let source = null
let markOpen
const opened = new Promise((resolve) => (markOpen = resolve))

function ensureSource() {
  if (source || typeof EventSource === 'undefined') return
  source = new EventSource(EVENTS_URL)
  source.onopen = () => markOpen()
  source.onmessage = (message) => {
    let event
    try {
      event = JSON.parse(message.data)
    } catch {
      return
    }
    if (!event || typeof event.name !== 'string') return
    dispatch(event.name, event.data === undefined ? null : event.data)
  }
}

// Resolves once the event stream is connected (after the first subscription).
export function eventsReady() {
  return opened
}

// Hands a payload to every handler of `name`; a failing handler does not stop the others.
export function dispatch(name, data) {
  const set = handlers.get(name)
  if (!set) return
  for (const handler of [...set]) {
    try {
      handler(data)
    } catch (err) {
      console.error(`handler of ${name} failed:`, err)
    }
  }
}

// Subscribes to a backend event; returns the function that ends the subscription.
export function on(name, handler) {
  let set = handlers.get(name)
  if (!set) handlers.set(name, (set = new Set()))
  set.add(handler)
  ensureSource()
  return () => off(name, handler)
}

export function off(name, handler) {
  const set = handlers.get(name)
  if (!set) return
  set.delete(handler)
  if (set.size === 0) handlers.delete(name)
}
