// The shortcut recorder's rule: which key presses it ignores and how it writes a combination.

const IGNORED = new Set(['Control', 'Alt', 'Shift', 'Meta', 'OS', 'AltGraph', 'Tab', 'Dead', 'Unidentified', 'Process'])

// Physical punctuation keys by their code, written as the unshifted character.
const PUNCTUATION = {
  Minus: '-',
  Equal: '=',
  BracketLeft: '[',
  BracketRight: ']',
  Backslash: '\\',
  Semicolon: ';',
  Quote: "'",
  Backquote: '`',
  Comma: ',',
  Period: '.',
  Slash: '/',
  IntlBackslash: '\\',
}

function keyName(event) {
  const code = String(event.code || '')
  let m = /^Key([A-Z])$/.exec(code)
  if (m) return m[1]
  m = /^(?:Digit|Numpad)([0-9])$/.exec(code)
  if (m) return m[1]
  if (PUNCTUATION[code]) return PUNCTUATION[code]
  if (code === 'Space' || event.key === ' ') return 'space'
  const key = String(event.key || '')
  return key ? key.toUpperCase() : ''
}

// The combination of a key press ("Ctrl + Shift + T"), or null when the recorder ignores it: a
// modifier, Tab, a dead or unidentified key alone, or a press inside an input-method composition.
export function shortcutOf(event) {
  if (!event || event.isComposing || event.keyCode === 229) return null
  if (IGNORED.has(event.key)) return null
  const key = keyName(event)
  if (!key) return null
  const parts = []
  if (event.ctrlKey) parts.push('Ctrl')
  if (event.altKey) parts.push('Alt')
  if (event.shiftKey) parts.push('Shift')
  if (event.metaKey) parts.push('Cmd')
  parts.push(key)
  return parts.join(' + ')
}

export const SHORTCUT_TYPES = ['fullscreen', 'region']

export function exampleShortcut(isMac) {
  return isMac ? 'Cmd + Shift + T' : 'Ctrl + Shift + T'
}
