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

describe('appearance synchronised with the account', async () => {
  const { createI18n } = await import('vue-i18n')
  const { createAppearance } = await import('../src/shell/appearance.js')
  const { accountAppearance } = await import('../src/pro/settings/appearance.js')

  function rig(api) {
    setActivePinia(createPinia())
    localStorage.clear()
    localStorage.setItem('theme', 'light')
    localStorage.setItem('locale', 'en')
    const listeners = {}
    const win = {
      localStorage,
      navigator: { languages: ['en-US'] },
      addEventListener: (type, fn) => ((listeners[type] ||= []).push(fn)),
      removeEventListener() {},
      matchMedia: () => ({ matches: false, addEventListener() {}, removeEventListener() {} }),
    }
    const i18n = createI18n({ legacy: false, locale: 'en', messages: { en: {}, zh: {} } })
    const base = createAppearance({ i18n, win, doc: document })
    const driver = accountAppearance(base, { api, win })
    const signIn = (deviceId = 'd-1') => useAccountStore().apply({ loggedIn: true, userId: 'u-1', deviceId })
    const fire = (type) => (listeners[type] || []).forEach((fn) => fn())
    return { driver, signIn, fire, theme: () => document.documentElement.getAttribute('data-theme'), i18n }
  }

  it('signed in takes the account pair and caches it; offline uses the cache; a failed load falls back to the system', async () => {
    const api = {
      GetAppearancePreference: vi.fn(async () => ({ theme: 'dark', language: 'zh', online: true })),
      SaveAppearancePreference: vi.fn(async (_, change) => ({ theme: 'dark', language: 'zh', ...change, online: true })),
    }
    const { driver, signIn, fire, theme, i18n } = rig(api)
    expect(theme()).toBe('light')
    signIn()
    await vi.waitFor(() => expect(theme()).toBe('dark'))
    expect(i18n.global.locale.value).toBe('zh')
    expect(JSON.parse(localStorage.getItem('todo.account-appearance.d-1'))).toEqual({ theme: 'dark', language: 'zh' })

    await driver.setTheme('light')
    expect(api.SaveAppearancePreference).toHaveBeenCalledWith('d-1', { theme: 'light' })
    expect(theme()).toBe('light')
    expect(localStorage.getItem('theme')).toBe('light')
    await expect(driver.setTheme('sepia')).rejects.toThrow('Unsupported appearance preference')

    api.GetAppearancePreference.mockResolvedValueOnce({ online: false })
    fire('offline')
    await vi.waitFor(() => expect(driver.state.offline).toBe(true))
    expect(theme()).toBe('light')
    expect(i18n.global.locale.value).toBe('zh')
    await expect(driver.setLocale('en')).rejects.toThrow()
    expect(api.SaveAppearancePreference).toHaveBeenCalledTimes(1)

    api.GetAppearancePreference.mockRejectedValueOnce(new Error('ACCOUNT_CHANGED'))
    fire('online')
    await vi.waitFor(() => expect(driver.state.offline).toBe(false))
    expect(driver.state.themePreference).toBe('system')
    expect(driver.state.localePreference).toBe('auto')

    // Signed out, the local preferences apply again and changes are stored locally.
    useAccountStore().apply({ loggedIn: false })
    await vi.waitFor(() => expect(driver.state.localePreference).toBe('en'))
    await driver.setTheme('dark')
    expect(localStorage.getItem('theme')).toBe('dark')
    expect(api.SaveAppearancePreference).toHaveBeenCalledTimes(1)
    driver.stop()
  })
})

describe('account store', () => {
  it('a failed browser sign-in ends the wait with the mapped error; a new identity drops the credits', () => {
    setActivePinia(createPinia())
    const account = useAccountStore()
    const stop = account.start()
    account.waiting = true
    dispatch('pro:login:done', { data: { ok: false, error: 'Error: AUTH_INVALID_TOKEN: expired' } })
    expect(account.waiting).toBe(false)
    expect(account.error).toEqual({ code: 'AUTH_INVALID_TOKEN', key: 'pro.gateErrorSession', title: 'pro.gateErrorSessionTitle', action: 'signIn' })

    account.apply({ loggedIn: true, userId: 'u-1' })
    account.credits = 3
    account.apply({ loggedIn: true, userId: 'u-1', deviceId: 'd-2' })
    expect(account.credits).toBe(3)
    account.apply({ loggedIn: true, userId: 'u-2' })
    expect(account.credits).toBeNull()
    stop()
  })
})
