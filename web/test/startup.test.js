import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createI18n } from 'vue-i18n'
import { compileMessage } from '../scripts/messages.mjs'
import { createPinia, setActivePinia } from 'pinia'
import {
  applyTheme,
  formatDuration,
  localePreference,
  mergeMessages,
  platformClass,
  resolveLocale,
  resolveTheme,
  startPath,
  themePreference,
} from '../src/shell/startup.js'
import { createAppearance } from '../src/shell/appearance.js'
import { queuePreferenceWrite, syncReminderLanguage } from '../src/shell/reminderLanguage.js'
import { createAppRouter } from '../src/router.js'
import { useTimerStore } from '../src/stores/timer.js'

function memoryStorage(values = {}) {
  const m = new Map(Object.entries(values))
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k),
  }
}

describe('language preference', () => {
  it.each([
    ['zh', 'zh'],
    ['en', 'en'],
    ['auto', 'auto'],
    ['fr', 'auto'],
    ['ZH', 'auto'],
    ['', 'auto'],
    [undefined, 'auto'],
  ])('stored %j reads as %j', (stored, want) => {
    expect(localePreference(memoryStorage(stored === undefined ? {} : { locale: stored }))).toBe(want)
  })

  it.each([
    ['zh', ['en-US'], 'zh'],
    ['en', ['zh-CN'], 'en'],
    ['auto', ['zh-TW', 'en'], 'zh'],
    ['auto', ['zh_Hant_TW'], 'zh'],
    ['auto', ['ZH'], 'zh'],
    ['auto', ['en-GB', 'zh-CN'], 'en'],
    ['auto', ['fr-FR'], 'en'],
    ['auto', [], 'en'],
    ['auto', undefined, 'en'],
  ])('%s with browser languages %j resolves to %s', (pref, languages, want) => {
    expect(resolveLocale(pref, languages)).toBe(want)
  })
})

describe('reminder language', () => {
  // The backend's one row of preferences, with calls that take a turn of the event loop.
  function fakePrefs(row) {
    const writes = []
    const later = (v) => new Promise((r) => setTimeout(() => r(v), 0))
    return {
      writes,
      row,
      GetReminderPreferences: () => later({ ...row }),
      SetReminderPreferences: (p) => (writes.push(p), later().then(() => void Object.assign(row, p))),
    }
  }

  it('stores the page language, keeps the switch, and writes nothing when it is stored already', async () => {
    const api = fakePrefs({ enabled: false, language: 'zh' })
    await syncReminderLanguage('en', api)
    expect(api.writes).toEqual([{ enabled: false, language: 'en' }])
    await syncReminderLanguage('en-GB', api)
    await syncReminderLanguage('zh-TW', api)
    expect(api.writes).toEqual([{ enabled: false, language: 'en' }, { enabled: false, language: 'zh' }])
  })

  it('waits for a switch write queued first, so it cannot undo it', async () => {
    const api = fakePrefs({ enabled: true, language: 'zh' })
    const off = queuePreferenceWrite(() => api.SetReminderPreferences({ enabled: false, language: 'zh' }))
    const sync = syncReminderLanguage('en', api)
    await Promise.all([off, sync])
    expect(api.row).toEqual({ enabled: false, language: 'en' })
  })

  it('a failed write does not stop the ones after it', async () => {
    const api = fakePrefs({ enabled: true, language: 'zh' })
    await expect(queuePreferenceWrite(() => Promise.reject(new Error('database unavailable')))).rejects.toThrow('database unavailable')
    await syncReminderLanguage('en', api)
    expect(api.row.language).toBe('en')
  })
})

describe('theme preference', () => {
  it.each([
    ['light', false, 'light'],
    ['dark', false, 'dark'],
    ['system', true, 'dark'],
    ['system', false, 'light'],
    ['Dark', true, 'dark'],
    ['sepia', false, 'light'],
  ])('stored %j with a dark system %s gives %s', (stored, dark, want) => {
    expect(resolveTheme(themePreference(memoryStorage({ theme: stored })), dark)).toBe(want)
  })

  it('marks html and body, and toggles the dark class', () => {
    applyTheme(document, 'dark')
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark')
    expect(document.body.getAttribute('data-theme')).toBe('dark')
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    applyTheme(document, 'light')
    expect(document.body.getAttribute('data-theme')).toBe('light')
    expect(document.documentElement.classList.contains('dark')).toBe(false)
  })
})

