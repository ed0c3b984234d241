// The page's secret stays with the page: the real kyv-todo serves it headless and Chromium opens
// the start address; then the same browser visits a server of another local program on another
// port of 127.0.0.1, typed in and through a link clicked on another site. Nothing that server
// received (each header, each cookie) lets it read or act through the bridge, used as a start
// token, as a cookie or as the page's own credential; a tab opened on the bare address gets the
// session from the open tab, not from a cookie; and the page keeps working, reload included.
//   KYV_TODO_BIN=<path to kyv-todo> [KYV_E2E_ARTIFACTS=<folder>] node e2e/session-secret.mjs
import { mkdirSync, writeFileSync } from 'node:fs'
import { createServer, request } from 'node:http'
import { join } from 'node:path'
import { png } from './images.mjs'
import { launchBrowser } from './browser.mjs'
import { check, kyvBinary, makeHome, runOnce, startApp, stopApp, withTimeout } from './app.mjs'
import { stepRunner, until } from './steps.mjs'

const bin = kyvBinary()
const home = makeHome()
const artifacts = process.env.KYV_E2E_ARTIFACTS || join(home.home, 'artifacts')
mkdirSync(artifacts, { recursive: true })
const run = stepRunner(artifacts)
const privateText = `private note ${Date.now()}`
const privateFile = join(home.home, 'private.txt')
writeFileSync(privateFile, privateText)

// A server on loopback port 0 (on `hosts`, the first one picking the port); `handle` answers.
async function serve(hosts, handle) {
  const servers = []
  let port = 0
  for (const host of hosts) {
    const server = createServer(handle)
    const up = await new Promise((resolve) => {
      server.once('error', () => resolve(false))
      server.listen(port, host, () => resolve(true))
    })
    if (!up) continue
    port = server.address().port
    servers.push(server)
  }
  return { port, close: () => servers.forEach((s) => (s.closeAllConnections(), s.close())) }
}

// Another local program's server: it keeps everything it receives. Its landing page moves itself
// on once, as a page of the site, so the browser sends what it keeps from that site's own pages.
const received = []
const other = await serve(['127.0.0.1'], (req, res) => {
  received.push({ url: req.url, headers: { ...req.headers } })
  res.setHeader('Content-Type', 'text/html; charset=utf-8')
  if (req.url === '/landing') return res.end('<!doctype html><title>landing</title><script>location.replace("/moved")</script>')
  res.end(`<!doctype html><title>other</title><p id="at">${req.url}</p>`)
})
// A page of another site that links to it: localhost is another site than 127.0.0.1.
const site = await serve(['127.0.0.1', '::1'], (req, res) => {
  res.setHeader('Content-Type', 'text/html; charset=utf-8')
  res.end(`<!doctype html><title>elsewhere</title><a id="go" href="http://127.0.0.1:${other.port}/landing">a link</a>`)
})

// A request to the bridge as that program sends it: any headers it likes, the bridge's own Host
// and Origin included. Answers the status and the body.
function ask(origin, method, path, headers, body = '') {
  const { port } = new URL(origin)
  return new Promise((resolve, reject) => {
    const r = request({ host: '127.0.0.1', port, method, path, headers: { ...headers, 'Content-Length': Buffer.byteLength(body) } }, (res) => {
      let text = ''
      res.setEncoding('latin1')
      res.on('data', (d) => {
        text += d
        if (text.length > 4096) res.destroy()
      })
      res.on('close', () => resolve({ status: res.statusCode, body: text }))
    })
    // An event stream that was let in sends nothing more until an event: its head is enough.
    r.setTimeout(3000, () => r.destroy())
    r.on('error', (e) => (e.code === 'ECONNRESET' ? resolve({ status: 0, body: '' }) : reject(e)))
    r.end(body)
  })
}

