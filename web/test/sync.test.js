import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { dispatch, resumeTabs } from '../src/bridge/transport.js'
import { SyncSettings } from '../src/bridge/models.js'
import {
  DEFAULT_QUOTA,
  badgeOf,
  countdownText,
  formatBytes,
  secondsUntil,
  syncErrorKey,
  unavailableKey,
  usageOf,
} from '../src/pro/sync/rules.js'

// The tab's stream handed over (or back): told as the session tells it.
vi.mock('../src/bridge/transport.js', async (real) => {
  const resumed = new Set()
  return {
    ...(await real()),
    onResumed: (handler) => (resumed.add(handler), () => resumed.delete(handler)),
    resumeTabs: () => resumed.forEach((handler) => handler()),
  }
})
vi.mock('../src/bindings/proService.js', () => ({
  SyncSettingsState: vi.fn(),
  SyncConflictCopies: vi.fn(async () => []),
  SyncNow: vi.fn(),
  CompleteSyncEnable: vi.fn(),
  DisableSync: vi.fn(),
  ResetSync: vi.fn(),
}))
const api = await import('../src/bindings/proService.js')
const { useSyncStore } = await import('../src/pro/stores/sync.js')
const { useAccountStore } = await import('../src/pro/stores/account.js')

describe('sync views', () => {
  const state = (s) => new SyncSettings(s)
  it.each([
    ['off and clean', {}, null],
    ['off with a conflict', { conflictCount: 2 }, 'pro.syncBadgeConflicts'],
    ['off with a recorded error', { lastError: 'x' }, 'pro.syncBadgeError'],
    ['on', { enabled: true }, 'pro.syncBadgeEnabled'],
    ['pending', { enabled: true, pendingOps: 3 }, 'pro.syncBadgePending'],
    ['syncing over pending', { enabled: true, syncing: true, pendingOps: 3 }, 'pro.syncBadgeSyncing'],
    ['conflicts over syncing', { enabled: true, syncing: true, conflictCount: 1 }, 'pro.syncBadgeConflicts'],
    ['error over conflicts', { enabled: true, conflictCount: 1, lastError: 'boom' }, 'pro.syncBadgeError'],
    ['unavailable over everything', { enabled: true, settingsUnavailable: true, lastError: 'boom', conflictCount: 1 }, 'pro.syncBadgeUnavailable'],
    ['unavailable while off', { settingsUnavailable: true }, 'pro.syncBadgeUnavailable'],
  ])('badge: %s', (_, s, key) => {
    expect(badgeOf(state(s))?.key ?? null).toBe(key)
  })

  it('a state missing members reads as zero values', () => {
    const s = state({ enabled: true, usedBytes: 'lots', conflictCount: null })
    expect([s.usedBytes, s.conflictCount, s.lastError, s.settingsUnavailable]).toEqual([0, 0, '', false])
    expect(badgeOf(state(null))).toBeNull()
  })

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1.5 * 1024 * 1024, '1.5 MB'],
    [1073741824, '1 GB'],
    [5 * 1024 ** 4, '5120 GB'],
    [-5, '0 B'],
  ])('%s bytes read %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text)
  })

  it('usage is measured against the quota, the default 1 GiB when none is given', () => {
    expect(usageOf(state({ usedBytes: 268435456 }))).toEqual({ used: 268435456, quota: DEFAULT_QUOTA, percent: 25 })
    expect(usageOf(state({ usedBytes: 3000, quotaBytes: 2000 })).percent).toBe(100)
  })

  it.each([
    ['LEGACY_UNLOCK_REQUIRED: passphrase vault', 'pro.syncLegacyUnavailable'],
    ['server: SYNC_ACCOUNT_MISMATCH', 'pro.syncAccountMismatch'],
    ['SYNC_KEY_MISMATCH', 'pro.syncKeyMismatch'],
    ['SYNC_RECOVERY_FAILED: no envelope', 'pro.syncRecoveryFailed'],
    ['wrapped SYNC_RECOVERY_FAILED: no envelope', ''],
    ['SYNC_DISABLED: Cloud sync is disabled for this account', ''],
    ['sync is locked', ''],
  ])('error %j maps to %j', (text, key) => {
    expect(syncErrorKey(text)).toBe(key)
  })

  it('the unavailable notice names the kind and counts down to the retry', () => {
    expect(['rate_limit', 'network', 'session', 'service', '', 'odd'].map(unavailableKey)).toEqual([
      'pro.syncUnavailable_rate_limit', 'pro.syncUnavailable_network', 'pro.syncUnavailable_session',
      'pro.syncUnavailable_service', 'pro.syncUnavailable', 'pro.syncUnavailable',
    ])
    const now = Date.parse('2026-03-11T10:00:00Z')
    expect(secondsUntil('2026-03-11T10:01:05Z', now)).toBe(65)
    expect(secondsUntil('2026-03-11T09:59:00Z', now)).toBe(0)
    expect(secondsUntil('', now)).toBe(0)
    expect([65, 9, 0, 600].map(countdownText)).toEqual(['1:05', '0:09', '0:00', '10:00'])
  })
})

