import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'

class FakeEventSource {
  static instances = []
  constructor(url) {
    this.url = url
    FakeEventSource.instances.push(this)
  }
  emit(data) {
    this.onmessage({ data: typeof data === 'string' ? data : JSON.stringify(data) })
  }
}

describe('event subscription', () => {
  let transport
  beforeAll(async () => {
    vi.stubGlobal('EventSource', FakeEventSource)
    history.replaceState(null, '', '/?token=unit-test')
    transport = await import('../src/bridge/transport.js')
  })
  afterAll(() => vi.unstubAllGlobals())

  it('opens one stream and hands each event its payload', async () => {
    const due = []
    const other = []
    const stop = transport.on('todo:reminders-due', (d) => due.push(d))
    transport.on('todo:sync-changed', (d) => other.push(d))
    await vi.waitFor(() => expect(FakeEventSource.instances).toHaveLength(1))
    const [source] = FakeEventSource.instances
    expect(source.url).toBe('/_kyv/events?token=unit-test')

    source.emit({ name: 'todo:reminders-due', data: { count: 2, missed: false } })
    source.emit({ name: 'todo:sync-changed', data: null })
    source.emit({ name: 'todo:sync-changed' })
    source.emit({ name: 'todo:unheard', data: 1 })
    source.emit('not json')
    source.emit({ data: 'no name' })
    expect(due).toEqual([{ count: 2, missed: false }])
    expect(other).toEqual([null, null])

    stop()
    source.emit({ name: 'todo:reminders-due', data: { count: 3 } })
    expect(due).toHaveLength(1)
  })

  it('keeps delivering to other handlers when one fails, and off removes one handler', () => {
    const seen = []
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {})
    const bad = () => {
      throw new Error('boom')
    }
    const good = (d) => seen.push(d)
    transport.on('todo:login-return', bad)
    transport.on('todo:login-return', good)
    const [source] = FakeEventSource.instances
    source.emit({ name: 'todo:login-return', data: null })
    transport.off('todo:login-return', bad)
    source.emit({ name: 'todo:login-return', data: null })
    expect(seen).toEqual([null, null])
    expect(spy).toHaveBeenCalledTimes(1)
    expect(FakeEventSource.instances).toHaveLength(1)
  })
})
