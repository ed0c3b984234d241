// File preview rules: what a preview record shows, the static render of HTML, Markdown and SVG
// (sanitised, in a sandboxed frame that runs no script and loads nothing), and highlighted code.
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
