// A fake of the maker's account service for end-to-end tests, on 127.0.0.1: browser sign-in flows
// (a flow completes when its sign-in page is visited, as a user's browser would), the ticket
// exchange, token refresh, the profile, support tickets, the first-launch statistic, the account's
// appearance, and the hosted model service on the same listener (models, credits, the status of a
// request and the managed chat completions, which answer "pong" to a token it issued, or as the
// test scripts them in `hosted`). Every request is recorded.
import { createServer } from 'node:http'

export async function startAccountService({ userId = 'u-e2e', email = 'e2e@example.com' } = {}) {
  const flows = new Map()
  const requests = []
  const waiters = []
  let base = ''
  let flowCount = 0
  let tokenCount = 0
  const tokens = new Set()
  const appearance = { theme: 'system', language: 'auto' }
  const hosted = {
    models: [
      { id: 'hosted-tools', name: 'Hosted', max_output_tokens: 8192, supports_tools: true, supports_images: false,
        rates: { input: 1, output: 2, cache_read: 0, cache_write: 0 } },
    ],
    credits: {
      enabled: true,
      summary: { available_micro: 3000000, total_micro: null, used_micro: null, reserved_micro: 0, debt_micro: 0 },
      next_grants: [{ at: '2026-01-01T00:00:00Z', credits_micro: 1000000 }],
      requests: [],
    },
    // Scripts for the next completions, in order: { delayMs, status, body } (no status: "pong").
    completions: [],
    // The status of every request when set, its id filled in.
    status: null,
  }

  const json = (res, status, body) => {
    res.writeHead(status, { 'Content-Type': 'application/json' })
    res.end(JSON.stringify(body))
  }
  const issue = () => {
    tokenCount += 1
    const access = `at-${tokenCount}`
    tokens.add(access)
    return { access_token: access, access_token_expires_in: 900, refresh_token: `rt-${tokenCount}` }
  }

  const server = createServer(async (req, res) => {
    let body = ''
    for await (const chunk of req) body += chunk
    const url = new URL(req.url, 'http://127.0.0.1')
    requests.push({ method: req.method, path: url.pathname, query: url.search, headers: req.headers, body })
    for (const w of waiters.splice(0)) w()
    const route = `${req.method} ${url.pathname}`
    const flowMatch = url.pathname.match(/^\/api\/v1\/auth\/desktop\/flows\/([^/]+)$/)

    if (route === 'POST /api/v1/auth/desktop/flows') {
      flowCount += 1
      const id = `flow-${flowCount}`
      flows.set(id, { status: 'pending', client: JSON.parse(body || '{}').client })
      return json(res, 200, { data: { flow_id: id, login_url: `${base}/login?flow=${id}`, expires_in: 600 } })
    }
    if (route === 'GET /login') {
      // The user signs in on this page.
      const flow = flows.get(url.searchParams.get('flow'))
      if (!flow) return json(res, 404, { error: { code: 'FLOW_NOT_FOUND', message: 'no such flow' } })
      flow.status = 'completed'
      flow.ticket = `ticket-${url.searchParams.get('flow')}`
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' })
      return res.end('<!doctype html><title>Signed in</title><p>You can return to the application.</p>')
    }
    if (req.method === 'GET' && flowMatch) {
      const flow = flows.get(decodeURIComponent(flowMatch[1]))
      if (!flow) return json(res, 404, { error: { code: 'FLOW_NOT_FOUND', message: 'no such flow' } })
      return json(res, 200, { data: { status: flow.status, ticket: flow.status === 'completed' ? flow.ticket : '' } })
    }
    if (route === 'POST /api/v1/auth/desktop/ticket-exchange') {
      const req2 = JSON.parse(body || '{}')
      const flow = flows.get(req2.flow_id)
      if (!flow || flow.status !== 'completed' || flow.ticket !== req2.ticket) {
        return json(res, 400, { error: { code: 'TICKET_INVALID', message: 'ticket rejected' } })
      }
      flow.status = 'consumed'
      return json(res, 200, { data: { ...issue(), device_id: 'dev-e2e', email } })
    }
    if (route === 'POST /api/v1/auth/refresh') return json(res, 200, { data: issue() })
    if (route === 'GET /api/v1/auth/me') {
      const token = (req.headers.authorization || '').replace(/^Bearer /, '')
      if (!tokens.has(token)) return json(res, 401, { error: { code: 'AUTH_INVALID_TOKEN', message: 'unknown token' } })
      return json(res, 200, { data: { user_id: userId, email, display_name: 'E2E User', avatar_url: '', portal_url: base } })
    }
    if (route === 'POST /api/v1/me/support/tickets') {
      const token = (req.headers.authorization || '').replace(/^Bearer /, '')
      if (!tokens.has(token)) return json(res, 401, { error: { code: 'AUTH_INVALID_TOKEN', message: 'unknown token' } })
      return json(res, 200, { data: { ticket: { id: `ticket-${requests.length}` } } })
    }
    if (route === 'POST /api/v1/public/product-journey') return json(res, 200, {})
    // The account's appearance, "system" and "auto" until one is saved.
    if (url.pathname === '/api/v1/products/todo/preferences' && (req.method === 'GET' || req.method === 'POST')) {
      const token = (req.headers.authorization || '').replace(/^Bearer /, '')
      if (!tokens.has(token)) return json(res, 401, { error: { code: 'AUTH_INVALID_TOKEN', message: 'unknown token' } })
      if (req.method === 'POST') {
        let sent = {}
        try {
          sent = JSON.parse(body || '{}')
        } catch {
          // a body that is not JSON changes nothing
        }
        for (const k of ['theme', 'language']) if (typeof sent?.[k] === 'string') appearance[k] = sent[k]
      }
      return json(res, 200, { data: appearance })
    }
    if (url.pathname.startsWith('/api/v1/products/managed/')) {
      const token = (req.headers.authorization || '').replace(/^Bearer /, '')
      if (!tokens.has(token)) return json(res, 401, { error: { code: 'AUTH_INVALID_TOKEN', message: 'unknown token' } })
      if (route === 'GET /api/v1/products/managed/v1/models') return json(res, 200, { data: hosted.models })
      if (route === 'GET /api/v1/products/managed/credits') return json(res, 200, { data: hosted.credits })
      const status = url.pathname.match(/^\/api\/v1\/products\/managed\/requests\/([^/]+)$/)
      if (req.method === 'GET' && status) {
        const id = decodeURIComponent(status[1])
        if (hosted.status) return json(res, 200, { data: { ...hosted.status, id } })
        return json(res, 200, {
          data: { id, product_key: 'todo', state: 'settled', usage: { credits: 1 }, actual_micro: 1000, execution_state: 'executed' },
        })
      }
      if (route === 'POST /api/v1/products/managed/v1/audio/transcriptions') return json(res, 200, { data: { text: '  buy oat milk \n' } })
      if (route === 'POST /api/v1/products/managed/v1/chat/completions') {
        const script = hosted.completions.shift()
        if (script?.delayMs) await new Promise((resolve) => setTimeout(resolve, script.delayMs))
        if (script?.status) return json(res, script.status, script.body)
        return json(res, 200, {
          id: 'hosted',
          choices: [{ index: 0, message: { role: 'assistant', content: 'pong' }, finish_reason: 'stop' }],
        })
      }
    }
    return json(res, 404, { error: { code: 'NOT_FOUND', message: 'no route' } })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  base = `http://127.0.0.1:${server.address().port}`
  return {
    url: base,
    requests,
    flows,
    hosted,
    // Resolves once a request for that path has arrived.
    waitForRequest: async (path) => {
      while (!requests.some((r) => r.path === path)) await new Promise((resolve) => waiters.push(resolve))
    },
    close: () =>
      new Promise((resolve) => {
        server.close(resolve)
        server.closeAllConnections()
      }),
  }
}
