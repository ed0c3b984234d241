// Language and theme of the page from the local preferences, following the system while a
// preference is "auto" or "system". Views change them through setLocale / setTheme.
import { reactive } from 'vue'
import {
  applyTheme,
  localePreference,
  resolveLocale,
  resolveTheme,
  themePreference,
} from './startup.js'

export function createAppearance({ i18n, win = window, doc = document }) {
  const storage = win.localStorage
  const dark = win.matchMedia ? win.matchMedia('(prefers-color-scheme: dark)') : null
  const state = reactive({
    localePreference: localePreference(storage),
    themePreference: themePreference(storage),
    locale: 'en',
    theme: 'light',
  })

  function applyLocale() {
    state.locale = resolveLocale(state.localePreference, win.navigator?.languages)
    i18n.global.locale.value = state.locale
    doc.documentElement.setAttribute('lang', state.locale)
  }
  function applyThemeNow() {
    state.theme = resolveTheme(state.themePreference, !!dark?.matches)
    applyTheme(doc, state.theme)
  }
  function write(key, value) {
    try {
      storage.setItem(key, value)
    } catch {
      // storage full or denied: the choice still applies to this page
    }
  }

  const onLanguageChange = () => state.localePreference === 'auto' && applyLocale()
  const onSchemeChange = () => state.themePreference === 'system' && applyThemeNow()
  win.addEventListener('languagechange', onLanguageChange)
  dark?.addEventListener?.('change', onSchemeChange)

  applyLocale()
  applyThemeNow()

  return {
    state,
    setLocale(pref) {
      if (!['auto', 'zh', 'en'].includes(pref)) throw new Error('Unsupported appearance preference')
      state.localePreference = pref
      write('locale', pref)
      applyLocale()
    },
    setTheme(pref) {
      if (!['system', 'light', 'dark'].includes(pref)) throw new Error('Unsupported appearance preference')
      state.themePreference = pref
      write('theme', pref)
      applyThemeNow()
    },
    // Applies preferences that are kept elsewhere (the account's), leaving the local ones alone.
    use(localePref, themePref) {
      state.localePreference = ['auto', 'zh', 'en'].includes(localePref) ? localePref : 'auto'
      state.themePreference = ['system', 'light', 'dark'].includes(themePref) ? themePref : 'system'
      applyLocale()
      applyThemeNow()
    },
    // Back to the local preferences.
    useLocal() {
      this.use(localePreference(storage), themePreference(storage))
    },
    stop() {
      win.removeEventListener('languagechange', onLanguageChange)
      dark?.removeEventListener?.('change', onSchemeChange)
    },
  }
}
