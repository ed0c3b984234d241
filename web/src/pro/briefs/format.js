// How the brief views write a saved brief's time: in the page's language, "" for no valid time.
export function briefTime(text, locale, options = { dateStyle: 'medium', timeStyle: 'short' }) {
  const d = text ? new Date(text) : null
  if (!d || Number.isNaN(d.getTime())) return ''
  try {
    return new Intl.DateTimeFormat(locale, options).format(d)
  } catch {
    return d.toLocaleString()
  }
}
