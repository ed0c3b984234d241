import { describe, expect, it } from 'vitest'
import { codeLines, frameDocument, languageOf, previewMode, sanitizeContent, stripCssAddresses } from '../src/shots/preview.js'

describe('preview kinds', () => {
  it.each([
    [{ kind: 'unsupported', reason: 'tooLarge' }, { mode: 'notice', message: 'explorer.tooLarge' }],
    [{ kind: 'unsupported', reason: 'binary' }, { mode: 'notice', message: 'explorer.unsupported' }],
    [{ kind: 'image', url: 'data:image/png;base64,AA==' }, { mode: 'image' }],
    [{ kind: 'pdf', url: 'data:application/pdf;base64,AA==' }, { mode: 'pdf' }],
    [{ kind: 'html', content: '<p>x</p>' }, { mode: 'render' }],
    [{ kind: 'markdown', content: '' }, { mode: 'render' }],
    [{ kind: 'svg', content: '<svg/>' }, { mode: 'render' }],
    [{ kind: 'text', content: '' }, { mode: 'empty', message: 'explorer.emptyFile' }],
    [{ kind: 'text', content: 'x' }, { mode: 'code' }],
  ])('%j shows %j', (preview, mode) => {
    expect(previewMode(preview)).toEqual(mode)
  })

  it.each([
    ['a.JS', 'javascript'],
    ['a.tsx', 'typescript'],
    ['page.vue', 'xml'],
    ['dir.v2/README', ''],
    ['x.tar.md', 'markdown'],
    ['script.sh', 'bash'],
    ['notes.txt', ''],
  ])('%s is highlighted as %j', (name, lang) => {
    expect(languageOf(name)).toBe(lang)
  })
})

describe('code lines', () => {
  it('highlights a small file and keeps every line whole', () => {
    const lines = codeLines('a.js', 'const s = `a\nb`\nlet x = 1')
    expect(lines).toHaveLength(3)
    expect(lines[0]).toContain('hljs-keyword')
    // The template string spans two lines; each line closes what it opened.
    for (const line of lines) expect(line.split('<span').length).toBe(line.split('</span>').length)
  })

  it('shows a file over 100,000 characters escaped, without colours', () => {
    const text = ('const a = "<b>";\n').repeat(12000).slice(0, 200000)
    const lines = codeLines('big.js', text)
    expect(lines.join('\n')).not.toContain('<span')
    expect(lines[0]).toBe('const a = &quot;&lt;b&gt;&quot;;')
  })
})

