// The page's side of a chat end-to-end test: calls to ProService through the page's call layer,
// and the "pro:chat:*" events it records, by request id; and task identities as every device
// computes them.
import { withTimeout } from './app.mjs'
export { operationUUID, uuidFromDigest } from './app.mjs'

export async function chatPage(page) {
  const call = (method, ...args) =>
    page.evaluate(
      ([m, a]) => window.__kyv.ProService[m](...a).then((value) => ({ value }), (e) => ({ error: e.message })),
      [method, args],
    )
  await page.evaluate(async () => {
    window.__chat = []
    window.__done = false
    for (const name of ['pro:chat:delta', 'pro:chat:tool', 'pro:chat:done', 'pro:chat:error'])
      window.__kyv.on(name, (data) => window.__chat.push({ name, ...data }))
    window.__kyv.on('pro:login:done', () => (window.__done = true))
    await window.__kyv.eventsReady()
  })
  const eventsOf = (requestId) => page.evaluate((id) => window.__chat.filter((e) => e.requestId === id), requestId)
  // Resolves once an event of the request whose name matches has come.
  const waitEvent = (requestId, pattern = 'done|error') =>
    withTimeout(
      page.waitForFunction(([id, p]) => window.__chat.some((e) => e.requestId === id && new RegExp(p).test(e.name)), [requestId, pattern], {
        timeout: 60000,
      }),
      65000,
      `${pattern} of ${requestId}`,
    )
  const names = (events) => events.map((e) => e.name + (e.phase ? ` ${e.phase}` : '')).join(', ')
  // Signs in through the browser stand-in.
  const signIn = async () => {
    const started = await call('BrowserLogin', 'en')
    if (started.error) throw new Error(`the sign-in did not start: ${started.error}`)
    await withTimeout(page.waitForFunction(() => window.__done, null, { timeout: 60000 }), 65000, 'pro:login:done')
  }
  return { call, eventsOf, waitEvent, names, signIn }
}
