import { describe, expect, it } from 'vitest'
import { createTransport } from '../src/bridge/transport.js'
import { createBrowser, settle } from './tabs.js'

// The tabs of the page hold one event stream together, whatever their number (a browser serves a
// host six connections at once): one tab holds it and passes its events on, the next takes over
// when it closes, and the tabs read again what they show from events once events may have been
// missed. A call the program leaves unanswered is told, not a silent spinner.
describe("the tabs' one event stream", () => {
  function tabsOf(browser, paths) {
    const tabs = []
    for (const path of paths) {
      const tab = browser.tab(path)
      tab.events = []
      tab.resumed = 0
      tab.ended = 0
      tab.session.onResumed(() => tab.resumed++)
      tab.session.onEnded(() => tab.ended++)
      tabs.push(tab)
    }
    return tabs
  }
  const listen = (tab) => createTransport({ session: tab.session }).on('pro:focus-state', (d) => tab.events.push(d))

  it('ten tabs hold one stream; its events reach each; the next tab takes it over', async () => {
    const browser = createBrowser()
    const [first] = tabsOf(browser, ['/?token=s'])
    listen(first)
    await settle()
    browser.sources[0].open()
    const others = tabsOf(browser, Array(9).fill('/focus'))
    for (const tab of others) {
      expect(await tab.session.ready()).toBe('s')
      listen(tab)
    }
    const tabs = [first, ...others]
    await settle()
    await Promise.all(tabs.map((t) => t.session.eventsReady()))
    expect(browser.sources.length).toBe(1)
    browser.sources[0].send('pro:focus-state', { n: 1 })
    await settle()
    for (const tab of tabs) expect(tab.events).toEqual([{ n: 1 }])
    expect(tabs.map((t) => t.resumed)).toEqual(tabs.map(() => 0))

    // The holder closes: one other tab opens the stream, and every tab reads again.
    first.session.close()
    await settle()
    expect(browser.open().length).toBe(1)
    expect(browser.sources.length).toBe(2)
    browser.sources[1].open()
    await settle()
    expect(others.map((t) => t.resumed)).toEqual(others.map(() => 1))
    browser.sources[1].send('pro:focus-state', { n: 2 })
    await settle()
    for (const tab of others) expect(tab.events).toEqual([{ n: 1 }, { n: 2 }])

    // A new tab is handed the secret by the new holder and joins its stream.
    const late = browser.tab('/timer')
    expect(await late.session.ready()).toBe('s')

    // A lost connection that comes back: events may have been missed meanwhile.
    browser.sources[1].drop()
    browser.sources[1].open()
    await settle()
    expect(others.map((t) => t.resumed)).toEqual(others.map(() => 2))

    // Refused (the program started again): every tab is told its session ended.
    browser.sources[1].refuse()
    await settle()
    expect(others.map((t) => t.ended)).toEqual(others.map(() => 1))
    expect(browser.sources.length).toBe(2)
  })

  it("a stream the browser cancels as its tab goes away ends no tab's session", async () => {
    const browser = createBrowser()
    const [first] = tabsOf(browser, ['/?token=s'])
    listen(first)
    await settle()
    browser.sources[0].open()
    const [second] = tabsOf(browser, ['/focus'])
    expect(await second.session.ready()).toBe('s')
    listen(second)
    await settle()
    browser.sources[0].cancel()
    await settle()
    expect([first.ended, second.ended]).toEqual([0, 0])
    first.session.close()
    await settle()
    browser.sources[1].open()
    browser.sources[1].send('pro:focus-state', { n: 1 })
    await settle()
    expect(second.events).toEqual([{ n: 1 }])
    expect(second.ended).toBe(0)
  })

  it('without the origin\'s locks each tab holds a stream of its own', async () => {
    const browser = createBrowser()
    const tabs = [browser.tab('/?token=s', { lockless: true }), browser.tab('/?token=s', { lockless: true })]
    for (const tab of tabs) {
      tab.events = []
      listen(tab)
    }
    await settle()
    expect(browser.sources.length).toBe(2)
    browser.sources.forEach((s, i) => (s.open(), s.send('pro:focus-state', i)))
    await settle()
    expect(tabs.map((t) => t.events)).toEqual([[0], [1]])
  })

  it('a call unanswered for a while says so and goes on waiting', async () => {
    let answer
    const fetch = () => new Promise((resolve) => (answer = resolve))
    const t = createTransport({ session: createBrowser().tab('/?token=s').session, fetch, waitingMs: 30 })
    const seen = []
    t.onWaiting((n) => seen.push(n))
    const call = t.invoke('x.Y.Z')
    await new Promise((r) => setTimeout(r, 80))
    expect(seen).toEqual([1])
    answer(new Response('{"result":7}'))
    expect(await call).toBe(7)
    expect(seen).toEqual([1, 0])
    const quick = createTransport({ session: createBrowser().tab('/?token=s').session, fetch: async () => new Response('{"result":1}'), waitingMs: 30 })
    quick.onWaiting((n) => seen.push(n))
    await quick.invoke('x.Y.Z')
    await new Promise((r) => setTimeout(r, 60))
    expect(seen).toEqual([1, 0])
  })
})
