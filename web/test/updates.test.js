import { describe, expect, it, vi } from 'vitest'
import { checkDelay, createUpdateScheduler, reminderKey } from '../src/pro/updates/schedule.js'
import { downloadNotes, failureKey, formatSize, installLabel, noticeShown, progressPercent } from '../src/pro/updates/notice.js'
import { fakeClock } from './clock.js'

function memoryStorage() {
  const m = new Map()
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), map: m }
}

const state = (extra) => ({ stage: 'current', channel: 'stable', environment: 'production', currentVersion: '1.4.0', ...extra })

function rig(answers, extra = {}) {
  const clock = fakeClock(1_000_000)
  const storage = extra.storage || memoryStorage()
  const api = {
    GetState: vi.fn(async () => state({ stage: 'idle' })),
    CheckForUpdates: vi.fn(async () => {
      const a = answers.shift()
      if (a instanceof Error) throw a
      return a
    }),
    StartDownload: vi.fn(),
    CancelDownload: vi.fn(),
    InstallUpdate: vi.fn(),
    ...extra.api,
  }
  const views = []
  const s = createUpdateScheduler({ api, clock, storage, onChange: (v) => views.push(v) })
  return { s, api, clock, storage, views }
}

describe('update check schedule', () => {
  it('checks 5 s after the start, then after 60, 300 and 900 s while failing, back to the channel interval on success', async () => {
    const failed = state({ stage: 'failed', errorCode: 'network' })
    const results = [failed, failed, failed, failed, state(), failed, state()]
    const { s, api, clock } = rig([])
    const start = clock.now()
    const times = []
    api.CheckForUpdates.mockImplementation(async () => {
      times.push(clock.now())
      return results.shift()
    })
    s.start()
    await clock.advance(4999)
    expect(times).toEqual([])
    await clock.advance(2 * 3600_000)
    const waits = times.slice(0, 6).map((t, i) => (t - (i ? times[i - 1] : start)) / 1000)
    expect(waits).toEqual([5, 60, 300, 900, 900, 3600])
    expect(s.failures()).toBe(0)
    s.stop()
    expect(clock.pending()).toEqual([])
  })

  it.each([
    ['dev', 15 * 60_000],
    ['beta', 60 * 60_000],
    ['stable', 60 * 60_000],
  ])('the %s channel checks again after its interval', (channel, ms) => {
    expect(checkDelay(0, channel)).toBe(ms)
  })

  it('an automatic check while downloading only plans the next; a failed poll and a failed check read as bridge_failed', async () => {
    const downloading = (n) => state({ stage: 'downloading', latestVersion: '1.5.0', receivedBytes: n, totalBytes: 10 })
    const GetState = vi.fn().mockResolvedValueOnce(state({ stage: 'idle' })).mockResolvedValue(downloading(5))
    const { s, api, clock, views } = rig([state({ stage: 'available', latestVersion: '1.5.0' }), new Error('bridge down')], {
      api: { StartDownload: vi.fn(async () => downloading(1)), GetState },
    })
    s.start()
    await clock.advance(5000)
    await s.download()
    await clock.advance(500)
    expect(views.at(-1).state.receivedBytes).toBe(5)
    await clock.advance(3_600_000)
    expect(api.CheckForUpdates).toHaveBeenCalledTimes(1)
    GetState.mockRejectedValue(new Error('gone'))
    await clock.advance(500)
    expect(views.at(-1).state).toMatchObject({ stage: 'failed', errorCode: 'bridge_failed', latestVersion: '1.5.0' })
    await clock.advance(3_600_000)
    expect(api.CheckForUpdates).toHaveBeenCalledTimes(2)
    expect(views.at(-1).state).toMatchObject({ stage: 'failed', errorCode: 'bridge_failed', latestVersion: '', releaseNotes: [] })
    s.stop()
  })

  it('a version found twice by automatic checks stays dismissed; a manual check shows it again', async () => {
    const found = () => state({ stage: 'available', latestVersion: '1.5.0' })
    const storage = memoryStorage()
    const { s, clock, views } = rig([found(), found(), found()], { storage })
    s.start()
    await clock.advance(5000)
    expect(storage.map.get(reminderKey(found()))).toBe('1')
    expect(noticeShown(views.at(-1).state, views.at(-1).dismissed)).toBe(true)
    await clock.advance(3_600_000)
    expect(views.at(-1).dismissed).toBe('1.5.0')
    expect(noticeShown(views.at(-1).state, views.at(-1).dismissed)).toBe(false)
    await s.check()
    expect(noticeShown(views.at(-1).state, views.at(-1).dismissed)).toBe(true)
    s.stop()
  })

  it('a page that starts on a version reminded of before keeps the notice quiet', async () => {
    const storage = memoryStorage()
    const known = state({ stage: 'available', latestVersion: '1.5.0' })
    storage.setItem(reminderKey(known), '1')
    const { s, clock, views } = rig([], { storage, api: { GetState: vi.fn(async () => known) } })
    s.start()
    await clock.advance(0)
    expect(views.at(-1)).toMatchObject({ dismissed: '1.5.0' })
    expect(noticeShown(views.at(-1).state, views.at(-1).dismissed)).toBe(false)
    s.stop()
  })

  it('going online checks at once; focus only once the plan is due', async () => {
    const { s, api, clock } = rig([state(), state(), state()])
    s.start()
    await clock.advance(5000)
    s.wake()
    expect(api.CheckForUpdates).toHaveBeenCalledTimes(1)
    await s.online()
    expect(api.CheckForUpdates).toHaveBeenCalledTimes(2)
    s.stop()
  })
})

describe('update notice', () => {
  it.each([
    ['available', '1.5.0', '', true],
    ['available', '1.5.0', '1.5.0', false],
    ['current', '1.5.0', '', false],
    ['idle', '', '', false],
    ['failed', '1.5.0', '', true],
    ['cancelled', '1.5.0', '', true],
    ['unavailable', '1.5.0', '', false],
  ])('stage %s, latest "%s", dismissed "%s": shown %s', (stage, latestVersion, dismissed, shown) => {
    expect(noticeShown({ stage, latestVersion }, dismissed)).toBe(shown)
  })

  it('tells sizes in powers of 1000, progress, notes and labels', () => {
    expect([999, 1000, 1_500_000, 2_000_000_000].map(formatSize)).toEqual(['999 B', '1.0 KB', '1.5 MB', '2.0 GB'])
    expect(progressPercent({ stage: 'downloading', receivedBytes: 1, totalBytes: 3 })).toBe(33)
    expect(progressPercent({ stage: 'verifying', receivedBytes: 0, totalBytes: 0 })).toBe(100)
    expect(progressPercent({ stage: 'downloading', receivedBytes: 5, totalBytes: 0 })).toBe(0)
    expect(downloadNotes({ stage: 'downloading', retryAttempt: 1, resuming: true, downloadSource: 'mirror' })).toEqual([
      'updates.retrying',
      'updates.resuming',
      'updates.mirror',
    ])
    expect(['manual', 'installer', 'other'].map(installLabel)).toEqual(['updates.openFolder', 'updates.startInstaller', 'updates.install'])
    const known = (k) => k === 'updates.bridge_failed'
    expect([failureKey('bridge_failed', known), failureKey('disk_full', known), failureKey('', known)]).toEqual([
      'updates.bridge_failed',
      'updates.failed',
      'updates.failed',
    ])
  })
})
