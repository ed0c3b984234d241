import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { dispatch } from '../src/bridge/transport.js'

vi.mock('../src/bindings/proService.js', () => ({
  GetAIPrivacy: vi.fn(),
  StartTodoVoice: vi.fn(async () => {}),
  FinishTodoVoice: vi.fn(),
  CancelTodoVoice: vi.fn(async () => {}),
  StartProjectAnalysis: vi.fn(),
  GetProjectAnalysis: vi.fn(),
  CancelProjectAnalysis: vi.fn(),
}))
const api = await import('../src/bindings/proService.js')
const { onAccountSwitch } = await import('../src/stores/sweep.js')
const { identityOf, useAccountStore } = await import('../src/pro/stores/account.js')
const { usePrivacyStore } = await import('../src/pro/stores/privacy.js')
const { useVoiceStore } = await import('../src/pro/stores/voice.js')
const { useAnalysisStore } = await import('../src/pro/stores/analysis.js')

const U1 = { loggedIn: true, userId: 'u-1', deviceId: 'd-1' }

describe('the account sweep', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    vi.clearAllMocks()
  })

  it.each([
    ['signing in', { loggedIn: false }, U1, true],
    ['the same user on another device', U1, { ...U1, deviceId: 'd-2' }, false],
    ['another user', U1, { loggedIn: true, userId: 'u-2' }, true],
    ['signing out', U1, { loggedIn: false }, true],
  ])('%s: the resets run once each, after the account is the new one', (_, before, after, swept) => {
    const account = useAccountStore()
    account.apply(before)
    const seen = []
    const offs = [0, 1].map((i) => onAccountSwitch(() => seen.push([i, identityOf(account.account)])))
    dispatch('pro:state:changed', { data: after })
    expect(seen).toEqual(swept ? [0, 1].map((i) => [i, identityOf(after)]) : [])

    // Once nothing is registered, nothing runs and the account is no longer followed here.
    offs.forEach((off) => off())
    dispatch('pro:state:changed', { data: { loggedIn: true, userId: 'u-3' } })
    expect(seen.length).toBe(swept ? 2 : 0)
    expect(account.account.userId).not.toBe('u-3')
  })

  it("another account clears each store's data of the one before", async () => {
    const account = useAccountStore()
    account.apply(U1)
    api.GetAIPrivacy.mockResolvedValueOnce({ mode: 'consent', recipients: [{ reviewId: 'r-1' }] })
    const privacy = usePrivacyStore()
    await privacy.load()
    const session = useVoiceStore().open({ uuid: () => 'cap-1', setTimeout: () => 0, clearTimeout() {} })
    await session.start()
    const switched = vi.fn()
    api.StartProjectAnalysis.mockResolvedValueOnce({ id: 'job-1', state: 'complete' })
    const analysis = useAnalysisStore()
    const view = analysis.open({ switched })
    await view.start('p-1', 'question')
    expect([privacy.mode, session.state, analysis.lastJob('p-1')]).toEqual(['consent', 'recording', 'job-1'])

    api.GetAIPrivacy.mockResolvedValueOnce({ mode: '', recipients: [] })
    dispatch('pro:state:changed', { data: { loggedIn: true, userId: 'u-2' } })
    expect(session.state).toBe('idle')
    expect(api.CancelTodoVoice).toHaveBeenCalledWith('cap-1')
    expect(analysis.lastJob('p-1')).toBeUndefined()
    expect(switched).toHaveBeenCalledTimes(1)
    expect(privacy.recipients).toEqual([])
    await vi.waitFor(() => expect(api.GetAIPrivacy).toHaveBeenCalledTimes(2))

    // Closed views are left out of the next change.
    session.close()
    view.dispose()
    dispatch('pro:state:changed', { data: { loggedIn: false } })
    expect(switched).toHaveBeenCalledTimes(1)
  })
})
