// A reply as the panel shows it: Markdown (line breaks, tables) cut into HTML parts and chart parts.
// Raw HTML and images come out as escaped text, links keep only http and https targets, "#N" in
// plain text becomes a button that opens task N, and the sanitiser has the last word on every tag
// and attribute.
import { Marked } from 'marked'
import createDOMPurify from 'dompurify'

export const ALLOWED_TAGS = [
  'p', 'br', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'ul', 'ol', 'li', 'strong', 'em', 'del', 'blockquote', 'hr',
  'pre', 'code', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'button', 'a', 'input',
]
export const ALLOWED_ATTR = ['href', 'type', 'class', 'data-todo-id', 'start', 'checked', 'disabled', 'align']

const CHART_LANG = 'todo-chart'
export const CHART_MAX_BODY = 12000
const MAX_POINTS = 31
const MAX_TITLE = 120
const MAX_LABEL = 80
const MAX_MAGNITUDE = 1e12

const escapeHtml = (s) =>
  String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c])

export const isWebUrl = (href) => {
  if (typeof href !== 'string') return false
  try {
    const u = new URL(href.trim())
    return u.protocol === 'http:' || u.protocol === 'https:'
  } catch {
    return false
  }
}

const marked = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    html: (token) => escapeHtml(token.text),
    image: (token) => escapeHtml(token.raw),
    link(token) {
      const inner = this.parser.parseInline(token.tokens)
      return isWebUrl(token.href) ? `<a href="${escapeHtml(token.href.trim())}">${inner}</a>` : inner
    },
  },
})

const codePoints = (s) => [...s].length

// A chart as it may be drawn, or null: {type, title, data: [{label, value}]}.
export function validChart(value) {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null
  if (value.type !== 'bar' && value.type !== 'line') return null
  const title = typeof value.title === 'string' ? value.title.trim() : ''
  if (codePoints(title) < 1 || codePoints(title) > MAX_TITLE) return null
  if (!Array.isArray(value.data) || value.data.length < 1 || value.data.length > MAX_POINTS) return null
  const data = []
  for (const p of value.data) {
    if (!p || typeof p !== 'object') return null
    const label = typeof p.label === 'string' ? p.label.trim() : ''
    if (codePoints(label) < 1 || codePoints(label) > MAX_LABEL) return null
    if (typeof p.value !== 'number' || !Number.isFinite(p.value) || Math.abs(p.value) > MAX_MAGNITUDE) return null
    data.push({ label, value: p.value })
  }
  return { type: value.type, title, data }
}

// The body of a "todo-chart" block: {state: "pending"} while its closing fence is missing, else
// {state: "chart", chart} or {state: "error"}.
export function chartBlock(body, closed) {
  if (!closed) return { state: 'pending' }
  if (typeof body !== 'string' || body.length > CHART_MAX_BODY) return { state: 'error' }
  let parsed
  try {
    parsed = JSON.parse(body)
  } catch {
    return { state: 'error' }
  }
  const chart = validChart(parsed)
  return chart ? { state: 'chart', chart } : { state: 'error' }
}

// Whether a fenced block's text ends with a closing fence of its opening's kind.
function fenceClosed(raw) {
  const lines = raw.replace(/\n+$/, '').split('\n')
  const open = /^ {0,3}(`{3,}|~{3,})/.exec(lines[0])
  if (!open || lines.length < 2) return false
  const close = /^ {0,3}(`{3,}|~{3,})[ \t]*$/.exec(lines[lines.length - 1])
  return !!close && close[1][0] === open[1][0] && close[1].length >= open[1].length
}

