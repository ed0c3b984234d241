// The one module that speaks to the desktop bridge. The page is served by the bridge itself, so
// every request is same-origin. What acts or gives out data carries the launch's secret, which the
// page alone holds and sends itself (session.js): never a cookie, which the browser would send to
// every port of 127.0.0.1. It runs unchanged in the app window, in a browser and under Playwright.
import { createSession } from './session.js'

const CALL_URL = '/_kyv/call'
// A call still unanswered after this long is told to the user (the page says it is waiting, and
// keeps what was typed) while it goes on waiting.
export const WAITING_MS = 5000

export function createTransport({
  session = createSession(),
  fetch: send = (...args) => globalThis.fetch(...args),
  waitingMs = WAITING_MS,
} = {}) {
  const handlers = new Map()
  const waitingHandlers = new Set()
  let waiting = 0

  function waited(change) {
    waiting += change
    for (const handler of [...waitingHandlers]) handler(waiting)
  }

  // Reads a route of the bridge that gives out data (a task's image) as the page.
  async function fetchData(url) {
    await session.ready()
    const response = await send(url, { headers: session.headers(url), credentials: 'same-origin' })
    session.answered(response.status)
    return response
  }

  // Sends one call. `target` is a qualified method name (string) or a numeric method id.
  // Resolves to the method's result; rejects with an Error whose message is the failure's text.
  async function invoke(target, args = []) {
    const body = typeof target === 'number' ? { id: target, args } : { name: target, args }
    if (!(await session.ready())) throw new Error('no session in this tab')
    let slow = false
    const timer = setTimeout(() => {
      slow = true
      waited(1)
    }, waitingMs)
    let response
    try {
      response = await send(CALL_URL, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...session.headers(CALL_URL) },
        credentials: 'same-origin',
        body: JSON.stringify(body),
      })
    } catch (err) {
      throw new Error(errorText(err) || 'network error')
    } finally {
      clearTimeout(timer)
      if (slow) waited(-1)
    }
    session.answered(response.status)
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

  // Hands a payload to every handler of `name`; a failing handler does not stop the others.
  function dispatch(name, data) {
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

  // Subscribes to a backend event; returns the function that ends the subscription. The first
  // subscription joins the tabs' event stream.
  function on(name, handler) {
    let set = handlers.get(name)
    if (!set) handlers.set(name, (set = new Set()))
    set.add(handler)
    session.listen(dispatch)
    return () => off(name, handler)
  }

  function off(name, handler) {
    const set = handlers.get(name)
    if (!set) return
    set.delete(handler)
    if (set.size === 0) handlers.delete(name)
  }

  return {
    session,
    invoke,
    fetchData,
    dispatch,
    on,
    off,
    // Resolves once the event stream is connected (after the first subscription).
    eventsReady: () => session.eventsReady(),
    // Told the number of calls waiting longer than `waitingMs` whenever it changes.
    onWaiting(handler) {
      waitingHandlers.add(handler)
      return () => waitingHandlers.delete(handler)
    },
  }
}

export const transport = createTransport()
export const { session, invoke, fetchData, dispatch, on, off, eventsReady, onWaiting } = transport
// Handlers told that the bridge refused this page's secret after it had taken it: the program was
// started again while the page was open. They keep the page (and what was typed in it).
export const onSessionEnded = (handler) => session.onEnded(handler)
// Handlers told when events may have been missed (another tab took the stream over, or it came
// back): they read again what their view shows from events.
export const onResumed = (handler) => session.onResumed(handler)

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
