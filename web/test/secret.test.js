import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

// The launch's secret: taken from the start URL once, kept by this tab, sent by the page itself,
// and only to its own origin; handed to another tab of the origin only by a tab the bridge holds.
describe('the bridge secret', () => {
  let requests
  let sources
  let replaced
  let status
  beforeEach(() => {
    vi.resetModules()
    sessionStorage.clear()
    requests = []
    sources = []
    replaced = []
    status = 200
    vi.stubGlobal('fetch', async (url, init) => {
      requests.push({ url, headers: init.headers || {} })
      return new Response(status === 200 ? '{"result":1}' : 'forbidden', { status })
    })
    // The stream opens when the test says so, or is refused.
    vi.stubGlobal(
      'EventSource',
      class {
        static CLOSED = 2
        constructor(url) {
          this.readyState = 0
          sources.push(this)
          this.url = url
        }
        open() {
          this.readyState = 1
          this.onopen()
        }
        refuse() {
          this.readyState = 2
          this.onerror()
        }
      },
    )
    const real = window.location
    vi.stubGlobal('location', {
      get href() {
        return real.href
      },
      get origin() {
        return real.origin
      },
      replace: (url) => replaced.push(url),
    })
  })
  afterEach(() => vi.unstubAllGlobals())

  // The transport of a tab opened at `address`, with a fresh session storage.
  async function tab(address) {
    vi.resetModules()
    sessionStorage.clear()
    history.replaceState(null, '', address)
    return import('../src/bridge/transport.js')
  }
  const stream = async (t) => {
    t.on('todo:tick', () => {})
    await vi.waitFor(() => expect(sources.length).toBeGreaterThan(0))
    return sources.at(-1)
  }

  it('leaves the address bar and goes with calls, the stream and data reads of the origin', async () => {
    const t = await tab('/calendar?token=s3cret&view=week#day')
    const { pathname, search, hash } = new URL(location.href)
    expect(pathname + search + hash).toBe('/calendar?view=week#day')
    expect(document.cookie).toBe('')
    await t.invoke('x.Y.Z')
    await t.fetchData('/attachments/a.png')
    await t.fetchData('https://elsewhere.example/a.png')
    expect(requests.map((r) => r.headers['X-Kyv-Token'])).toEqual(['s3cret', 's3cret', undefined])
    expect((await stream(t)).url).toBe('/_kyv/events?token=s3cret')

    // A reload of the tab finds it again.
    vi.resetModules()
    const reloaded = await import('../src/bridge/transport.js')
    await reloaded.invoke('x.Y.Z')
    expect(requests.at(-1).headers['X-Kyv-Token']).toBe('s3cret')
    expect(replaced).toEqual([])
  })

  it('is handed to a new tab by an open tab whose stream the bridge holds, and made up nowhere', async () => {
    // An open tab whose stream is not open (not yet, or no longer) does not answer: the new tab
    // is told it has no session, and sends nothing.
    const unsure = await tab('/?token=unsure')
    await stream(unsure)
    const lone = await tab('/')
    await expect(lone.invoke('x.Y.Z')).rejects.toThrow('no session in this tab')
    expect(replaced).toEqual(['/_kyv/session'])
    expect(requests).toEqual([])

    const holder = await tab('/?token=live')
    ;(await stream(holder)).open()
    const given = await tab('/archive')
    await given.invoke('x.Y.Z')
    expect(requests.at(-1).headers['X-Kyv-Token']).toBe('live')
    expect(sessionStorage.getItem('kyv-bridge-secret')).toBe('live')
    expect((await stream(given)).url).toBe('/_kyv/events?token=live')

    // A tab another origin opened never asks.
    vi.stubGlobal('opener', {
      get location() {
        throw new DOMException('cross-origin', 'SecurityError')
      },
    })
    const opened = await tab('/')
    await expect(opened.invoke('x.Y.Z')).rejects.toThrow('no session in this tab')
    expect(replaced).toEqual(['/_kyv/session', '/_kyv/session'])
  })

  it('refused after it worked, the page is told and stays; refused at once, the bridge says so', async () => {
    const t = await tab('/?token=old')
    const ended = vi.fn()
    t.onSessionEnded(ended)
    await t.invoke('x.Y.Z')
    status = 403
    await expect(t.invoke('x.Y.Z')).rejects.toThrow('bridge answered HTTP 403')
    expect(ended).toHaveBeenCalledTimes(1)
    ;(await stream(t)).refuse()
    expect(ended).toHaveBeenCalledTimes(2)
    expect(replaced).toEqual([])

    // A reload with the old secret: nothing to keep.
    vi.resetModules()
    const reloaded = await import('../src/bridge/transport.js')
    reloaded.onSessionEnded(ended)
    ;(await stream(reloaded)).refuse()
    expect(replaced).toEqual(['/?token='])
    expect(ended).toHaveBeenCalledTimes(2)
  })
})
