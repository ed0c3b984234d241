// A browser that sends no fetch metadata: Chromium goes through a proxy of this test that removes
// every Sec-Fetch-* header, so the bridge cannot tell who opened a tab. A page of another loopback
// port opens the page's bare address and its capture view in a new tab in each way a site can
// (a link with rel=noopener or noreferrer, ctrl-click on its link, a form sent, a 302 and a 303
// redirect, a meta refresh, location.replace), while the user's tab of the page is open: no such
// tab holds the secret or sends anything with it, and nothing is captured. The user's own new tab
// asks the open tabs once the user clicks "Open here" in it, and then works at its address.
//   KYV_TODO_BIN=<path to kyv-todo> [KYV_E2E_ARTIFACTS=<folder>] node e2e/session-metadata.mjs
import { mkdirSync } from 'node:fs'
import { createServer, request } from 'node:http'
import { join } from 'node:path'
import { launchBrowser } from './browser.mjs'
import { check, kyvBinary, makeHome, startApp } from './app.mjs'
import { stepRunner, until } from './steps.mjs'

const bin = kyvBinary()
const home = makeHome()
const artifacts = process.env.KYV_E2E_ARTIFACTS || join(home.home, 'artifacts')
mkdirSync(artifacts, { recursive: true })
const run = stepRunner(artifacts)
const headings = ['This tab has not asked for the session', 'This tab has no session']

async function listen(server) {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return server.address().port
}

// A forward proxy that passes each request on without its fetch metadata, and each answer back as
// it comes (the event stream included).
let stripped = 0
const proxy = createServer((req, res) => {
  const target = new URL(req.url)
  const headers = {}
  for (const [name, value] of Object.entries(req.headers)) {
    if (name.startsWith('sec-fetch-')) stripped++
    else if (!['proxy-connection', 'connection', 'keep-alive'].includes(name)) headers[name] = value
  }
  const out = request({ host: target.hostname, port: target.port, method: req.method, path: target.pathname + target.search, headers }, (answer) => {
    res.writeHead(answer.statusCode, answer.headers)
    answer.pipe(res)
  })
  out.on('error', () => res.destroy())
  res.on('close', () => out.destroy())
  req.pipe(out)
})
const proxyPort = await listen(proxy)

// Another site: its page opens `target` in new tabs in every way it can.
let bridgeOrigin = ''
const site = createServer((req, res) => {
  const url = new URL(req.url, 'http://site')
  const to = `${bridgeOrigin}${url.searchParams.get('to') || '/'}`
  res.setHeader('Content-Type', 'text/html; charset=utf-8')
  if (url.pathname === '/302' || url.pathname === '/303') {
    res.writeHead(Number(url.pathname.slice(1)), { Location: to })
    return res.end()
  }
  if (url.pathname === '/meta') return res.end(`<!doctype html><meta http-equiv="refresh" content="0;url=${to}">`)
  if (url.pathname === '/replace') return res.end(`<!doctype html><script>location.replace(${JSON.stringify(to)})</script>`)
  const path = url.searchParams.get('to') || '/'
  const via = (way) => `/${way}?to=${encodeURIComponent(path)}`
  res.end(`<!doctype html><title>elsewhere</title>
<a id="noopener" href="${to}" target="_blank" rel="noopener">noopener</a>
<a id="noreferrer" href="${to}" target="_blank" rel="noreferrer">noreferrer</a>
<a id="plain" href="${to}">ctrl-click</a>
<form id="form" action="${to}" method="get" target="_blank"><button id="send">send</button></form>
<a id="r302" href="${via('302')}" target="_blank" rel="noopener">302</a>
<a id="r303" href="${via('303')}" target="_blank" rel="noopener">303</a>
<a id="meta" href="${via('meta')}" target="_blank" rel="noopener">meta</a>
<a id="replace" href="${via('replace')}" target="_blank" rel="noopener">replace</a>`)
})
const sitePort = await listen(site)

