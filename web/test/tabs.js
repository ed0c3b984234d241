// Tabs of one origin for the page's session: each with its own address, storage and opener, all
// on the origin's channels, locks and event streams, as a browser gives them.
import { createSession } from '../src/bridge/session.js'

const ORIGIN = 'http://127.0.0.1:47311'

export function createBrowser() {
  const channels = new Map() // name -> Set of open ends
  const held = new Map() // lock name -> queue of waiting grants
  const sources = []
  const refusing = new Set() // stream URLs the bridge refuses
  const log = [] // every message posted: { name, data }

  function channel(name) {
    if (!channels.has(name)) channels.set(name, new Set())
    const members = channels.get(name)
    const listeners = new Set()
    const end = {
      postMessage(data) {
        log.push({ name, data })
        const copy = structuredClone(data)
        for (const other of [...members]) {
          if (other !== end) setTimeout(() => members.has(other) && other.deliver(copy))
        }
      },
      deliver: (data) => listeners.forEach((l) => l({ data })),
      addEventListener: (_, l) => listeners.add(l),
      removeEventListener: (_, l) => listeners.delete(l),
      close: () => members.delete(end),
    }
    members.add(end)
    return end
  }

  // The lock goes to one request at a time, in order; it is free again when its callback's
  // promise settles.
  const locks = {
    request(name, callback) {
      return new Promise((resolve) => {
        if (!held.has(name)) held.set(name, [])
        const queue = held.get(name)
        const grant = () =>
          Promise.resolve(callback()).finally(() => {
            queue.shift()
            if (queue.length) queue[0]()
            resolve()
          })
        queue.push(grant)
        if (queue.length === 1) grant()
      })
    },
  }

  class EventSource {
    constructor(url) {
      this.url = url
      this.readyState = 0
      sources.push(this)
    }
    open() {
      this.readyState = 1
      this.onopen?.()
    }
    send(name, data) {
      this.onmessage?.({ data: JSON.stringify({ name, data }) })
    }
    drop() {
      this.readyState = 0
      this.onerror?.()
    }
    refuse() {
      refusing.add(this.url)
      this.readyState = 2
      this.onerror?.()
    }
    // Closed for good without a refusal, as the browser does to the loads of a tab going away.
    cancel() {
      this.readyState = 2
      this.onerror?.()
    }
    close() {
      this.readyState = 2
      this.closed = true
    }
  }

  // A tab at `path`. `marked`: the bridge vouched for its navigation; `opener`: 'own', 'other' or
  // none; `framed`: inside another page; `storage`: kept from an earlier load of the same tab.
  function tab(path, { marked = true, opener = null, framed = false, storage = new Map(), lockless = false } = {}) {
    let href = ORIGIN + path
    const win = {
      location: {
        get href() {
          return href
        },
        origin: ORIGIN,
      },
      history: { state: null, replaceState: (_s, _t, url) => (href = ORIGIN + url) },
      opener:
        opener === 'own'
          ? { location: { origin: ORIGIN } }
          : opener === 'other'
            ? {
                get location() {
                  throw new DOMException('cross-origin', 'SecurityError')
                },
              }
            : null,
      performance: { getEntriesByType: () => [{ serverTiming: marked ? [{ name: 'kyv-own-navigation' }] : [] }] },
    }
    win.top = framed ? {} : win
    const store = {
      getItem: (k) => (storage.has(k) ? storage.get(k) : null),
      setItem: (k, v) => storage.set(k, String(v)),
    }
    const session = createSession({ win, storage: store, channel, locks: lockless ? null : locks, EventSource, askMs: 200, probe: async (url) => refusing.has(url) })
    return { session, storage, address: () => href.slice(ORIGIN.length) }
  }

  return {
    tab,
    sources,
    // The messages posted on `name` since `from` (an earlier count).
    posted: (name, from = 0) => log.slice(from).filter((m) => m.name === name).map((m) => m.data),
    count: () => log.length,
    open: () => sources.filter((s) => !s.closed && s.readyState !== 2),
  }
}

export const settle = () => new Promise((r) => setTimeout(r, 5))
