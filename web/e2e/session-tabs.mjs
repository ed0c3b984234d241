// Every tab of the page works while the program runs: the real kyv-todo serves it headless,
// Chromium opens the start address, and the page's links opened in new tabs (ctrl-click, middle
// click) and a new tab on the bare address work as the first tab does, with no cookie. A tab no
// open tab of the page can hand a session to is told it has none in this tab; what another site
// opens or frames gets no session. After the program is started again on the same port, the old
// tabs say the session ended, also when a task is typed, and keep what was typed.
//   KYV_TODO_BIN=<path to kyv-todo> [KYV_E2E_ARTIFACTS=<folder>] node e2e/session-tabs.mjs
import { mkdirSync } from 'node:fs'
import { createServer } from 'node:http'
import { join } from 'node:path'
import { launchBrowser } from './browser.mjs'
import { check, kyvBinary, makeHome, startApp, stopApp } from './app.mjs'
import { stepRunner, until } from './steps.mjs'

const bin = kyvBinary()
const home = makeHome()
const artifacts = process.env.KYV_E2E_ARTIFACTS || join(home.home, 'artifacts')
mkdirSync(artifacts, { recursive: true })
const run = stepRunner(artifacts)
const addressFile = join(home.env.XDG_RUNTIME_DIR, 'kyv-todo-ui-url')
const content = `Task seen from every tab ${Date.now()}`
const texts = {
  none: { en: 'This tab has no session', zh: '此标签页没有会话' },
  ended: { en: 'This session has ended', zh: '此会话已结束' },
}

// A page of another origin on loopback port 0 (on `host`) that opens and frames `target`.
async function serveOpener(host, target) {
  const server = createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8')
    res.end(`<!doctype html><title>opener</title><a id="open" href="${target}" target="_blank">open</a>
<button id="script" onclick="window.open('${target}')">open by script</button><iframe src="${target}"></iframe>`)
  })
  await new Promise((resolve) => server.listen(0, host, resolve))
  return { url: `http://${host.includes(':') ? `[${host}]` : host}:${server.address().port}/`, close: () => (server.closeAllConnections(), server.close()) }
}

// The page the bridge shows a tab without a session: its heading in the language asked, and where
// the address is; none of the application.
async function toldNoSession(tab, why, language = 'en') {
  await tab.locator('h1', { hasText: texts[why][language] }).waitFor({ timeout: 30000 })
  const body = await tab.locator('body').textContent()
  check(body.includes('KYV_UI_URL=') && body.includes(addressFile), `where the address is: ${body}`)
  const other = why === 'none' ? 'ended' : 'none'
  check(!body.includes(texts[other].en) && !body.includes(texts[other].zh), `not the other cause: ${body}`)
  check(await tab.evaluate(() => window.__kyv === undefined && sessionStorage.length === 0), 'nothing of the application')
}

// A tab that shows the task through the page's own calls, and receives the backend's events.
async function works(tab, what) {
  await tab.locator('.task-row .task-content', { hasText: content }).waitFor({ timeout: 30000 })
  check(new URL(tab.url()).search === '', `${what}: no secret in the address bar: ${tab.url()}`)
  await tab.evaluate(() => window.__kyv.eventsReady())
}

