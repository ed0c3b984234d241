import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

// The launch's secret: taken from the start URL once, kept by this tab alone, sent by the page
// itself, and only to its own origin.
describe('the bridge secret', () => {
  let requests
  let sources
  beforeEach(() => {
    vi.resetModules()
    sessionStorage.clear()
    requests = []
    sources = []
    vi.stubGlobal('fetch', async (url, init) => {
      requests.push({ url, headers: init.headers || {} })
      return new Response('{"result":1}')
    })
    vi.stubGlobal(
      'EventSource',
      class {
        constructor(url) {
          sources.push(url)
        }
      },
    )
  })
  afterEach(() => vi.unstubAllGlobals())

  it('leaves the address bar and goes with calls, the stream and data reads of the origin', async () => {
    history.replaceState(null, '', '/calendar?token=s3cret&view=week#day')
    const t = await import('../src/bridge/transport.js')
    expect(location.pathname + location.search + location.hash).toBe('/calendar?view=week#day')
    expect(document.cookie).toBe('')
    await t.invoke('x.Y.Z')
    await t.fetchData('/attachments/a.png')
    await t.fetchData('https://elsewhere.example/a.png')
    t.on('todo:tick', () => {})
    expect(requests.map((r) => r.headers['X-Kyv-Token'])).toEqual(['s3cret', 's3cret', undefined])
    expect(sources).toEqual(['/_kyv/events?token=s3cret'])

    // A reload of the tab finds it again.
    vi.resetModules()
    const reloaded = await import('../src/bridge/transport.js')
    await reloaded.invoke('x.Y.Z')
    expect(requests.at(-1).headers['X-Kyv-Token']).toBe('s3cret')
  })

  it('is not made up where there is none', async () => {
    history.replaceState(null, '', '/')
    const t = await import('../src/bridge/transport.js')
    await t.invoke('x.Y.Z')
    t.on('todo:tick', () => {})
    expect(requests[0].headers['X-Kyv-Token']).toBeUndefined()
    expect(sources).toEqual(['/_kyv/events'])
  })
})
