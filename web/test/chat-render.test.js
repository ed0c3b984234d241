import { describe, expect, it } from 'vitest'
import { chartBlock, renderReply, summaryChart, taskRefs } from '../src/pro/chat/render.js'

const html = (md) =>
  renderReply(md)
    .filter((p) => p.kind === 'html')
    .map((p) => p.html)
    .join('')
const dom = (md) => {
  const d = document.createElement('div')
  d.innerHTML = html(md)
  return d
}

describe('reply sanitiser', () => {
  it.each([
    ['<img src=x onerror="alert(1)">', '&lt;img src=x onerror="alert(1)"&gt;'],
    ['hi <b onclick="x()">bold</b>', 'hi &lt;b onclick="x()"&gt;bold&lt;/b&gt;'],
    ['<script>alert(1)</script>', '&lt;script&gt;alert(1)&lt;/script&gt;'],
    ['![cat](https://example.com/cat.png)', '![cat](https://example.com/cat.png)'],
    ['[go](javascript:alert(1))', 'go'],
    ['[go](data:text/html,x)', 'go'],
    ['[go](mailto:a@b.c)', 'go'],
    ['<a href="javascript:alert(1)">x</a>', '&lt;a href="javascript:alert(1)"&gt;x&lt;/a&gt;'],
  ])('%s is shown as text', (md, text) => {
    const d = dom(md)
    expect(d.querySelector('img, script, b, a[href^="javascript"]')).toBeNull()
    expect(d.innerHTML).toContain(text)
    for (const el of d.querySelectorAll('*'))
      for (const a of el.attributes) expect(a.name.startsWith('on')).toBe(false)
  })

  it('keeps http and https links, with rel and nothing else', () => {
    const d = dom('[a](https://example.com/x?y=1) and [b](http://example.org) and <https://auto.example>')
    const links = [...d.querySelectorAll('a')]
    expect(links.map((a) => a.getAttribute('href'))).toEqual(['https://example.com/x?y=1', 'http://example.org', 'https://auto.example'])
    for (const a of links) {
      expect(a.getAttribute('rel')).toBe('noopener noreferrer')
      expect([...a.attributes].map((x) => x.name).sort()).toEqual(['href', 'rel'])
    }
  })

  it('renders line breaks, tables, task lists and code as the allowed tags', () => {
    const d = dom('one\ntwo\n\n| a | b |\n|:-|-:|\n| 1 | 2 |\n\n- [x] done\n\n```js\nlet a = "<i>"\n```')
    expect(d.querySelector('p br')).not.toBeNull()
    expect(d.querySelectorAll('table thead th').length).toBe(2)
    expect(d.querySelector('td[align="right"]')).not.toBeNull()
    expect(d.querySelector('input[type="checkbox"][checked][disabled]')).not.toBeNull()
    expect(d.querySelector('pre code.language-js').textContent).toBe('let a = "<i>"\n')
  })

  it('keeps no data attribute but the task id', () => {
    const d = dom('see #7 <span data-x="1">x</span>')
    const all = [...d.querySelectorAll('*')].flatMap((el) => [...el.attributes].map((a) => a.name))
    expect(all.filter((n) => n.startsWith('data-'))).toEqual(['data-todo-id'])
  })
})

describe('task references', () => {
  it.each([
    ['see #12 today', [12]],
    ['#12', [12]],
    ['a#12', []],
    ['1#12', []],
    ['_#12', []],
    ['/#12', []],
    ['##12', []],
    ['#012', []],
    ['#12a', []],
    ['#12.', []],
    ['#12_', []],
    ['(#12)', [12]],
    ['任务#12', []],
    ['#1, #2', [1, 2]],
    ['#99999999999999999999', []],
  ])('%s', (text, ids) => {
    expect(taskRefs(text).map((r) => r.id)).toEqual(ids)
  })

  it('labels a button with the reference alone', () => {
    expect(taskRefs('#3 buy milk #4 call mum\nnext').map((r) => r.label)).toEqual(['#3', '#4'])
    expect(taskRefs('#12, a').map((r) => [r.index, r.end, r.label])).toEqual([[0, 3, '#12']])
  })

  it('links only in text, never in code, pre or links', () => {
    const d = dom('do #5 now, not `#6`, not [#7](https://e.com)\n\n```\n#8\n```')
    expect([...d.querySelectorAll('button')].map((b) => [b.getAttribute('data-todo-id'), b.getAttribute('type'), b.textContent])).toEqual([
      ['5', 'button', '#5'],
    ])
  })
})

