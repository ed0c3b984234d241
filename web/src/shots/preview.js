// File preview rules: what a preview record shows, the static render of HTML, Markdown and SVG
// (sanitised, outside addresses in its CSS too, in a sandboxed frame that runs no script and loads
// nothing), and highlighted code.
import DOMPurify from 'dompurify'
import { marked } from 'marked'
import hljs from 'highlight.js/lib/core'
import javascript from 'highlight.js/lib/languages/javascript'
import typescript from 'highlight.js/lib/languages/typescript'
import xml from 'highlight.js/lib/languages/xml'
import css from 'highlight.js/lib/languages/css'
import json from 'highlight.js/lib/languages/json'
import python from 'highlight.js/lib/languages/python'
import go from 'highlight.js/lib/languages/go'
import rust from 'highlight.js/lib/languages/rust'
import bash from 'highlight.js/lib/languages/bash'
import markdown from 'highlight.js/lib/languages/markdown'
import yaml from 'highlight.js/lib/languages/yaml'
import sql from 'highlight.js/lib/languages/sql'

for (const [name, lang] of Object.entries({ javascript, typescript, xml, css, json, python, go, rust, bash, markdown, yaml, sql })) {
  hljs.registerLanguage(name, lang)
}

// Longer texts are shown escaped, without colours.
export const MAX_HIGHLIGHT_CHARS = 100000

const LANGUAGE_BY_EXTENSION = {
  js: 'javascript', jsx: 'javascript', mjs: 'javascript', cjs: 'javascript',
  ts: 'typescript', tsx: 'typescript',
  html: 'xml', htm: 'xml', vue: 'xml', svg: 'xml', xml: 'xml',
  css: 'css', json: 'json', py: 'python', go: 'go', rs: 'rust',
  sh: 'bash', bash: 'bash', md: 'markdown', markdown: 'markdown',
  yaml: 'yaml', yml: 'yaml', sql: 'sql',
}

export function extensionOf(name) {
  const base = String(name || '').split(/[/\\]/).pop()
  const dot = base.lastIndexOf('.')
  return dot < 0 ? '' : base.slice(dot + 1).toLowerCase()
}

export function languageOf(name) {
  return LANGUAGE_BY_EXTENSION[extensionOf(name)] || ''
}

// What the panel shows for a preview record: "notice" (with its message key), "image", "pdf",
// "render" (source or static render), "empty" or "code".
export function previewMode(preview) {
  const kind = preview?.kind || ''
  if (kind === 'unsupported') {
    return { mode: 'notice', message: preview.reason === 'tooLarge' ? 'explorer.tooLarge' : 'explorer.unsupported' }
  }
  if (kind === 'image') return { mode: 'image' }
  if (kind === 'pdf') return { mode: 'pdf' }
  if (kind === 'html' || kind === 'markdown' || kind === 'svg') return { mode: 'render' }
  if (!preview?.content) return { mode: 'empty', message: 'explorer.emptyFile' }
  return { mode: 'code' }
}

export function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c])
}

// The source as HTML lines: highlighted by the file's extension up to MAX_HIGHLIGHT_CHARS,
// escaped beyond that or for unknown extensions.
export function codeLines(name, text) {
  const lang = languageOf(name)
  let html
  if (lang && text.length <= MAX_HIGHLIGHT_CHARS) {
    try {
      html = hljs.highlight(text, { language: lang, ignoreIllegals: true }).value
    } catch {
      html = escapeHtml(text)
    }
  } else {
    html = escapeHtml(text)
  }
  return splitHighlighted(html)
}

// Splits highlighted HTML into lines, closing the spans open at each line end and opening them
// again on the next line, so that every line is whole HTML.
function splitHighlighted(html) {
  const lines = []
  const open = []
  let line = ''
  const re = /<span[^>]*>|<\/span>|\n|[^<\n]+|</g
  for (const m of html.matchAll(re)) {
    const token = m[0]
    if (token === '\n') {
      lines.push(line + '</span>'.repeat(open.length))
      line = open.join('')
    } else {
      if (token.startsWith('<span')) open.push(token)
      else if (token === '</span>') open.pop()
      line += token
    }
  }
  lines.push(line + '</span>'.repeat(open.length))
  return lines
}

// The frame's own policy: no script, no network; images only from data URLs, inline styles.
export const FRAME_POLICY =
  "default-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src 'none'; base-uri 'none'; form-action 'none'"

