// A fake model provider for end-to-end tests, on 127.0.0.1: the three wire formats under any base
// path (.../chat/completions, .../responses, .../messages), each answering the turn "pong" as
// JSON. Every request is recorded; `holdNext()` keeps the next answer back until the service
// closes, as a provider that does not answer; `next({ text, calls })` scripts the next chat
// completion (calls: [{ id, name, arguments }]); `replyWhen(text, reply)` answers every chat
// completion whose request holds `text` with `reply` (the newest such rule), before any script. Requests are kept whole,
// image parts included.
import { createServer } from 'node:http'

const answers = {
  '/chat/completions': {
    id: 'x',
    choices: [{ index: 0, message: { role: 'assistant', content: 'pong' }, finish_reason: 'stop' }],
  },
  '/responses': {
    id: 'r',
    status: 'completed',
    output: [{ type: 'message', role: 'assistant', content: [{ type: 'output_text', text: 'pong' }] }],
  },
  '/messages': { id: 'm', type: 'message', role: 'assistant', content: [{ type: 'text', text: 'pong' }], stop_reason: 'end_turn' },
}

export async function startProviderService() {
  const requests = []
  const sockets = new Set()
  let hold = false
  const scripts = []
  const rules = []
  const server = createServer(async (req, res) => {
    let body = ''
    for await (const chunk of req) body += chunk
    requests.push({ method: req.method, path: req.url, headers: req.headers, body })
    const format = Object.keys(answers).find((suffix) => req.url.endsWith(suffix))
    if (req.method !== 'POST' || !format) {
      res.writeHead(404, { 'Content-Type': 'application/json' })
      return res.end('{"error":{"message":"no route"}}')
    }
    if (hold) {
      hold = false
      return  // answered never: the socket goes when the service closes
    }
    res.writeHead(200, { 'Content-Type': 'application/json' })
    const rule = format === '/chat/completions' ? rules.find((r) => body.includes(r.text)) : undefined
    const script = rule ? { text: rule.reply } : format === '/chat/completions' ? scripts.shift() : undefined
    if (!script) return res.end(JSON.stringify(answers[format]))
    const message = { role: 'assistant', content: script.text ?? '' }
    if (script.calls?.length)
      message.tool_calls = script.calls.map((c) => ({ id: c.id, type: 'function', function: { name: c.name, arguments: c.arguments } }))
    res.end(JSON.stringify({ id: 'x', choices: [{ index: 0, message, finish_reason: script.calls?.length ? 'tool_calls' : 'stop' }] }))
  })
  server.on('connection', (s) => {
    sockets.add(s)
    s.on('close', () => sockets.delete(s))
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    holdNext: () => {
      hold = true
    },
    next: (script) => scripts.push(script),
    replyWhen: (text, reply) => rules.unshift({ text, reply }),
    close: () =>
      new Promise((resolve) => {
        server.close(resolve)
        for (const s of sockets) s.destroy()
      }),
  }
}
