// The one module that speaks to the desktop bridge. The page is served by the bridge itself, so
// every request is same-origin. What acts or gives out data carries the launch's secret, which the
// page alone holds and sends itself: never a cookie, which the browser would send to every port of
// 127.0.0.1. It runs unchanged in the app window, in a browser and under Playwright.

const CALL_URL = '/_kyv/call'
const EVENTS_URL = '/_kyv/events'
const SECRET_HEADER = 'X-Kyv-Token'
const SECRET_KEY = 'kyv-bridge-secret'

// The start URL brings the secret once, as its token argument. The page keeps it in this tab's
// session storage (a reload keeps working; no other tab or document of the origin reads it, and it
// ends with the tab) and takes it out of the address bar. A tab opened on the bare address holds
// none: the bridge tells it where the address is.
function takeSecret() {
  if (typeof location !== 'object' || typeof history !== 'object') return ''
  let stored = ''
  try {
    stored = sessionStorage.getItem(SECRET_KEY) || ''
  } catch {
    // storage refused: the secret lives as long as the page
  }
  const url = new URL(location.href)
  const token = url.searchParams.get('token')
  if (token === null) return stored
  url.searchParams.delete('token')
  history.replaceState(history.state, '', url.pathname + url.search + url.hash)
  try {
    sessionStorage.setItem(SECRET_KEY, token)
  } catch {
    // as above
  }
  return token
}

const secret = takeSecret()

// The secret's header, for a request to the page's own origin only.
function secretHeaders(url) {
  if (!secret || (typeof location === 'object' && new URL(url, location.href).origin !== location.origin)) return {}
  return { [SECRET_HEADER]: secret }
}

// Reads a route of the bridge that gives out data (a task's image) as the page.
export function fetchData(url) {
  return fetch(url, { headers: secretHeaders(url), credentials: 'same-origin' })
}

// The bridge refused the page's secret, or it holds none: the bridge's own page for an ended
// session says where the new address is.
function sessionEnded() {
  if (typeof location === 'object') location.replace('/?token=')
}

// Sends one call. `target` is a qualified method name (string) or a numeric method id.
// Resolves to the method's result; rejects with an Error whose message is the failure's text.
export async function invoke(target, args = []) {
  const body = typeof target === 'number' ? { id: target, args } : { name: target, args }
  let response
  try {
    response = await fetch(CALL_URL, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...secretHeaders(CALL_URL) },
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
  // A stream cannot send headers: its URL carries the secret (the bridge's answers send no Referer).
  source = new EventSource(secret ? `${EVENTS_URL}?token=${encodeURIComponent(secret)}` : EVENTS_URL)
  let connected = false
  source.onopen = () => {
    connected = true
    markOpen()
  }
  // Refused before it ever opened: this page's session is not the bridge's (a reload after the
  // program started again, or a tab that never had the address).
  source.onerror = () => {
    if (!connected && source.readyState === EventSource.CLOSED) sessionEnded()
  }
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
