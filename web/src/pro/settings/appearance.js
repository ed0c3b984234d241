// Appearance synchronised with the account: while signed in, theme and language are the account's
// for this device, cached for the times the account service is offline; signed out, the local
// preferences apply as before.
import { GetAppearancePreference, SaveAppearancePreference } from '../../bindings/proService.js'
import { useAccountStore } from '../stores/account.js'
import { newest } from '../../stores/latest.js'

const LANGUAGES = ['auto', 'zh', 'en']
const THEMES = ['system', 'light', 'dark']
const cacheKey = (deviceId) => `todo.account-appearance.${deviceId}`

export function accountAppearance(base, { api = { GetAppearancePreference, SaveAppearancePreference }, win = window } = {}) {
  // The shell's own state, with the account's two flags beside it.
  const state = base.state
  state.offline = false
  state.saving = false
  const storage = win.localStorage
  let account = { loggedIn: false, deviceId: '' }
  const generation = newest()

  const signedIn = () => account.loggedIn && !!account.deviceId

  function readCache() {
    try {
      const pair = JSON.parse(storage.getItem(cacheKey(account.deviceId)) || 'null')
      return pair && typeof pair === 'object' ? pair : null
    } catch {
      return null
    }
  }
  function writeCache(pair) {
    try {
      storage.setItem(cacheKey(account.deviceId), JSON.stringify(pair))
    } catch {
      // the account keeps the pair; only the offline copy is missing
    }
  }
  function apply(pair) {
    base.use(pair?.language || 'auto', pair?.theme || 'system')
  }

  async function load() {
    const mine = generation.next()
    if (!signedIn()) {
      state.offline = false
      return base.useLocal()
    }
    try {
      const answer = await api.GetAppearancePreference(account.deviceId)
      if (!mine()) return
      state.offline = answer?.online === false
      if (state.offline) return apply(readCache())
      const pair = { theme: answer?.theme || 'system', language: answer?.language || 'auto' }
      writeCache(pair)
      apply(pair)
    } catch {
      if (!mine()) return
      state.offline = false
      apply(null)
    }
  }

  async function save(field, value, allowed) {
    if (!allowed.includes(value)) throw new Error('Unsupported appearance preference')
    if (!signedIn()) {
      return base[field === 'language' ? 'setLocale' : 'setTheme'](value)
    }
    if (state.offline || state.saving) throw new Error('appearance offline')
    state.saving = true
    const mine = generation.next()
    try {
      const answer = await api.SaveAppearancePreference(account.deviceId, { [field]: value })
      if (!mine()) return
      const pair = {
        theme: answer?.theme || (field === 'theme' ? value : state.themePreference),
        language: answer?.language || (field === 'language' ? value : state.localePreference),
      }
      writeCache(pair)
      apply(pair)
    } finally {
      state.saving = false
    }
  }

  const reload = () => load()
  win.addEventListener('focus', reload)
  win.addEventListener('online', reload)
  win.addEventListener('offline', reload)
  const store = useAccountStore()
  const follow = (a) => {
    const changed = a.loggedIn !== account.loggedIn || a.deviceId !== account.deviceId
    account = { loggedIn: a.loggedIn, deviceId: a.deviceId }
    if (changed) load()
  }
  const stopFollowing = store.$subscribe((_, s) => follow(s.account))
  follow(store.account)

  return {
    state,
    setLocale: (v) => save('language', v, LANGUAGES),
    setTheme: (v) => save('theme', v, THEMES),
    stop() {
      stopFollowing()
      win.removeEventListener('focus', reload)
      win.removeEventListener('online', reload)
      win.removeEventListener('offline', reload)
      base.stop()
    },
  }
}