// What the model's statistics tool answered, as a chart when it can be drawn: status, priority or
// completions per day, every value a non-negative safe integer.
const METRIC_LABELS = {
  status: (l) => ['active', 'completed', 'archived'].includes(l),
  priority: (l) => ['0', '1', '2'].includes(l),
  completed_by_day: (l) => /^\d{4}-\d{2}-\d{2}$/.test(l),
}
export function summaryChart(resultText, title) {
  let r
  try {
    r = typeof resultText === 'string' ? JSON.parse(resultText) : resultText
  } catch {
    return null
  }
  const ok = r && typeof r === 'object' && METRIC_LABELS[r.metric]
  if (!ok || !Array.isArray(r.data) || r.data.length < 1 || r.data.length > MAX_POINTS) return null
  for (const p of r.data)
    if (!p || typeof p.label !== 'string' || !ok(p.label) || !Number.isSafeInteger(p.value) || p.value < 0) return null
  return validChart({
    type: r.metric === 'completed_by_day' ? 'line' : 'bar',
    title: title(r.metric),
    data: r.data.map((p) => ({ label: p.label, value: p.value })),
  })
}

// "#N": N without a leading zero, not after a letter, digit, "_", "/" or "#", not before a letter,
// digit, "_" or ".".
const TASK_REF = /(?<![\p{L}\p{N}_/#])#([1-9]\d*)(?![\p{L}\p{N}_.])/gu

// The task references of a text: [{index, end, id, label}], the label being the "#N" itself (the
// words after it stay the reply's text).
export function taskRefs(text) {
  const out = []
  for (const m of text.matchAll(TASK_REF)) {
    const id = Number(m[1])
    if (!Number.isSafeInteger(id)) continue
    out.push({ index: m.index, end: m.index + m[0].length, id, label: m[0] })
  }
  return out
}

const SKIP_REFS = new Set(['CODE', 'PRE', 'A', 'BUTTON'])

function linkTaskRefs(root, doc) {
  const walker = doc.createTreeWalker(root, 4 /* text nodes */)
  const nodes = []
  for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n)
  for (const node of nodes) {
    let skip = false
    for (let p = node.parentNode; p && p !== root; p = p.parentNode) if (SKIP_REFS.has(p.nodeName)) skip = true
    if (skip) continue
    const text = node.nodeValue
    const refs = taskRefs(text)
    if (!refs.length) continue
    const frag = doc.createDocumentFragment()
    let at = 0
    for (const r of refs) {
      if (r.index > at) frag.appendChild(doc.createTextNode(text.slice(at, r.index)))
      const b = doc.createElement('button')
      b.setAttribute('type', 'button')
      b.setAttribute('class', 'chat-task-ref')
      b.setAttribute('data-todo-id', String(r.id))
      b.textContent = r.label
      frag.appendChild(b)
      at = r.end
    }
    if (at < text.length) frag.appendChild(doc.createTextNode(text.slice(at)))
    node.parentNode.replaceChild(frag, node)
  }
}

let purifier = null
let inert = null
function purify() {
  if (purifier) return purifier
  purifier = createDOMPurify(window)
  purifier.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName !== 'A') return
    if (!isWebUrl(node.getAttribute('href'))) node.removeAttribute('href')
    node.setAttribute('rel', 'noopener noreferrer')
  })
  return purifier
}

// Markdown to the sanitised HTML of one part.
export function renderHtml(tokens) {
  const html = marked.parser(tokens)
  let markedUp = html
  if (html.includes('#')) {
    // An inert document: nothing in it loads or runs.
    inert ||= document.implementation.createHTMLDocument('')
    inert.body.innerHTML = html
    linkTaskRefs(inert.body, inert)
    markedUp = inert.body.innerHTML
    inert.body.textContent = ''
  }
  return purify().sanitize(markedUp, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    // The library's rule less every scheme but http and https (the hook checks href once more).
    ALLOWED_URI_REGEXP: /^(?:https?:|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i,
  })
}

// A reply as parts: {kind: "html", html} and {kind: "chart", state, chart}.
export function renderReply(markdown) {
  const tokens = marked.lexer(String(markdown ?? ''))
  const parts = []
  let run = []
  const flush = () => {
    if (!run.length) return
    run.links = tokens.links
    parts.push({ kind: 'html', html: renderHtml(run) })
    run = []
  }
  for (const token of tokens) {
    if (token.type === 'code' && (token.lang || '').trim() === CHART_LANG && /^ {0,3}(`{3,}|~{3,})/.test(token.raw)) {
      flush()
      parts.push({ kind: 'chart', ...chartBlock(token.text, fenceClosed(token.raw)) })
    } else run.push(token)
  }
  flush()
  return parts
}
