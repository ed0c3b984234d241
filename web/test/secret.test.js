import { describe, expect, it, vi } from 'vitest'
import { NO_SESSION } from '../src/bridge/session.js'
import { createTransport } from '../src/bridge/transport.js'
import { createBrowser, settle } from './tabs.js'

// The bridge answers every request with `status`; `requests` keeps what was sent.
function bridge() {
  const net = { status: 200, requests: [] }
  net.fetch = async (url, init) => {
    net.requests.push({ url, headers: init.headers || {} })
    return new Response(net.status === 200 ? '{"result":1}' : 'forbidden', { status: net.status })
  }
  return net
}

const ASK = 'kyv-bridge-secret'

// The launch's secret: taken from the start URL once, kept by this tab, sent by the page itself,
// and only to its own origin; handed to another tab of the origin only by the tab whose stream the
// bridge holds open, and only to a tab the user or the page opened.
describe('the bridge secret', () => {
  it('leaves the address bar and goes with calls, the stream and data reads of the origin', async () => {
    const browser = createBrowser()
    const net = bridge()
    const tab = browser.tab('/calendar?token=s3cret&view=week#day')
    expect(tab.address()).toBe('/calendar?view=week#day')
    const t = createTransport({ session: tab.session, fetch: net.fetch })
    await t.invoke('x.Y.Z')
    await t.fetchData('/attachments/a.png')
    await t.fetchData('https://elsewhere.example/a.png')
    expect(net.requests.map((r) => r.headers['X-Kyv-Token'])).toEqual(['s3cret', 's3cret', undefined])
    t.on('todo:tick', () => {})
    await settle()
    expect(browser.sources.map((s) => s.url)).toEqual(['/_kyv/events?token=s3cret'])

    // A reload of the tab finds it again.
    tab.session.close()
    const reloaded = createTransport({ session: browser.tab('/calendar', { storage: tab.storage }).session, fetch: net.fetch })
    await reloaded.invoke('x.Y.Z')
    expect(net.requests.at(-1).headers['X-Kyv-Token']).toBe('s3cret')
  })

  it('is handed on by the tab whose stream the bridge holds open, to tabs the user or the page opened', async () => {
    const browser = createBrowser()
    const net = bridge()
    // An open tab whose stream is not open (not yet, or no longer) does not answer: the new tab
    // has no session, and sends nothing.
    const unsure = browser.tab('/?token=unsure')
    unsure.session.listen(() => {})
    await settle()
    const lone = browser.tab('/')
    await expect(createTransport({ session: lone.session, fetch: net.fetch }).invoke('x.Y.Z')).rejects.toThrow('no session in this tab')
    expect(lone.session.cause).toBe(NO_SESSION.none)
    expect(net.requests).toEqual([])
    unsure.session.close()

    const holder = browser.tab('/?token=live')
    holder.session.listen(() => {})
    await settle()
    browser.sources.at(-1).open()
    for (const [what, opened] of [
      ['a link of the page opened in a new tab', {}],
      ['a window the page opened, fetch metadata or not', { opener: 'own', marked: false }],
    ]) {
      const given = browser.tab('/archive', opened)
      expect(await given.session.ready(), what).toBe('live')
      expect(given.storage.get('kyv-bridge-secret'), what).toBe('live')
      await createTransport({ session: given.session, fetch: net.fetch }).invoke('x.Y.Z')
      expect(net.requests.at(-1).headers['X-Kyv-Token'], what).toBe('live')
    }

    // Tabs another site may have opened, or a frame: none asks on its own.
    for (const [what, opened, cause] of [
      ['an opener of another origin', { opener: 'other' }, NO_SESSION.none],
      ['a frame', { framed: true }, NO_SESSION.none],
      ['no fetch metadata and no opener', { marked: false }, NO_SESSION.unconfirmed],
    ]) {
      const from = browser.count()
      const tab = browser.tab('/all-screen', opened)
      const causes = []
      tab.session.onNoSession((c) => causes.push(c))
      expect(await tab.session.ready(), what).toBe('')
      await settle()
      expect(causes, what).toEqual([cause])
      expect(browser.posted(ASK, from), what).toEqual([])
      expect(tab.storage.size, what).toBe(0)
    }

    // The last asks once the user clicks "Open here" in it; a click a script made does nothing.
    const from = browser.count()
    const unconfirmed = browser.tab('/calendar', { marked: false })
    await unconfirmed.session.ready()
    expect(await unconfirmed.session.openHere({ isTrusted: false })).toBe('')
    expect(browser.posted(ASK, from)).toEqual([])
    expect(await unconfirmed.session.openHere({ isTrusted: true })).toBe('live')
    expect(unconfirmed.session.cause).toBe('')
    expect(await unconfirmed.session.ready()).toBe('live')
    expect(unconfirmed.address()).toBe('/calendar')
  })

  it('refused after it worked, the page is told and stays; refused at once, the tab has no session', async () => {
    const browser = createBrowser()
    const net = bridge()
    const tab = browser.tab('/?token=old')
    const t = createTransport({ session: tab.session, fetch: net.fetch })
    const ended = vi.fn()
    const none = vi.fn()
    tab.session.onEnded(ended)
    tab.session.onNoSession(none)
    await t.invoke('x.Y.Z')
    net.status = 403
    await expect(t.invoke('x.Y.Z')).rejects.toThrow('bridge answered HTTP 403')
    expect(ended).toHaveBeenCalledTimes(1)
    t.on('todo:tick', () => {})
    await settle()
    browser.sources.at(-1).refuse()
    await settle()
    expect(ended).toHaveBeenCalledTimes(2)
    expect(none).not.toHaveBeenCalled()

    // A reload with the old secret: nothing to keep; the tab says its session ended.
    tab.session.close()
    const reloaded = browser.tab('/', { storage: tab.storage })
    reloaded.session.onEnded(ended)
    const causes = []
    reloaded.session.onNoSession((c) => causes.push(c))
    createTransport({ session: reloaded.session, fetch: net.fetch }).on('todo:tick', () => {})
    await settle()
    browser.sources.at(-1).refuse()
    await settle()
    expect(causes).toEqual([NO_SESSION.ended])
    expect(ended).toHaveBeenCalledTimes(2)
  })
})