describe('sanitiser', () => {
  it.each([
    ['script', 'html', '<p>ok</p><script>alert(1)</script>', ['<script', 'alert']],
    ['event handlers', 'html', '<img src="data:image/png;base64,AA==" onerror="alert(1)"><p onclick="x()">ok</p>', ['onerror', 'onclick']],
    ['forms', 'html', '<form action="http://evil/"><input name="a"><button formaction="http://evil/">go</button></form>', ['<form', 'evil']],
    ['frames and embeds', 'html', '<iframe src="http://evil/"></iframe><object data="http://evil/"></object><embed src="http://evil/">', ['<iframe', '<object', '<embed', 'evil']],
    ['remote images', 'html', '<img src="http://127.0.0.1:9/pixel.png"><img srcset="http://evil/a.png 2x"><video poster="http://evil/p.png"></video>', ['http://']],
    ['meta, base and link', 'html', '<meta http-equiv="refresh" content="0;url=http://evil/"><base href="http://evil/"><link rel="stylesheet" href="http://evil/s.css">', ['<meta', '<base', '<link', 'evil']],
    ['links leave no address', 'html', '<a href="http://evil/">x</a><a href="javascript:alert(1)">y</a>', ['evil', 'javascript']],
    ['markdown raw html', 'markdown', '# T\n\n<script>alert(1)</script>\n\n![x](http://evil/x.png)', ['<script', 'evil']],
    ['svg script and handlers', 'svg', '<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"><script>alert(2)</script><image href="http://evil/a.png"/><foreignObject><iframe src="http://evil/"></iframe></foreignObject></svg>', ['onload', '<script', 'evil', '<iframe']],
  ])('removes %s', (_, kind, content, gone) => {
    const out = sanitizeContent(kind, content)
    for (const g of gone) expect(out).not.toContain(g)
  })

  it('takes outside addresses out of CSS, however they are written', () => {
    const cases = [
      ['background:url(http://evil/a.png)', 'background:none'],
      ["background-image: URL( 'http://evil/b.png' )", 'background-image: none'],
      ['background:\\75 rl(http://evil/c.png)', 'background:none'],
      ['background:url(http://\\65vil/d.png)', 'background:none'],
      ['background:url(/**/http://evil/e.png)', 'background:none'],
      ['background:url("http://evil/f.png"', 'background:none'],
      ['@import "http://evil/g.css"; p{color:red}', '@import none; p{color:red}'],
      ['@\\69mport url(http://evil/h.css);', '@\\69mport none;'],
      ['background-image:image-set("http://evil/i.png" 1x)', 'background-image:image-set(none 1x)'],
      ['background-image:-webkit-image-set(url(http://evil/j.png) 1x)', 'background-image:-webkit-image-set(none 1x)'],
      ['@font-face{font-family:x;src:url(http://evil/k.woff)}', '@font-face{font-family:x;src:none}'],
      ['cursor:url(http://evil/l.cur),auto', 'cursor:none,auto'],
      ['content:"a\\"b url(http://evil/m)";background:url(n.png)', 'content:"a\\"b url(http://evil/m)";background:none'],
      // A url( left without its ")" changes what follows: the result is read again.
      ['x:image-set(url("http://a" x) "http://evil/o" 1x)', 'x:image-set(none x) "http://evil/o" 1x)'],
      // Data images and fragments stay.
      ['background:url(data:image/png;base64,AA==);fill:url(#g);mask:url("#m")', 'background:url(data:image/png;base64,AA==);fill:url(#g);mask:url("#m")'],
    ]
    for (const [css, clean] of cases) expect(stripCssAddresses(css), css).toBe(clean)
    const svg = sanitizeContent(
      'svg',
      '<svg xmlns="http://www.w3.org/2000/svg"><style>rect{fill:url(http://evil/p.svg#a)}</style>' +
        '<rect fill="url(http://evil/q.svg#a)" style="filter:url(http://evil/r.svg#f)"/><circle fill="url(#g)"/></svg>',
    )
    expect(svg).not.toContain('evil')
    expect(svg).toContain('<style>rect{fill:none}</style>')
    expect(svg).toContain('fill="url(#g)"')
    const html = sanitizeContent('html', '<p style="background:url(http://evil/s.png);color:red">x</p><p>y</p><style>p{background:url(http://evil/t.png)}</style>')
    expect(html).not.toContain('evil')
    expect(html).toContain('style="background:none;color:red"')
  })

  it('keeps data images, fragment links and the markup', () => {
    const out = sanitizeContent('html', '<h1>T</h1><img src="data:image/png;base64,AA=="><a href="#s">s</a>')
    expect(out).toContain('<h1>T</h1>')
    expect(out).toContain('src="data:image/png;base64,AA=="')
    expect(out).toContain('href="#s"')
    expect(sanitizeContent('markdown', '# Plans\n\n- one')).toContain('<h1>Plans</h1>')
    expect(sanitizeContent('svg', '<svg viewBox="0 0 10 10"><rect width="5" height="5" fill="red"/></svg>')).toContain('<rect')
  })

  it('puts the policy first in the frame', () => {
    const doc = frameDocument('html', '<p>x</p>')
    const first = /^<!doctype html><html><head><meta http-equiv="Content-Security-Policy" content="([^"]+)">/.exec(doc)
    expect(first).not.toBeNull()
    expect(first[1]).toContain("default-src 'none'")
    expect(first[1]).toContain('img-src data:')
    expect(first[1]).not.toContain('script-src')
  })
})
