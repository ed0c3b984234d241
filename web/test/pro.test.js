import { describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { reactive } from 'vue'
import { dispatch } from '../src/bridge/transport.js'
import { proExtension } from '../src/pro/index.js'
import { useAccountStore } from '../src/pro/stores/account.js'
import { useTimerStore } from '../src/stores/timer.js'

describe('the extension area', () => {
  it('follows the account: its state is kept and the timer is read again, until the tracker stops', async () => {
    setActivePinia(createPinia())
    const timer = useTimerStore()
    const idle = { sessionUuid: '', taskUuid: '', totalSeconds: 0, remainingSeconds: 0, running: false, paused: false, reason: '' }
    const api = { GetFocusTimerState: vi.fn(async () => idle), GetFocusTaskChoices: vi.fn(async () => []) }
    const tracker = proExtension.trackTimer({ timer, todo: reactive({ revision: 0 }), notifyEnd: vi.fn(), api })
    await vi.waitFor(() => expect(api.GetFocusTimerState).toHaveBeenCalledTimes(1))

    dispatch('pro:state:changed', { data: { loggedIn: true, userId: 'u-1' } })
    await vi.waitFor(() => expect(api.GetFocusTimerState).toHaveBeenCalledTimes(2))
    expect(useAccountStore().account).toMatchObject({ loggedIn: true, userId: 'u-1', email: '' })

    tracker.stop()
    dispatch('pro:state:changed', { loggedIn: false })
    expect(api.GetFocusTimerState).toHaveBeenCalledTimes(2)
  })
})
