// End-to-end: the real kyv-todo serves this page headless; Chromium opens the start URL, adds a
// task and reads it back through the page's own call layer, and receives an event the backend
// sends when a second launch hands over the sign-in return link. After a restart the open tab, once
// reloaded, is told that its session ended and where the new address is.
//   KYV_TODO_BIN=<path to kyv-todo> [KYV_E2E_ARTIFACTS=<folder>] node e2e/run.mjs
import { mkdirSync } from 'node:fs'
import { createServer } from 'node:http'
import { join } from 'node:path'
import { launchBrowser } from './browser.mjs'
import { check, kyvBinary, makeHome, runOnce as runWith, startApp as startWith, stopApp, withTimeout } from './app.mjs'

const bin = kyvBinary()
const { env, remove } = makeHome()
const artifacts = process.env.KYV_E2E_ARTIFACTS
if (artifacts) mkdirSync(artifacts, { recursive: true })
const runOnce = (args) => runWith(bin, env, args)
const startApp = () => startWith(bin, env)

let app
let browser
let status = 0
try {
  const info = JSON.parse((await runOnce(['--build-info'])).out)
  check(typeof info.url_scheme === 'string' && info.url_scheme !== '', 'build info names the URL scheme')

  app = startApp()
  const startUrl = await app.url
  const origin = new URL(startUrl).origin
  check(/^http:\/\/127\.0\.0\.1:\d+$/.test(origin), `start URL on the loopback address (${origin})`)

  browser = await launchBrowser()
  const page = await browser.context.newPage()
  page.on('pageerror', (e) => console.error('page error:', e.message))
  await page.goto(startUrl)
  await page.waitForFunction(() => window.__kyv !== undefined, null, { timeout: 15000 })
  check(new URL(page.url()).origin === origin, 'the page stays on its origin')
  const landed = new URL(page.url())
  check(landed.search === '' && landed.hash === '', `the secret left the address bar (${landed.pathname})`)
  check((await page.title()) === 'Taskdeck', 'page title')
  await page.waitForSelector('.navbar', { timeout: 10000 })

  // The Controller is bound: GetTodos by name answers 200, not 404.
  const probe = await page.evaluate(async () => {
    const r = await fetch('/_kyv/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Kyv-Token': sessionStorage.getItem('kyv-bridge-secret') },
      body: JSON.stringify({ name: 'taskdeck/controller.Controller.GetTodos', args: [] }),
    })
    return r.status
  })
  check(probe === 200, `GetTodos answers 200 (got ${probe})`)

  // Subscribe first, so the event of the second launch cannot be missed.
  await page.evaluate(async () => {
    window.__seen = []
    window.__kyv.on('todo:login-return', (data) => window.__seen.push(data))
    await window.__kyv.eventsReady()
  })

  const content = `e2e task ${Date.now()}`
  const result = await page.evaluate(async (text) => {
    const k = window.__kyv
    const added = await k.Controller.AddTodo(JSON.stringify({ content: text }))
    const byName = await k.Controller.GetTodos()
    const byId = await k.callById(k.methodId('taskdeck/controller.Controller.GetTodos'))
    let failure = null
    try {
      await k.Controller.AddTodo(JSON.stringify({ content: '   ' }))
    } catch (err) {
      failure = { isError: err instanceof Error, message: err.message }
    }
    return { added, byName, byId, failure }
  }, content)
  check(result.added.content === content && result.added.id > 0, 'AddTodo returns the new task')
  check(typeof result.added.updatedAt === 'string' && result.added.updatedAt !== '', 'task has a revision')
  const found = result.byName.filter((t) => t.content === content)
  check(found.length === 1 && found[0].id === result.added.id, 'GetTodos lists the task once')
  check(Array.isArray(found[0].images) && found[0].projectUuid === '', 'task record is wrapped')
  check(result.byId.some((t) => t.id === result.added.id), 'GetTodos by method id lists the task')
  check(
    result.failure?.isError && result.failure.message === 'content must not be empty',
    `a failed call rejects with its text (${JSON.stringify(result.failure)})`,
  )

  // A page on another local port is same-site: none of its requests may get through, not even an
  // image.
  const foreign = createServer((_, res) => res.end('<!doctype html><title>other</title>'))
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve))
  try {
    const other = await browser.context.newPage()
    await other.goto(`http://127.0.0.1:${foreign.address().port}/`)
    const attempt = await other.evaluate(async (bridge) => {
      await fetch(`${bridge}/_kyv/call`, {
        method: 'POST',
        mode: 'no-cors',
        credentials: 'include',
        body: JSON.stringify({ name: 'taskdeck/controller.Controller.AddTodo', args: ['{"content":"from another page"}'] }),
      }).catch(() => {})
      const image = await new Promise((resolve) => {
        const img = new Image()
        img.onload = () => resolve('loaded')
        img.onerror = () => resolve('refused')
        img.src = `${bridge}/favicon.svg`
      })
      const events = await new Promise((resolve) => {
        const es = new EventSource(`${bridge}/_kyv/events`, { withCredentials: true })
        es.onopen = () => (es.close(), resolve('open'))
        es.onerror = () => (es.close(), resolve('refused'))
      })
      return { image, events }
    }, origin)
    check(attempt.image === 'refused' && attempt.events === 'refused', `another local page got in: ${JSON.stringify(attempt)}`)
    const listed = await page.evaluate(() => window.__kyv.Controller.GetTodos())
    check(!listed.some((t) => t.content === 'from another page'), 'another local page added a task')
    await other.close()
  } finally {
    foreign.close()
  }

  // A second launch with the return link hands it to this instance, which tells the page.
  const second = await withTimeout(runOnce([`${info.url_scheme}://login-done`]), 30000, 'second launch')
  check(second.code === 0, `second launch ends with status 0 (got ${second.code}: ${second.err})`)
  await page.waitForFunction(() => window.__seen.length > 0, null, { timeout: 10000 })
  check((await page.evaluate(() => window.__seen))[0] === null, 'todo:login-return carries no data')

  // kyv-todo starts again on the same port: the open tab's session ended. Reloading it, the page
  // finds its secret refused and shows the bridge's short page in the page's language, at the
  // tab's address, saying where the new address is, and nothing else.
  await stopApp(app.child)
  app = startWith(bin, { ...env, KYV_UI_PORT: new URL(origin).port })
  const newUrl = await app.url
  check(new URL(newUrl).origin === origin, `the same address again (${newUrl})`)
  const addressFile = join(env.XDG_RUNTIME_DIR, 'kyv-todo-ui-url')
  for (const [language, heading] of [
    ['en', 'This session has ended'],
    ['zh', '此会话已结束'],
  ]) {
    // The page's own language setting, as the reload reads it.
    await page.evaluate((l) => localStorage.setItem('locale', l), language)
    const ended = page.waitForResponse((r) => r.request().isNavigationRequest() && new URL(r.url()).pathname === '/_kyv/session/ended', {
      timeout: 30000,
    })
    await page.reload()
    const answer = await ended
    check(new URL(answer.url()).searchParams.get('lang') === language, `asked in the page's language: ${answer.url()}`)
    check(answer.status() === 200, `the page (${answer.status()})`)
    const headers = answer.headers()
    check(headers['content-type'] === 'text/html; charset=utf-8', `a page: ${headers['content-type']}`)
    check(!Object.keys(headers).some((h) => h.startsWith('access-control-')), `no CORS: ${JSON.stringify(headers)}`)
    const frame = page.frameLocator('.no-session-page')
    check((await frame.locator('h1').textContent()) === heading, `heading in ${language}`)
    const text = await frame.locator('body').textContent()
    check(text.includes(addressFile) && text.includes('KYV_UI_URL='), `where the address is: ${text}`)
    check((await frame.locator('script, link, img, iframe').count()) === 0, 'nothing of the app in the page')
    check(await page.evaluate(() => window.__kyv === undefined && !document.querySelector('.shell')), 'nothing of the app around it')
    if (artifacts) await page.screenshot({ path: join(artifacts, `session-ended-${language}.png`) })
  }
  await page.evaluate(() => localStorage.removeItem('locale'))
  // What is not a navigation still gets the bare refusal.
  const bare = await fetch(`${origin}/_kyv/events`)
  check(bare.status === 403 && (await bare.text()) === 'forbidden', 'a request that is no navigation is refused plainly')
  await page.goto(newUrl)
  await page.waitForSelector('.navbar', { timeout: 30000 })

  if (process.env.KYV_E2E_SHOT) await page.screenshot({ path: process.env.KYV_E2E_SHOT })
  console.log('web_e2e: AddTodo, GetTodos and todo:login-return went through the page')
  console.log('1 passed, 0 failed')
} catch (err) {
  console.error(err.stack || String(err))
  if (app) console.error(`kyv-todo standard error:\n${app.stderr()}`)
  status = 1
} finally {
  if (browser) await browser.close()
  if (app) await stopApp(app.child)
  remove()
}
process.exit(status)