describe('appearance at start-up', () => {
  let schemeListeners
  let prefersDark
  let win

  beforeEach(() => {
    schemeListeners = []
    prefersDark = false
    localStorage.clear()
    win = {
      localStorage,
      navigator: { languages: ['zh-TW'] },
      listeners: {},
      addEventListener(type, fn) {
        ;(this.listeners[type] ||= []).push(fn)
      },
      removeEventListener() {},
      matchMedia: () => ({
        get matches() {
          return prefersDark
        },
        addEventListener: (_, fn) => schemeListeners.push(fn),
        removeEventListener() {},
      }),
    }
  })

  const i18n = () => createI18n({ legacy: false, locale: 'en', fallbackLocale: 'en', messages: { en: {}, zh: {} } })

  it('applies stored values and follows the system only while automatic', () => {
    localStorage.setItem('locale', 'bogus')
    const inst = i18n()
    const appearance = createAppearance({ i18n: inst, win, doc: document })
    expect(inst.global.locale.value).toBe('zh')
    expect(document.documentElement.getAttribute('lang')).toBe('zh')
    expect(document.documentElement.getAttribute('data-theme')).toBe('light')

    prefersDark = true
    schemeListeners.forEach((fn) => fn())
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark')
    win.navigator.languages = ['en-GB']
    win.listeners.languagechange.forEach((fn) => fn())
    expect(inst.global.locale.value).toBe('en')

    appearance.setTheme('light')
    appearance.setLocale('zh')
    expect(localStorage.getItem('theme')).toBe('light')
    expect(localStorage.getItem('locale')).toBe('zh')
    prefersDark = false
    schemeListeners.forEach((fn) => fn())
    prefersDark = true
    schemeListeners.forEach((fn) => fn())
    win.listeners.languagechange.forEach((fn) => fn())
    expect(document.body.getAttribute('data-theme')).toBe('light')
    expect(inst.global.locale.value).toBe('zh')
    expect(() => appearance.setTheme('sepia')).toThrow('Unsupported appearance preference')
    expect(() => appearance.setLocale('fr')).toThrow('Unsupported appearance preference')
  })

  it('starts dark from a stored "dark" whatever the system says', () => {
    localStorage.setItem('theme', 'dark')
    localStorage.setItem('locale', 'en')
    const inst = i18n()
    createAppearance({ i18n: inst, win, doc: document })
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark')
    expect(inst.global.locale.value).toBe('en')
  })
})

describe('shell start-up', () => {
  it('merges extension messages group by group', () => {
    const core = { a: 'core', nav: { home: 'Home', about: 'About' }, list: ['x'] }
    const ext = { nav: { about: 'About us', pro: 'Pro' }, list: ['y'], extra: { k: 'v' }, a: { now: 'group' } }
    expect(mergeMessages(core, ext)).toEqual({
      a: { now: 'group' },
      nav: { home: 'Home', about: 'About us', pro: 'Pro' },
      list: ['y'],
      extra: { k: 'v' },
    })
    expect(core.nav.about).toBe('About')
  })

  it('takes a message compiled with the build as one message, not a group', () => {
    const core = { nav: { about: compileMessage('About'), home: compileMessage('Home') } }
    const ext = { nav: { about: compileMessage('About {name}') } }
    expect(mergeMessages(core, ext)).toEqual({ nav: { about: ext.nav.about, home: core.nav.home } })
  })

  it.each([
    [{ userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)' }, 'platform-mac'],
    [{ platform: 'MacIntel' }, 'platform-mac'],
    [{ userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)' }, 'platform-windows'],
    [{ userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' }, 'platform-windows'],
  ])('marks the platform of %j as %s', (nav, want) => {
    expect(platformClass(nav)).toBe(want)
  })

  it.each([
    ['/', { 'todo:lite': '1' }, '/lite'],
    ['/', { 'todo:lite': '0' }, '/'],
    ['/', {}, '/'],
    ['/calendar', { 'todo:lite': '1' }, '/calendar'],
  ])('start path %s with %j is %s', (path, stored, want) => {
    expect(startPath(path, memoryStorage(stored))).toBe(want)
  })

  it('routes the first visit of "/" to Lite only once, and unknown paths to Not found', async () => {
    const extra = { path: '/statistics', name: 'Statistics', component: { render: () => null } }
    const router = createAppRouter({ routes: [extra] }, memoryStorage({ 'todo:lite': '1' }))
    await router.push('/')
    expect(router.currentRoute.value.path).toBe('/lite')
    expect(router.currentRoute.value.meta.fullPage).toBe(true)
    await router.push('/')
    expect(router.currentRoute.value.path).toBe('/')
    await router.push('/statistics')
    expect(router.currentRoute.value.name).toBe('Statistics')
    await router.push('/no/such/page')
    expect(router.currentRoute.value.name).toBe('NotFound')
    const names = router.getRoutes().map((r) => r.path)
    expect(names.indexOf('/statistics')).toBeLessThan(names.indexOf('/:pathMatch(.*)*'))
  })

  it.each([
    [0, false, '00:00'],
    [59, false, '00:59'],
    [3599, false, '59:59'],
    [3600, false, '01:00:00'],
    [65, true, '00:01:05'],
    [-3, true, '00:00:00'],
  ])('formats %i seconds (hours always: %s) as %s', (s, always, want) => {
    expect(formatDuration(s, always)).toBe(want)
  })
})

describe('page countdown without a timer driver', () => {
  afterEach(() => vi.useRealTimers())

  it('counts down once a second, pauses, and reports the end once', () => {
    vi.useFakeTimers()
    setActivePinia(createPinia())
    const timer = useTimerStore()
    const finished = vi.fn()
    timer.onFinished = finished
    timer.start(3, 'task-1')
    vi.advanceTimersByTime(1000)
    expect(timer.remainingTime).toBe(2)
    timer.pause()
    vi.advanceTimersByTime(5000)
    expect(timer.remainingTime).toBe(2)
    timer.resume()
    vi.advanceTimersByTime(2000)
    expect(timer.remainingTime).toBe(0)
    expect(timer.isRunning).toBe(false)
    vi.advanceTimersByTime(5000)
    expect(finished).toHaveBeenCalledTimes(1)
  })

  it('does not report a stopped countdown', () => {
    vi.useFakeTimers()
    setActivePinia(createPinia())
    const timer = useTimerStore()
    const finished = vi.fn()
    timer.onFinished = finished
    timer.start(2)
    timer.stop()
    vi.advanceTimersByTime(5000)
    expect(finished).not.toHaveBeenCalled()
    expect(timer.isRunning).toBe(false)
  })
})