const app = startApp(bin, home.env)
let browser
let page
let origin
let image = ''
const content = `Secret-keeping task ${Date.now()}`
try {
  const info = JSON.parse((await runOnce(bin, home.env, ['--build-info'])).out)
  const startUrl = await app.url
  origin = new URL(startUrl).origin
  browser = await launchBrowser()
  page = await run.open(browser, startUrl)

  // The page works: a task with an image shows it, and an event of the backend arrives.
  const pageWorks = async (what) => {
    await page.waitForFunction(() => window.__kyv !== undefined)
    const row = page.locator('.task-row', { has: page.locator('.task-content', { hasText: content }) })
    await row.waitFor()
    await until(
      () => row.locator('.thumb img').evaluateAll((imgs) => imgs.length === 1 && imgs[0].complete && imgs[0].naturalWidth === 8),
      `the task's image shown ${what}`,
      20000,
    )
    await page.evaluate(async () => {
      window.__seen = []
      window.__kyv.on('todo:login-return', (data) => window.__seen.push(data))
      await window.__kyv.eventsReady()
    })
    const second = await withTimeout(runOnce(bin, home.env, [`${info.url_scheme}://login-done`]), 30000, 'second launch')
    check(second.code === 0, `second launch: ${second.code} ${second.err}`)
    await page.waitForFunction(() => window.__seen.length > 0, null, { timeout: 20000 })
    const preview = await page.evaluate((path) => window.__kyv.App.PreviewFile(path), privateFile)
    check(preview.content === privateText, `the page previews the user's file ${what}`)
  }

  await run.step('the start address opens the page; its task, image, preview and events work', async () => {
    check(new URL(page.url()).search === '', `the secret left the address bar: ${page.url()}`)
    image = await page.evaluate(async (dataUrl) => window.__kyv.Controller.SaveTodoImage(dataUrl), `data:image/png;base64,${png(8, 8, [0, 160, 0]).toString('base64')}`)
    await page.evaluate(
      ([text, name]) => window.__kyv.Controller.AddTodo(JSON.stringify({ content: text, images: [name] })),
      [content, image],
    )
    await page.reload()
    await pageWorks('at first')
    await run.shot('session-secret-page')
  })

  await run.step('the browser visits the other program, typed in and through a link of another site', async () => {
    const visitor = await browser.context.newPage()
    await visitor.goto(`http://127.0.0.1:${other.port}/typed`)
    await visitor.goto(`http://localhost:${site.port}/`)
    await visitor.locator('#go').click()
    await visitor.waitForURL(`http://127.0.0.1:${other.port}/moved`)
    await visitor.locator('#at').waitFor()
    const landing = received.find((r) => r.url === '/landing')
    check(landing?.headers['sec-fetch-site'] === 'cross-site', `the link came from another site: ${JSON.stringify(landing?.headers)}`)
    check(received.some((r) => r.url === '/moved') && received.some((r) => r.url === '/typed'), 'every visit arrived')
    run.page = visitor
    await run.shot('session-secret-other-program')
    run.page = page
    await visitor.close()
  })

  await run.step('nothing the other program received opens calls, events, images or previews', async () => {
    // Every header value, every cookie whole and its value alone.
    const values = new Set()
    const cookies = new Set()
    for (const r of received) {
      for (const [name, value] of Object.entries(r.headers)) {
        values.add(String(value))
        if (name !== 'cookie') continue
        for (const part of String(value).split(';')) {
          const pair = part.trim()
          if (!pair) continue
          cookies.add(pair)
          values.add(pair.slice(pair.indexOf('=') + 1))
        }
        cookies.add(String(value))
      }
    }
    console.log(`captured ${values.size} values, ${cookies.size} cookies`)
    const host = new URL(origin).host
    const own = { Host: host, Origin: origin }
    const call = (name, args) => JSON.stringify({ name, args })
    const routes = [
      ['GetTodos', 'POST', '/_kyv/call', call('taskdeck/controller.Controller.GetTodos', [])],
      ['PreviewFile', 'POST', '/_kyv/call', call('taskdeck/app.App.PreviewFile', [privateFile])],
      ['AddTodo', 'POST', '/_kyv/call', call('taskdeck/controller.Controller.AddTodo', ['{"content":"planted"}'])],
      ['the event stream', 'GET', '/_kyv/events', ''],
      ['the task image', 'GET', `/attachments/${encodeURIComponent(image)}`, ''],
    ]
    const tries = []
    for (const v of values) {
      const arg = encodeURIComponent(v)
      tries.push([`start token ${v.slice(0, 40)}`, 'GET', `/?token=${arg}`, { Host: host }, '', true])
      for (const [what, method, path, body] of routes) {
        const headers = method === 'POST' ? { ...own, 'Content-Type': 'application/json' } : { Host: host }
        tries.push([`${what} with header ${v.slice(0, 40)}`, method, path, { ...headers, 'X-Kyv-Token': v }, body])
        if (method === 'GET') tries.push([`${what} with token ${v.slice(0, 40)}`, method, `${path}?token=${arg}`, headers, body])
      }
    }
    for (const c of cookies)
      for (const [what, method, path, body] of routes) {
        const headers = method === 'POST' ? { ...own, 'Content-Type': 'application/json' } : { Host: host }
        tries.push([`${what} with cookie ${c.slice(0, 60)}`, method, path, { ...headers, Cookie: c }, body])
      }
    const through = []
    for (const [what, method, path, headers, body] of tries) {
      const answer = await ask(origin, method, path, headers, body)
      if (answer.status !== 403 || answer.body.includes(privateText) || answer.body.includes('result'))
        through.push(`${what}: ${answer.status} ${answer.body.slice(0, 80)}`)
    }
    check(through.length === 0, `${through.length} of ${tries.length} requests got through:\n${through.slice(0, 20).join('\n')}`)
    const listed = await page.evaluate(() => window.__kyv.Controller.GetTodos())
    check(!listed.some((t) => t.content === 'planted'), 'the other program added a task')
  })

  await run.step('a tab opened on the bare address gets the session from the open tab, not from a cookie', async () => {
    const bare = await browser.context.newPage()
    await bare.goto(`${origin}/`)
    await bare.locator('.task-row .task-content', { hasText: content }).waitFor()
    check((await browser.context.cookies()).length === 0, 'the browser holds no cookie')
    await bare.close()
  })

  await run.step('the page still works, reload included', async () => {
    await pageWorks('after the visits')
    await page.reload()
    await page.waitForSelector('.home')
    await pageWorks('after a reload')
    await run.shot('session-secret-reloaded')
  })
} catch (err) {
  run.crashed(err, app)
} finally {
  other.close()
  site.close()
  if (browser) await run.close(app, browser, home)
  else {
    await stopApp(app.child)
    home.remove()
  }
}
process.exit(run.summary())
