// Page start-up rules: messages, language, theme and platform, kept free of framework state so
// they can be checked on their own.

const LOCALES = ['auto', 'zh', 'en']
const THEMES = ['light', 'dark']

function read(storage, key) {
  try {
    return storage ? storage.getItem(key) : null
  } catch {
    return null
  }
}

// Nested message groups merge key by key; any other value of the extension replaces the core's.
export function mergeMessages(core, extra) {
  const out = { ...core }
  for (const [key, value] of Object.entries(extra || {})) {
    const base = out[key]
    out[key] = isGroup(base) && isGroup(value) ? mergeMessages(base, value) : value
  }
  return out
}

// A message compiled with the build is an object too (its syntax tree), but one message.
function isGroup(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v) && !isCompiledMessage(v)
}

function isCompiledMessage(v) {
  return (v.t ?? v.type) === 0 && ('b' in v || 'body' in v)
}

// Merges the extension's messages into the core ones, language by language.
export function pageMessages(core, extension) {
  const out = {}
  for (const lang of Object.keys(core)) out[lang] = mergeMessages(core[lang], extension?.[lang])
  return out
}

export function localePreference(storage) {
  const v = read(storage, 'locale')
  return LOCALES.includes(v) ? v : 'auto'
}

// "zh" and "en" stand; "auto" follows the first preferred language of the browser.
export function resolveLocale(preference, languages) {
  if (preference === 'zh' || preference === 'en') return preference
  const first = (languages && languages[0]) || ''
  const primary = String(first).split(/[-_]/)[0].toLowerCase()
  return primary === 'zh' ? 'zh' : 'en'
}

export function themePreference(storage) {
  const v = read(storage, 'theme')
  return THEMES.includes(v) ? v : 'system'
}

export function resolveTheme(preference, prefersDark) {
  if (preference === 'light' || preference === 'dark') return preference
  return prefersDark ? 'dark' : 'light'
}

// Marks the document with the resolved theme; the component library's dark variables follow the
// "dark" class.
export function applyTheme(doc, theme) {
  for (const el of [doc.documentElement, doc.body]) {
    if (!el) continue
    el.setAttribute('data-theme', theme)
  }
  doc.documentElement.classList.toggle('dark', theme === 'dark')
}

export function platformClass(nav) {
  const text = `${nav?.userAgentData?.platform || ''} ${nav?.platform || ''} ${nav?.userAgent || ''}`
  return /mac/i.test(text) ? 'platform-mac' : 'platform-windows'
}

// The first route of the page: Lite when it was the chosen view.
export function startPath(path, storage) {
  return path === '/' && read(storage, 'todo:lite') === '1' ? '/lite' : path
}

// "HH:MM:SS" always (navigation bar), or "MM:SS" below one hour (timer view).
export function formatDuration(seconds, alwaysHours = false) {
  const s = Math.max(0, Math.floor(seconds || 0))
  const hh = Math.floor(s / 3600)
  const mm = Math.floor((s % 3600) / 60)
  const ss = s % 60
  const pad = (n) => String(n).padStart(2, '0')
  return alwaysHours || hh > 0 ? `${pad(hh)}:${pad(mm)}:${pad(ss)}` : `${pad(mm)}:${pad(ss)}`
}
