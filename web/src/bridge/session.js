// The page's session with the bridge: the launch's secret, its hand-off between the tabs of the
// page, the one event stream all tabs share, the ended state and why a tab has none. The calls
// (transport.js) only ask it for the secret's header and tell it how the bridge answered.
//
// The start URL brings the secret once, as its token argument. The tab keeps it in its session
// storage (a reload keeps working, and it ends with the tab) and takes it out of the address bar.
// Another tab of the origin asks the open tabs for it: nothing is written to disk, and nothing the
// browser sends on its own carries it.

const SECRET_KEY = 'kyv-bridge-secret'
const SECRET_HEADER = 'X-Kyv-Token'
const EVENTS_URL = '/_kyv/events'
// The tabs of the page speak on channels of the origin: a tab without the secret asks on this one;
// the tabs of one secret pass the events of their one stream on theirs. A frame another site
// embeds is on none (storage is partitioned by the top site).
const ASK_CHANNEL = 'kyv-bridge-secret'
const STREAM_NAME = 'kyv-bridge-events-'
const ASK_MS = 3000 // an open tab answers at once; a busy machine may delay it
const RETRY_MS = 1000 // a stream the bridge closed without refusing it opens again after this
// The bridge marks the page's document when the browser's fetch metadata show that the user or the
// page itself opened the tab.
const OWN_NAVIGATION = 'kyv-own-navigation'

// Why a tab has no session; each names the bridge's page that says so.
export const NO_SESSION = Object.freeze({
  none: 'none', // no open tab gave it one
  unconfirmed: 'unconfirmed', // nothing shows the user opened it: it asks only after a click in it
  ended: 'ended', // the program was started again
})

export function sessionPage(cause, { lang = '', theme = '' } = {}) {
  const q = new URLSearchParams()
  if (lang) q.set('lang', lang)
  if (theme) q.set('theme', theme)
  const query = q.toString()
  return `/_kyv/session/${cause}${query ? `?${query}` : ''}`
}

function tabStorage() {
  try {
    return globalThis.sessionStorage ?? null
  } catch {
    return null // storage refused: the secret lives as long as the page
  }
}

function realChannel(name) {
  return typeof BroadcastChannel === 'function' ? new BroadcastChannel(name) : null
}

// A short name for the tabs of one secret (only tabs of the origin see it).
function tagOf(secret) {
  let hash = 0x811c9dc5
  for (let i = 0; i < secret.length; i++) hash = Math.imul(hash ^ secret.charCodeAt(i), 0x01000193)
  return (hash >>> 0).toString(36)
}

// Whether the bridge refuses the secret in `url` now (only the gate answers 403). Read from the
// answer's head alone; the stream it opens is dropped at once.
async function refusedNow(url) {
  const stop = new AbortController()
  try {
    return (await globalThis.fetch(url, { signal: stop.signal, cache: 'no-store' })).status === 403
  } catch {
    return false
  } finally {
    stop.abort()
  }
}