describe('charts', () => {
  const points = (n) => Array.from({ length: n }, (_, i) => ({ label: `d${i}`, value: i }))
  const body = (c) => JSON.stringify({ type: 'bar', title: 'Done', data: points(3), ...c })
  it.each([
    [body({}), 'chart'],
    [body({ type: 'line' }), 'chart'],
    [body({ type: 'pie' }), 'error'],
    [body({ data: points(31) }), 'chart'],
    [body({ data: points(32) }), 'error'],
    [body({ data: [] }), 'error'],
    [body({ title: 'x'.repeat(120) }), 'chart'],
    [body({ title: 'x'.repeat(121) }), 'error'],
    [body({ title: '   ' }), 'error'],
    [body({ data: [{ label: ' ', value: 1 }] }), 'error'],
    [body({ data: [{ label: 'l'.repeat(81), value: 1 }] }), 'error'],
    [body({ data: [{ label: 'a', value: 1e12 }] }), 'chart'],
    [body({ data: [{ label: 'a', value: -1e13 }] }), 'error'],
    [body({ data: [{ label: 'a', value: '3' }] }), 'error'],
    ['{"type":"bar",', 'error'],
    ['[1,2]', 'error'],
    [JSON.stringify({ type: 'bar', title: 'Done', data: points(2), pad: 'x'.repeat(12000) }), 'error'],
  ])('block %#', (text, state) => {
    expect(chartBlock(text, true).state).toBe(state)
  })

  it('is pending while the closing fence is missing, and drawn once it comes', () => {
    const b = body({})
    expect(renderReply('Here:\n\n```todo-chart\n' + b).map((p) => p.kind + (p.state ? `:${p.state}` : ''))).toEqual([
      'html',
      'chart:pending',
    ])
    const done = renderReply('Here:\n\n```todo-chart\n' + b + '\n```\n\nThat is all.')
    expect(done.map((p) => p.kind + (p.state ? `:${p.state}` : ''))).toEqual(['html', 'chart:chart', 'html'])
    expect(done[1].chart.data.length).toBe(3)
    expect(renderReply('~~~todo-chart\nnot json\n~~~')[0].state).toBe('error')
  })

  it.each([
    [{ metric: 'status', data: [{ label: 'active', value: 3 }, { label: 'completed', value: 0 }] }, 'bar'],
    [{ metric: 'priority', data: [{ label: '2', value: 1 }] }, 'bar'],
    [{ metric: 'completed_by_day', data: [{ label: '2026-12-16', value: 4 }] }, 'line'],
    [{ metric: 'status', data: [{ label: 'active', value: -1 }] }, null],
    [{ metric: 'status', data: [{ label: 'active', value: 1.5 }] }, null],
    [{ metric: 'status', data: [{ label: 'busy', value: 1 }] }, null],
    [{ metric: 'priority', data: [{ label: '3', value: 1 }] }, null],
    [{ metric: 'completed_by_day', data: [{ label: '12/16', value: 1 }] }, null],
    [{ metric: 'other', data: [{ label: 'a', value: 1 }] }, null],
  ])('statistics result %#', (result, type) => {
    const chart = summaryChart(JSON.stringify(result), (m) => `by ${m}`)
    expect(chart ? chart.type : null).toBe(type)
  })
  it('ignores a statistics result that is not JSON', () => {
    expect(summaryChart('42 tasks', () => 't')).toBeNull()
  })
})