const FORBIDDEN_TAGS = ['form', 'iframe', 'object', 'embed', 'base', 'meta', 'link', 'script', 'frame', 'frameset', 'portal']

const URL_ATTRIBUTES = ['src', 'srcset', 'poster', 'background', 'href', 'xlink:href', 'action', 'formaction', 'ping', 'cite', 'longdesc', 'data']

// ---- addresses in CSS ----
// Read as the browser's CSS tokenizer reads them (escapes, comments, strings, url tokens), so that
// no spelling of an address slips through: url(), the image functions that take an address as a
// string, and @import. Each outside address becomes "none"; fragments and data images stay.

// Functions whose string arguments are addresses.
const ADDRESS_STRING_FUNCTIONS = new Set(['image-set', '-webkit-image-set', 'image', 'src', 'cross-fade', '-webkit-cross-fade'])

// SVG attributes whose values are CSS that may hold url().
const CSS_URL_ATTRIBUTES = ['style', 'fill', 'stroke', 'filter', 'clip-path', 'mask', 'marker-start', 'marker-mid', 'marker-end', 'cursor']

function localAddress(value) {
  const v = value.trim()
  return v.startsWith('#') || /^data:image\//i.test(v)
}

const isHex = (c) => /^[0-9a-fA-F]$/.test(c)
const isSpace = (c) => c === ' ' || c === '\t' || c === '\n' || c === '\r' || c === '\f'
const isNameStart = (c) => c !== undefined && (/[A-Za-z_]/.test(c) || c.charCodeAt(0) >= 0x80)
const isName = (c) => isNameStart(c) || (c !== undefined && /[0-9-]/.test(c))
const validEscape = (s, i) => s[i] === '\\' && i + 1 < s.length && s[i + 1] !== '\n' && s[i + 1] !== '\r' && s[i + 1] !== '\f'

function startsName(s, i) {
  if (s[i] === '-') return isNameStart(s[i + 1]) || s[i + 1] === '-' || validEscape(s, i + 1)
  return isNameStart(s[i]) || validEscape(s, i)
}

// The escape at i ("\\" first): [its character, the index after it].
function readEscape(s, i) {
  let j = i + 1
  if (j >= s.length) return ['\ufffd', j]
  if (!isHex(s[j])) return [s[j], j + 1]
  let hex = ''
  while (j < s.length && hex.length < 6 && isHex(s[j])) hex += s[j++]
  if (s[j] === '\r' && s[j + 1] === '\n') j += 2
  else if (isSpace(s[j])) j += 1
  const cp = parseInt(hex, 16)
  return [cp === 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) ? '\ufffd' : String.fromCodePoint(cp), j]
}

// The name at i: [its value with escapes read, the index after it].
function readName(s, i) {
  let name = ''
  while (i < s.length) {
    if (validEscape(s, i)) {
      const [c, j] = readEscape(s, i)
      name += c
      i = j
    } else if (isName(s[i])) {
      name += s[i++]
    } else {
      break
    }
  }
  return [name, i]
}

// The string whose quote is at i: [its value, the index after it].
function readString(s, i) {
  const quote = s[i]
  let value = ''
  i += 1
  while (i < s.length && s[i] !== quote) {
    if (s[i] === '\n' || s[i] === '\r' || s[i] === '\f') return [value, i]  // a bad string ends here
    if (s[i] === '\\') {
      if (i + 1 >= s.length) {
        i += 1
      } else if (s[i + 1] === '\n' || s[i + 1] === '\f') {
        i += 2
      } else if (s[i + 1] === '\r') {
        i += s[i + 2] === '\n' ? 3 : 2
      } else {
        const [c, j] = readEscape(s, i)
        value += c
        i = j
      }
    } else {
      value += s[i++]
    }
  }
  return [value, Math.min(i + 1, s.length)]
}

// An unquoted url( ... ) whose content starts at i: [its address, the index after its ")"].
function readUrl(s, i) {
  let value = ''
  while (i < s.length && s[i] !== ')') {
    if (s[i] === '\\' && validEscape(s, i)) {
      const [c, j] = readEscape(s, i)
      value += c
      i = j
    } else {
      value += s[i++]
    }
  }
  return [value, Math.min(i + 1, s.length)]
}

// CSS text with every outside address replaced by "none". A replacement can change how what
// follows it reads (a url( without its ")"), so the text is read again until nothing changes.
export function stripCssAddresses(css) {
  let text = String(css)
  for (let pass = 0; pass < 8; pass += 1) {
    const next = stripOnce(text)
    if (next === text) return text
    text = next
  }
  return ''
}