describe('sync store', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    vi.clearAllMocks()
  })

  it('reads the state on "pro:sync-state" and every 60 s, and drops it when the account changes', async () => {
    let every = null
    const stopTimer = vi.fn()
    api.SyncSettingsState.mockResolvedValue({ enabled: true, conflictCount: 1 })
    useAccountStore().apply({ loggedIn: true, userId: 'u-1' })
    const store = useSyncStore()
    const stop = store.start({ setInterval: (fn, ms) => ((every = [fn, ms]), 7), clearInterval: stopTimer })
    await vi.waitFor(() => expect(store.state.enabled).toBe(true))
    expect(every[1]).toBe(60000)
    dispatch('pro:sync-state', { syncing: true })
    every[0]()
    await vi.waitFor(() => expect(api.SyncSettingsState).toHaveBeenCalledTimes(3))

    // Another account: the old state goes at once, and an answer for the old account is dropped.
    let answer
    api.SyncSettingsState.mockImplementationOnce(() => new Promise((r) => (answer = r)))
    dispatch('pro:sync-state', null)
    dispatch('pro:state:changed', { loggedIn: true, userId: 'u-2' })
    expect(store.state.enabled).toBe(false)
    await vi.waitFor(() => expect(store.state.conflictCount).toBe(1))
    answer({ enabled: true, conflictCount: 9 })
    await new Promise((r) => setTimeout(r, 0))
    expect(store.state.conflictCount).toBe(1)
    stop()
    expect(stopTimer).toHaveBeenCalledWith(7)
  })

  it('reads the state, the tasks and the conflicts again when the stream may have missed a pull', async () => {
    api.SyncSettingsState.mockResolvedValue({ enabled: true })
    const tasksChanged = vi.fn()
    const store = useSyncStore()
    const stop = store.start({ onTasksChanged: tasksChanged, setInterval: () => 0, clearInterval: () => {} })
    await vi.waitFor(() => expect(api.SyncSettingsState).toHaveBeenCalledTimes(1))
    const conflictReads = api.SyncConflictCopies.mock.calls.length
    resumeTabs()
    await vi.waitFor(() => expect(api.SyncSettingsState).toHaveBeenCalledTimes(2))
    expect(tasksChanged).toHaveBeenCalledTimes(1)
    expect(api.SyncConflictCopies.mock.calls.length).toBe(conflictReads + 1)
    stop()
  })

  it('reads the conflicts again when the account arrives or changes; an answer a newer read overtook is dropped', async () => {
    api.SyncSettingsState.mockResolvedValue({ conflictCount: 2 })
    const store = useSyncStore()
    const account = useAccountStore()
    const stop = store.start({ setInterval: () => 0, clearInterval: () => {} })
    const ids = () => store.conflicts.map((c) => c.id)
    const held = () => {
      let answer
      api.SyncConflictCopies.mockImplementationOnce(() => new Promise((r) => (answer = r)))
      return (list) => answer(list)
    }
    const settled = () => new Promise((r) => setTimeout(r, 0))

    // The view asks before the account has answered; the account's arrival asks again.
    const early = held()
    store.loadConflicts()
    api.SyncConflictCopies.mockResolvedValueOnce([{ id: 1 }, { id: 2 }])
    account.apply({ loggedIn: true, userId: 'u-1' })
    await vi.waitFor(() => expect(ids()).toEqual([1, 2]))
    early([])
    await settled()
    expect(ids()).toEqual([1, 2])

    // Two reads of the same account: the older one answering last changes nothing.
    const slow = held()
    store.loadConflicts()
    api.SyncConflictCopies.mockResolvedValueOnce([{ id: 2 }])
    store.loadConflicts()
    await vi.waitFor(() => expect(ids()).toEqual([2]))
    slow([{ id: 1 }, { id: 2 }])
    await settled()
    expect(ids()).toEqual([2])

    // Signed out and in again: the list goes, then comes back read anew.
    api.SyncConflictCopies.mockRejectedValueOnce(new Error('sign in required'))
    account.apply({ loggedIn: false })
    expect(ids()).toEqual([])
    api.SyncConflictCopies.mockResolvedValueOnce([{ id: 2 }, { id: 3 }])
    account.apply({ loggedIn: true, userId: 'u-1' })
    await vi.waitFor(() => expect(ids()).toEqual([2, 3]))
    expect(store.conflictsError).toBe('')
    stop()
  })

  it('one action at a time; a failure keeps its text and the state is read again', async () => {
    api.SyncSettingsState.mockResolvedValue({ enabled: true })
    api.SyncNow.mockRejectedValueOnce(new Error('SYNC_DISABLED: Cloud sync is disabled for this account'))
    const store = useSyncStore()
    const first = store.syncNow()
    expect(await store.turnOff()).toBe(false)
    expect(await first).toBe(false)
    expect(api.DisableSync).not.toHaveBeenCalled()
    expect(store.error).toBe('SYNC_DISABLED: Cloud sync is disabled for this account')
    expect(api.SyncSettingsState).toHaveBeenCalledTimes(1)
    expect(await store.turnOff()).toBe(true)
    expect(store.error).toBe('')
  })
})
