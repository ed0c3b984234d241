import { describe, expect, it } from 'vitest'
import { textMatcher } from '../src/tasks/match.js'

describe('textMatcher', () => {
  // Each answer must be the one lower-casing the whole text gives, whatever path the text takes.
  const texts = [
    'Buy MILK today',
    'buy milk',
    'a.b (x) [y] \\z $1 ^*+?|{}',
    'Grüße aus KÖLN',
    '\u212Aey ring', // Kelvin sign: lower-cases to an ASCII "k"
    'İstanbul', // lower-cases to "i" and a combining dot
    'ΣΟΦΙΑ σοφια',
    '😀 Party at NOON',
    '',
  ]
  const needles = ['milk', 'buy milk', 'a.b', '(x)', '[y]', '\\z', '$1', '^*+?|{}', 'ö', 'köln', 'grüße', 'key', 'i', 'i̇stanbul',
    'σοφια', 'ς', '😀 party', 'noon', 'k', ' ']
  it.each(needles)('answers as lower-casing does for %j', (needle) => {
    const holds = textMatcher(needle)
    for (const text of texts) expect(holds(text), text).toBe(text.toLowerCase().includes(needle))
  })

  it('holds for any text when the needle is empty, and reads what is not text as text', () => {
    expect(textMatcher('')(undefined)).toBe(true)
    expect(textMatcher('42')(1042)).toBe(true)
    expect(textMatcher('null')(null)).toBe(true)
  })
})