let app = startApp(bin, home.env)
let browser
let lone
const closers = []
try {
  const startUrl = await app.url
  const origin = new URL(startUrl).origin
  browser = await launchBrowser()
  const page = await run.open(browser, startUrl)
  await page.evaluate((text) => window.__kyv.Controller.AddTodo(JSON.stringify({ content: text })), content)
  await page.reload()
  await works(page, 'the first tab')
  const tabs = [page]

  await run.step("the page's links opened in new tabs work as the first tab does", async () => {
    const home = page.locator('.side-item[href="/"]')
    for (const [how, click] of [
      ['ctrl-click', () => home.click({ modifiers: ['Control'] })],
      ['middle click', () => home.click({ button: 'middle' })],
    ]) {
      const [tab] = await Promise.all([browser.context.waitForEvent('page'), click()])
      tabs.push(tab)
      await works(tab, how)
      check(new URL(tab.url()).pathname === '/', `${how} opened the link: ${tab.url()}`)
    }
    run.page = tabs.at(-1)
    await run.shot('session-tabs-link-in-new-tab')
    run.page = page
    // A tab that was handed the session hands it on; each keeps it through a reload.
    const bare = await browser.context.newPage()
    tabs.push(bare)
    await bare.goto(`${origin}/`)
    await works(bare, 'a new tab on the bare address')
    await bare.reload()
    await works(bare, 'the bare tab reloaded')
    check((await browser.context.cookies()).length === 0, 'the browser holds no cookie')
  })

  await run.step('a tab no open tab of the page can hand a session to is told it has none in this tab', async () => {
    // Another browser profile: no tab of the page is open there.
    lone = await launchBrowser()
    for (const language of ['en', 'zh']) {
      const tab = await lone.context.newPage()
      await tab.route('**/*', (route) =>
        route.continue({ headers: { ...route.request().headers(), 'accept-language': language === 'zh' ? 'zh-CN,zh;q=0.9' : 'en-US,en;q=0.9' } }),
      )
      await tab.goto(`${origin}/calendar`)
      await toldNoSession(tab, 'none', language)
      run.page = tab
      await run.shot(`session-tabs-no-session-${language}`)
      run.page = page
      await tab.close()
    }
  })

  await run.step('what another site opens or frames gets no session', async () => {
    for (const host of ['127.0.0.1', 'localhost']) {
      const opener = await serveOpener(host, `${origin}/`)
      closers.push(opener.close)
      const tab = await browser.context.newPage()
      await tab.goto(opener.url)
      for (const id of ['#open', '#script']) {
        const [popup] = await Promise.all([tab.waitForEvent('popup'), tab.locator(id).click()])
        await popup.waitForLoadState()
        await toldNoSession(popup, 'none')
        await popup.close()
      }
      const frame = tab.frames().find((f) => f !== tab.mainFrame())
      await until(async () => (await frame.evaluate(() => document.body?.textContent || '')) === 'forbidden', `the frame refused (${host})`, 30000)
      // Storage a frame of another site may not reach holds nothing for it either.
      const empty = () => {
        try {
          return sessionStorage.length === 0
        } catch {
          return true
        }
      }
      check(await frame.evaluate(`window.__kyv === undefined && (${empty})()`), `the frame holds nothing (${host})`)
      await tab.close()
    }
  })

  await run.step('after the program is started again, its old tabs say the session ended, keeping what was typed', async () => {
    await stopApp(app.child)
    app = startApp(bin, { ...home.env, KYV_UI_PORT: new URL(origin).port })
    check(new URL(await app.url).origin === origin, 'the same address again')
    const ended = (tab) => tab.frameLocator('.session-ended iframe').locator('h1', { hasText: texts.ended.en })
    // Each old tab learns it from its refused event stream.
    for (const tab of tabs) await ended(tab).waitFor({ timeout: 30000 })
    await run.shot('session-tabs-ended')
    await page.locator('.session-ended-close').click()
    await page.locator('.session-ended').waitFor({ state: 'hidden' })
    // A task typed there is refused: the page says why and keeps it.
    const typed = `Typed after the restart ${Date.now()}`
    const input = page.locator('#todo-composer textarea')
    await input.fill(typed)
    await input.press('Enter')
    await ended(page).waitFor({ timeout: 30000 })
    check((await input.inputValue()) === typed, `the typed text is kept: ${await input.inputValue()}`)
    await run.shot('session-tabs-ended-typed')
    // The old tabs do not hand their ended session on.
    const bare = await browser.context.newPage()
    await bare.goto(`${origin}/`)
    await toldNoSession(bare, 'none')
  })
} catch (err) {
  run.crashed(err, app)
} finally {
  closers.forEach((close) => close())
  if (lone) await lone.close()
  if (browser) await run.close(app, browser, home)
  else {
    await stopApp(app.child)
    home.remove()
  }
}
process.exit(run.summary())