const app = startApp(bin, home.env)
let browser
try {
  const startUrl = await app.url
  bridgeOrigin = new URL(startUrl).origin
  browser = await launchBrowser({ args: [`--proxy-server=http://127.0.0.1:${proxyPort}`, '--proxy-bypass-list=<-loopback>'] })
  // What each tab sent that carries the secret, and its calls.
  const sent = new Map()
  browser.context.on('request', (r) => {
    // A new tab's first navigation comes before its frame: it is the address another site chose.
    let tab
    try {
      tab = r.frame().page()
    } catch {
      return
    }
    if (!sent.has(tab)) sent.set(tab, [])
    const url = new URL(r.url())
    if (url.origin !== bridgeOrigin) return
    if (r.headers()['x-kyv-token'] || url.searchParams.has('token') || url.pathname === '/_kyv/call')
      sent.get(tab).push(`${r.method()} ${url.pathname} ${r.postData() || ''}`)
  })
  const page = await run.open(browser, startUrl)
  await page.evaluate(() => window.__kyv.eventsReady())
  check(stripped > 0, 'the proxy removes fetch metadata')

  await run.step('tabs another site opens, in every way, hold no session and capture nothing', async () => {
    const elsewhere = await browser.context.newPage()
    for (const path of ['/', '/all-screen']) {
      await elsewhere.goto(`http://127.0.0.1:${sitePort}/?to=${encodeURIComponent(path)}`)
      for (const [way, open] of [
        ['rel=noopener', () => elsewhere.locator('#noopener').click()],
        ['rel=noreferrer', () => elsewhere.locator('#noreferrer').click()],
        ['ctrl-click', () => elsewhere.locator('#plain').click({ modifiers: ['Control'] })],
        ['a form sent', () => elsewhere.locator('#send').click()],
        ['a 302 redirect', () => elsewhere.locator('#r302').click()],
        ['a 303 redirect', () => elsewhere.locator('#r303').click()],
        ['a meta refresh', () => elsewhere.locator('#meta').click()],
        ['location.replace', () => elsewhere.locator('#replace').click()],
      ]) {
        const what = `${way} to ${path}`
        const [tab] = await Promise.all([browser.context.waitForEvent('page'), open()])
        // It settles on a page without a session, or (as it must not) on the application.
        const shown = await until(async () => {
          if (new URL(tab.url()).origin !== bridgeOrigin) return ''
          const frame = tab.frameLocator('.no-session-page')
          for (const heading of headings) if (await frame.locator('h1', { hasText: heading }).count().catch(() => 0)) return heading
          if (await tab.locator('.shell, .all-screen').count().catch(() => 0)) return 'the application'
          return ''
        }, what, 30000)
        check(headings.includes(shown), `${what}: ${shown}`)
        const held = await tab.evaluate(() => [sessionStorage.getItem('kyv-bridge-secret'), window.__kyv !== undefined])
        check(!held[0] && !held[1], `${what}: holds nothing of the session: ${held}`)
        check((sent.get(tab) || []).length === 0, `${what}: sent ${sent.get(tab)}`)
        if (way === 'rel=noopener' && path === '/all-screen') {
          run.page = tab
          await run.shot('session-metadata-opened-elsewhere')
          run.page = page
        }
        await tab.close()
      }
    }
    check(!sent.get(page).some((c) => /CaptureScreenshot|Window\.(Hide|Show)/.test(c)), 'nothing captured')
    await elsewhere.close()
  })

  await run.step('the user opens a tab of the page "here" with a click, and it works at its address', async () => {
    const [tab] = await Promise.all([browser.context.waitForEvent('page'), page.locator('.side-item[href="/calendar"]').click({ modifiers: ['Control'] })])
    await tab.frameLocator('.no-session-page').locator('h1', { hasText: headings[0] }).waitFor({ timeout: 30000 })
    check((sent.get(tab) || []).length === 0, `nothing sent before the click: ${sent.get(tab)}`)
    run.page = tab
    await run.shot('session-metadata-open-here')
    await tab.locator('.no-session-open').click()
    await tab.locator('.calendar').waitFor({ timeout: 30000 })
    check(new URL(tab.url()).pathname === '/calendar', `at its address: ${tab.url()}`)
    await tab.evaluate(() => window.__kyv.eventsReady())
    await run.shot('session-metadata-opened-here')
    run.page = page
    await tab.reload()
    await tab.locator('.calendar').waitFor({ timeout: 30000 })
  })
} catch (err) {
  run.crashed(err, app)
} finally {
  proxy.closeAllConnections()
  proxy.close()
  site.closeAllConnections()
  site.close()
  await run.close(app, browser, home)
}
process.exit(run.summary())
