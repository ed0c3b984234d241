// The one module that speaks to the desktop bridge. The page is served by the bridge itself, so
// every request is same-origin. What acts or gives out data carries the launch's secret, which the
// page alone holds and sends itself: never a cookie, which the browser would send to every port of
// 127.0.0.1. It runs unchanged in the app window, in a browser and under Playwright.

const CALL_URL = '/_kyv/call'
const EVENTS_URL = '/_kyv/events'
const SECRET_HEADER = 'X-Kyv-Token'
const SECRET_KEY = 'kyv-bridge-secret'

// The start URL brings the secret once, as its token argument. The page keeps it in this tab's
// session storage (a reload keeps working, and it ends with the tab) and takes it out of the
// address bar. Another tab of the origin (a link opened in a new tab, the bare address) asks the
// open tabs for it: nothing is written to disk, and nothing the browser sends on its own carries it.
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
  keepSecret(token)
  return token
}

function keepSecret(value) {
  try {
    sessionStorage.setItem(SECRET_KEY, value)
  } catch {
    // as above
  }
}

// The tabs of the page speak on one channel of the origin: a tab without the secret asks, a tab
// whose event stream the bridge holds open answers (its secret is this run's). A frame another
// site embeds is not on it (storage is partitioned by the top site) and never asks.
const CHANNEL = 'kyv-bridge-secret'
const ASK_MS = 3000 // an open tab answers at once; a busy machine may delay it
let channel = null
let live = false // the event stream is open
let ended = false // the bridge refused this page's secret

function openChannel() {
  if (channel || typeof BroadcastChannel === 'undefined') return channel
  channel = new BroadcastChannel(CHANNEL)
  channel.addEventListener('message', (m) => {
    if (m.data && m.data.ask === true && secret && live && !ended) channel.postMessage({ secret })
  })
  return channel
}

// A top-level tab that this origin or the user opened, never one another site opened or framed.
function mayAsk() {
  try {
    if (window.top !== window) return false
    return !window.opener || window.opener.location.origin === location.origin
  } catch {
    return false
  }
}

function askOpenTabs() {
  if (typeof location !== 'object' || typeof window !== 'object' || !mayAsk() || !openChannel()) return Promise.resolve('')
  return new Promise((resolve) => {
    const take = (m) => {
      const given = m.data && typeof m.data.secret === 'string' ? m.data.secret : ''
      if (!given) return
      done(given)
      keepSecret(given)
    }
    const done = (value) => {
      clearTimeout(timer)
      channel.removeEventListener('message', take)
      resolve(value)
    }
    const timer = setTimeout(() => done(''), ASK_MS)
    channel.addEventListener('message', take)
    channel.postMessage({ ask: true })
  })
}

let secret = takeSecret()
if (secret) openChannel()
// Resolves once the tab knows its secret ('' when none was found).
const found = secret
  ? Promise.resolve(secret)
  : askOpenTabs().then((given) => {
      secret = given
      if (!given) noSession()
      return given
    })

// The secret's header, for a request to the page's own origin only.
function secretHeaders(url) {
  if (!secret || (typeof location === 'object' && new URL(url, location.href).origin !== location.origin)) return {}
  return { [SECRET_HEADER]: secret }
}

// Reads a route of the bridge that gives out data (a task's image) as the page.
export async function fetchData(url) {
  await found
  const response = await fetch(url, { headers: secretHeaders(url), credentials: 'same-origin' })
  answered(response.status)
  return response
}

// No tab gave this one a session: the bridge's page says so and where the address is.
function noSession() {
  if (typeof location === 'object') location.replace('/_kyv/session')
}

// Handlers told that the bridge refused this page's secret after it had taken it: the program
// was started again while the page was open. They keep the page (and what was typed in it).
const endedHandlers = new Set()
let accepted = false // the bridge took the secret once

export function onSessionEnded(handler) {
  endedHandlers.add(handler)
  return () => endedHandlers.delete(handler)
}

// Only the gate answers 403: the page's secret is not the program's.
function answered(status) {
  if (!secret) return
  if (status !== 403) accepted = true
  else sessionEnded()
}

function sessionEnded() {
  ended = true
  if (accepted && endedHandlers.size > 0) {
    for (const handler of [...endedHandlers]) handler()
    return
  }
  // Refused before it ever worked (a reload after the program started again): nothing on the page
  // to keep; the bridge's own page for an ended session says where the new address is.
  if (typeof location === 'object') location.replace('/?token=')
}

// Sends one call. `target` is a qualified method name (string) or a numeric method id.
// Resolves to the method's result; rejects with an Error whose message is the failure's text.
export async function invoke(target, args = []) {
  const body = typeof target === 'number' ? { id: target, args } : { name: target, args }
  if (!(await found)) throw new Error('no session in this tab')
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
  answered(response.status)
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
let streamStarted = false
let markOpen
const opened = new Promise((resolve) => (markOpen = resolve))

function ensureSource() {
  if (streamStarted || typeof EventSource === 'undefined') return
  streamStarted = true
  found.then((given) => given && openSource(given))
}

function openSource(given) {
  // A stream cannot send headers: its URL carries the secret (the bridge's answers send no Referer).
  const source = new EventSource(`${EVENTS_URL}?token=${encodeURIComponent(given)}`)
  source.onopen = () => {
    live = true
    accepted = true
    markOpen()
  }
  // Closed for good only when refused: this page's session is not the bridge's (the program was
  // started again); a lost connection is tried again.
  source.onerror = () => {
    live = false
    if (source.readyState === EventSource.CLOSED) sessionEnded()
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