function stripOnce(s) {
  let out = ''
  let copied = 0
  const replace = (start, end) => {
    out += s.slice(copied, start) + 'none'
    copied = end
  }
  const functions = []  // the names of the open functions, '' for other parentheses
  let importing = false
  let i = 0
  while (i < s.length) {
    const c = s[i]
    if (c === '/' && s[i + 1] === '*') {
      const end = s.indexOf('*/', i + 2)
      i = end < 0 ? s.length : end + 2
    } else if (c === '"' || c === "'") {
      const [value, end] = readString(s, i)
      const inside = functions[functions.length - 1]
      if ((importing || ADDRESS_STRING_FUNCTIONS.has(inside)) && !localAddress(value)) replace(i, end)
      i = end
    } else if (c === '@' && startsName(s, i + 1)) {
      const [name, end] = readName(s, i + 1)
      if (name.toLowerCase() === 'import') importing = true
      i = end
    } else if (startsName(s, i)) {
      const [name, end] = readName(s, i)
      const lower = name.toLowerCase()
      if (s[end] !== '(') {
        i = end
      } else if (lower === 'url') {
        let j = end + 1
        while (isSpace(s[j])) j += 1
        if (s[j] === '"' || s[j] === "'") {
          // The whole function goes: a bare word left inside url() would be an address itself.
          const [value, after] = readString(s, j)
          let k = after
          while (isSpace(s[k])) k += 1
          const close = s[k] === ')' ? k + 1 : after
          if (!localAddress(value)) replace(i, close)
          else if (close === after) functions.push('url')
          i = close
        } else {
          const [value, after] = readUrl(s, j)
          if (!localAddress(value)) replace(i, after)
          i = after
        }
      } else {
        functions.push(lower)
        i = end + 1
      }
    } else if (c === '\\') {
      i += 2  // an escaped line break: no token starts here
    } else {
      if (c === '(') functions.push('')
      else if (c === ')') functions.pop()
      else if (c === ';' || c === '{' || c === '}') importing = false
      i += 1
    }
  }
  return out + s.slice(copied)
}

let purifier = null
function sanitizer() {
  if (purifier) return purifier
  purifier = DOMPurify(window)
  // Nothing in the render may point outside it: fragment links stay, images keep data URLs, every
  // other address goes (a link would otherwise take the frame elsewhere when clicked).
  purifier.addHook('afterSanitizeAttributes', (node) => {
    const tag = node.nodeName.toLowerCase()
    for (const attr of URL_ATTRIBUTES) {
      if (!node.hasAttribute(attr)) continue
      const value = node.getAttribute(attr).trim()
      const isHref = attr === 'href' || attr === 'xlink:href'
      if (isHref && value.startsWith('#')) continue
      const imageSource = attr === 'src' || attr === 'poster' || (isHref && tag === 'image')
      if (imageSource && /^data:image\//i.test(value)) continue
      node.removeAttribute(attr)
    }
    for (const attr of CSS_URL_ATTRIBUTES) {
      if (node.hasAttribute(attr)) node.setAttribute(attr, stripCssAddresses(node.getAttribute(attr)))
    }
  })
  purifier.addHook('afterSanitizeElements', (node) => {
    if (node.nodeName.toLowerCase() === 'style') node.textContent = stripCssAddresses(node.textContent)
  })
  return purifier
}

// Sanitised HTML of a file's content: Markdown becomes HTML first; SVG keeps its SVG elements.
export function sanitizeContent(kind, content) {
  const html = kind === 'markdown' ? marked.parse(String(content || ''), { async: false }) : String(content || '')
  const profiles = kind === 'svg' ? { html: true, svg: true, svgFilters: true } : { html: true }
  return sanitizer().sanitize(html, {
    USE_PROFILES: profiles,
    FORBID_TAGS: FORBIDDEN_TAGS,
    ALLOW_DATA_ATTR: false,
  })
}

// The frame's document: the policy first, then the sanitised content.
export function frameDocument(kind, content) {
  return (
    `<!doctype html><html><head><meta http-equiv="Content-Security-Policy" content="${FRAME_POLICY}">` +
    '<meta charset="utf-8"><style>body{font:14px/1.6 sans-serif;margin:16px;color:#222;background:#fff}' +
    'img,svg{max-width:100%;height:auto}pre{white-space:pre-wrap}</style></head><body>' +
    sanitizeContent(kind, content) +
    '</body></html>'
  )
}
