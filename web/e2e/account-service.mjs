// A fake of the maker's account service for end-to-end tests, on 127.0.0.1: browser sign-in flows
// (a flow completes when its sign-in page is visited, as a user's browser would), the ticket
// exchange, token refresh, the profile, support tickets and the first-launch statistic. Every
// request is recorded.
import { createServer } from 'node:http'

export async function startAccountService({ userId = 'u-e2e', email = 'e2e@example.com' } = {}) {
  const flows = new Map()
  const requests = []
  const waiters = []
  let base = ''
  let flowCount = 0
  let tokenCount = 0
  const tokens = new Set()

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
    return json(res, 404, { error: { code: 'NOT_FOUND', message: 'no route' } })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  base = `http://127.0.0.1:${server.address().port}`
  return {
    url: base,
    requests,
    flows,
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