// `win`: location, history, top, opener and performance of the tab; `locks`: the origin's Web
// Locks (without them every tab holds a stream of its own); `channel`: opens a channel by name;
// `probe`: asks the bridge whether it refuses a stream's URL.
export function createSession({
  win = typeof window === 'object' ? window : null,
  storage = tabStorage(),
  channel = realChannel,
  locks = typeof navigator === 'object' ? navigator.locks ?? null : null,
  EventSource: Source = globalThis.EventSource,
  askMs = ASK_MS,
  probe = refusedNow,
} = {}) {
  const self = Math.random().toString(36).slice(2) + Date.now().toString(36)
  let secret = takeSecret()
  let cause = ''
  let accepted = false // the bridge took the secret once
  let ended = false // the bridge refused it
  let closed = false
  let askChannel = null
  let sink = null // where this tab's events go
  let stream = null // { channel, source, release }
  let holder = '' // the tab whose open stream brings this tab's events
  let known = false // a stream was open for this tab before
  let markOpen
  const opened = new Promise((resolve) => (markOpen = resolve))
  const endedHandlers = new Set()
  const noSessionHandlers = new Set()
  const resumedHandlers = new Set()

  function takeSecret() {
    let stored = ''
    try {
      stored = storage?.getItem(SECRET_KEY) || ''
    } catch {
      // unreadable: none kept
    }
    if (!win?.location || !win.history) return stored
    const url = new URL(win.location.href)
    const token = url.searchParams.get('token')
    if (token === null) return stored
    url.searchParams.delete('token')
    win.history.replaceState(win.history.state, '', url.pathname + url.search + url.hash)
    keep(token)
    return token
  }

  function keep(value) {
    try {
      storage?.setItem(SECRET_KEY, value)
    } catch {
      // as above
    }
  }

  // A top-level tab that the page itself opened, or that the bridge saw the user open.
  function causeOfAsking() {
    try {
      if (!win || win.top !== win) return NO_SESSION.none
      if (win.opener) return win.opener.location.origin === win.location.origin ? '' : NO_SESSION.none
    } catch {
      return NO_SESSION.none // an opener of another origin
    }
    const entry = win.performance?.getEntriesByType?.('navigation')?.[0]
    return entry?.serverTiming?.some((t) => t.name === OWN_NAVIGATION) ? '' : NO_SESSION.unconfirmed
  }

  function openAskChannel() {
    if (!askChannel && !closed) {
      askChannel = channel(ASK_CHANNEL)
      askChannel?.addEventListener('message', (m) => {
        // The tab whose stream the bridge holds open answers: its secret is this run's.
        if (m.data?.ask === true && secret && holder === self && !ended) askChannel.postMessage({ secret })
      })
    }
    return askChannel
  }

  function ask() {
    const ch = openAskChannel()
    if (!ch) return Promise.resolve('')
    return new Promise((resolve) => {
      const take = (m) => {
        const given = typeof m.data?.secret === 'string' ? m.data.secret : ''
        if (given) done(given)
      }
      const done = (value) => {
        clearTimeout(timer)
        ch.removeEventListener('message', take)
        resolve(value)
      }
      const timer = setTimeout(() => done(''), askMs)
      ch.addEventListener('message', take)
      ch.postMessage({ ask: true })
    })
  }

  function noSession(why) {
    cause = why
    for (const handler of [...noSessionHandlers]) handler(why)
  }

  function found(given) {
    if (!given) return ''
    secret = given
    cause = ''
    keep(given)
    if (sink) join()
    return given
  }

  let ready
  if (secret) {
    openAskChannel()
    ready = Promise.resolve(secret)
  } else {
    const why = causeOfAsking()
    ready = why
      ? Promise.resolve('').then(() => (noSession(why), ''))
      : ask().then((given) => found(given) || (noSession(NO_SESSION.none), ''))
  }

  // ---- the one stream of the tabs of this secret ----

  function deliver(event) {
    if (sink && event && typeof event.name === 'string') sink(event.name, event.data === undefined ? null : event.data)
  }

  function streamOpen(id) {
    if (holder === id) return
    holder = id
    accepted = true // the bridge holds a stream of this secret open
    // Another tab took the stream over, or it came back: what came meanwhile was missed.
    if (known) for (const handler of [...resumedHandlers]) handler()
    known = true
    markOpen()
  }

  function join() {
    if (stream || closed || !secret) return
    const name = STREAM_NAME + tagOf(secret)
    const ch = locks ? channel(name) : null
    stream = { channel: ch, shared: !!ch, source: null, release: null }
    if (!ch) return lead()
    ch.addEventListener('message', (m) => {
      const d = m.data || {}
      if (d.hello) {
        if (holder === self) ch.postMessage({ open: self })
      } else if (typeof d.open === 'string') streamOpen(d.open)
      else if (typeof d.down === 'string') {
        if (holder === d.down) holder = ''
      } else if (d.refused) refused()
      else if (d.event) deliver(d.event)
    })
    ch.postMessage({ hello: true })
    // Whoever holds the lock holds the stream; when its tab closes, the next tab waiting takes it.
    Promise.resolve()
      .then(() =>
        locks.request(name, () => new Promise((release) => {
          if (closed) return release()
          stream.release = release
          lead()
        })),
      )
      .catch(() => {
        // locks refused: a stream of its own
        stream.shared = false
        ch.close()
        lead()
      })
  }

  function post(message) {
    try {
      if (stream?.shared) stream.channel.postMessage(message)
    } catch {
      // closed
    }
  }

  function lead() {
    if (closed || stream.source || typeof Source !== 'function') return
    // A stream cannot send headers: its URL carries the secret (the bridge's answers send no Referer).
    const url = `${EVENTS_URL}?token=${encodeURIComponent(secret)}`
    const source = new Source(url)
    stream.source = source
    source.onopen = () => {
      streamOpen(self)
      post({ open: self })
    }
    // A lost connection is tried again by the browser. A stream closed for good is a refusal (the
    // program was started again) only when the bridge says so: a tab going away has its loads
    // cancelled too, before its pagehide, and must not end the other tabs' session.
    source.onerror = () => {
      if (holder === self) holder = ''
      post({ down: self })
      if (source.readyState !== 2) return
      probe(url).then((refusing) => {
        if (closed || stream.source !== source) return
        if (refusing) {
          post({ refused: true })
          return refused()
        }
        stream.source = null
        setTimeout(lead, RETRY_MS)
      })
    }
    source.onmessage = (message) => {
      let event
      try {
        event = JSON.parse(message.data)
      } catch {
        return
      }
      if (!event || typeof event.name !== 'string') return
      post({ event: { name: event.name, data: event.data } })
      deliver(event)
    }
  }

  // ---- the bridge's answers ----

  function refused() {
    ended = true
    if (accepted && endedHandlers.size > 0) {
      for (const handler of [...endedHandlers]) handler()
      return
    }
    // Refused before it ever worked (a reload after the program started again): nothing on the
    // page to keep.
    if (cause !== NO_SESSION.ended) noSession(NO_SESSION.ended)
  }

  return {
    // Resolves once the tab knows its secret ('' when it has none).
    ready: () => ready,
    get cause() {
      return cause
    },
    get ended() {
      return ended
    },
    // The secret's header, for a request to the page's own origin only.
    headers(url) {
      const own = !win?.location || new URL(url, win.location.href).origin === win.location.origin
      return secret && own ? { [SECRET_HEADER]: secret } : {}
    },
    // Only the gate answers 403: the page's secret is not the program's.
    answered(status) {
      if (!secret) return
      if (status !== 403) accepted = true
      else refused()
    },
    // The user's click in a tab whose opening nothing vouched for: asks the open tabs now.
    async openHere(event) {
      if (cause !== NO_SESSION.unconfirmed || !event?.isTrusted) return ''
      const given = found(await ask())
      if (!given) noSession(NO_SESSION.none)
      else ready = Promise.resolve(given)
      return given
    },
    // The tab's events go to `to(name, data)`; the stream is joined once the secret is known.
    listen(to) {
      if (sink) return
      sink = to
      ready.then(() => join())
    },
    eventsReady: () => opened,
    onEnded(handler) {
      endedHandlers.add(handler)
      return () => endedHandlers.delete(handler)
    },
    // Told each cause of no session as it is found.
    onNoSession(handler) {
      noSessionHandlers.add(handler)
      if (cause) queueMicrotask(() => noSessionHandlers.has(handler) && cause && handler(cause))
      return () => noSessionHandlers.delete(handler)
    },
    // Told when events may have been missed (another tab took the stream over, or it came back):
    // what a view shows from events is to be read again.
    onResumed(handler) {
      resumedHandlers.add(handler)
      return () => resumedHandlers.delete(handler)
    },
    // As the tab's closing does: gives the stream to the next tab.
    close() {
      closed = true
      if (stream?.source) {
        stream.source.close()
        if (holder === self) post({ down: self })
      }
      stream?.release?.()
      if (stream?.shared) stream.channel.close()
      askChannel?.close()
    },
  }
}
