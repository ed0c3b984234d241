// A fake model provider for end-to-end tests, on 127.0.0.1: the three wire formats under any base
// path (.../chat/completions, .../responses, .../messages), each answering the turn "pong" as
// JSON. Every request is recorded; `holdNext()` keeps the next answer back until the service
// closes, as a provider that does not answer.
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
    res.end(JSON.stringify(answers[format]))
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
    close: () =>
      new Promise((resolve) => {
        server.close(resolve)
        for (const s of sockets) s.destroy()
      }),
  }
}
