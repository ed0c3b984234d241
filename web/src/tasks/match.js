// Case-blind text search as the task lists do it: the lower-cased text holds the needle.

const nonAscii = /[^\x00-\x7f]/
const escaped = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')

// Answers whether `String(text).toLowerCase().includes(needle)` for a lower-cased, trimmed
// needle, without lower-casing every text of a long list: ASCII text, where lower-casing changes
// no character's place, is searched case-blind as it is; any other text is lower-cased.
export function textMatcher(needle) {
  if (!needle) return () => true
  const blind = new RegExp(escaped(needle), 'i')
  return (text) => {
    const s = String(text)
    return nonAscii.test(s) ? s.toLowerCase().includes(needle) : blind.test(s)
  }
}
