// Every tab of the page works while the program runs: the real kyv-todo serves it headless,
// Chromium opens the start address, and the page's links opened in new tabs (ctrl-click, middle
// click) and a new tab on the bare address work as the first tab does, with no cookie. Ten tabs
// opened from the page's links each show their view, take typed tasks at once and get the
// backend's events, also after the first one closed (a browser serves a host six connections at
// once). A tab no open tab of the page can hand a session to is told it has none in this tab, at
// the address it was opened on, in the browser's dark scheme; its reload asks again. What another
// site opens or frames gets no session, and a tab loaded at the capture view captures nothing.
// After the program is started again on the same port, the old tabs say the session ended in the
// page's language and theme, also when a task is typed, keep what was typed, and once the message
// was closed show it again only when the user acts. A call left unanswered is told as waiting.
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

// The page the bridge shows a tab without a session, itself or in the page's frame of it: its
// heading in the language asked, where the address is and how to get it again; none of the
// application, no secret.
async function toldNoSession(tab, why, language = 'en') {
  const hasText = texts[why][language]
  const body = await until(async () => {
    for (const at of [tab.locator('body'), tab.frameLocator('.no-session-page').locator('body')]) {
      if (await at.locator('h1', { hasText }).count().catch(() => 0)) return at.textContent()
    }
    return ''
  }, `"${hasText}"`, 30000)
  check(body.includes('KYV_UI_URL=') && body.includes(addressFile), `where the address is: ${body}`)
  check(body.includes(language === 'zh' ? '再次启动 kyv-todo' : 'Starting kyv-todo again'), `how to get it again: ${body}`)
  const other = why === 'none' ? 'ended' : 'none'
  check(!body.includes(texts[other].en) && !body.includes(texts[other].zh), `not the other cause: ${body}`)
  check(
    await tab.evaluate(() => window.__kyv === undefined && !sessionStorage.getItem('kyv-bridge-secret') && !document.querySelector('.shell')),
    'nothing of the application',
  )
}

// The ground colour of the no-session page's frame and of the tab around it.
const grounds = (tab) =>
  Promise.all([
    tab.evaluate(() => getComputedStyle(document.querySelector('.no-session')).backgroundColor),
    tab.frameLocator('.no-session-page').locator('body').evaluate((b) => getComputedStyle(b).backgroundColor),
  ])

// A tab that shows the task through the page's own calls, and receives the backend's events.
async function works(tab, what) {
  await tab.locator('.task-row .task-content', { hasText: content }).waitFor({ timeout: 30000 })
  check(new URL(tab.url()).search === '', `${what}: no secret in the address bar: ${tab.url()}`)
  await tab.evaluate(() => window.__kyv.eventsReady())
}

let app = startApp(bin, home.env)
let browser
let lone
let many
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

  await run.step("ten tabs opened from the page's links each show their view, take typed tasks and get events", async () => {
    // A browser of its own: its connections to the program are these tabs' alone.
    many = await launchBrowser()
    const first = await many.context.newPage()
    await first.goto(startUrl)
    await first.locator('.home').waitFor()
    const views = [
      ['/focus', '.focus-view'],
      ['/calendar', '.calendar'],
      ['/archive', '.archive'],
      ['/timer', '.timer-view'],
      ['/about', '.about'],
      ['/settings', '.settings'],
      ['/feedback', '.feedback'],
      ['/screenshot', '.screenshot-page'],
      ['/', '.home'],
    ]
    const opened = [first]
    for (const [path] of views) {
      const [tab] = await Promise.all([many.context.waitForEvent('page'), first.locator(`.side-item[href="${path}"]`).click({ modifiers: ['Control'] })])
      opened.push(tab)
    }
    for (const [i, [path, view]] of views.entries()) {
      const tab = opened[i + 1]
      await tab.locator(view).first().waitFor({ timeout: 30000 })
      check(new URL(tab.url()).pathname === path, `the tab of ${path} is at ${tab.url()}`)
      run.page = tab
      await run.shot(`session-tabs-ten-${path === '/' ? 'home' : path.slice(1)}`)
    }
    run.page = page
    // A task typed shows at once: no call waits behind the tabs' event streams.
    const add = async (tab, what) => {
      const text = `${what} ${Date.now()}`
      const input = tab.locator('#todo-composer textarea')
      await input.fill(text)
      await input.press('Enter')
      await tab.locator('.task-row .task-content', { hasText: text }).waitFor({ timeout: 3000 })
    }
    await add(first, 'Typed in the first of ten tabs')
    const last = opened.at(-1)
    await add(last, 'Typed in the last of ten tabs')
    await first.close()
    const about = opened[5]
    await about.locator('.side-item[href="/"]').click()
    await about.locator('.home').waitFor()
    await add(about, 'Typed after the first tab closed')
    // The focus timer started in one tab runs in the bar of the others.
    const timer = opened[4]
    await timer.locator('.timer-start').click()
    await timer.locator('.timer-pause').waitFor()
    for (const tab of [opened[2], last, about]) await tab.locator('.nav-timer').waitFor({ timeout: 3000 })
    run.page = last
    await run.shot('session-tabs-ten-timer-in-another')
    run.page = page
    await timer.locator('.timer-stop').click()
    for (const tab of [opened[2], last]) await tab.locator('.nav-timer').waitFor({ state: 'detached', timeout: 3000 })
    await many.close()
    many = null
  })

  await run.step('a call the program leaves unanswered says so and keeps what was typed', async () => {
    // The task's call is held back until the page says it waits.
    let release
    const held = new Promise((resolve) => (release = resolve))
    const hold = async (route) => {
      if (!(route.request().postData() || '').includes('AddTodo')) return route.continue()
      await held
      await route.continue()
    }
    await page.route('**/_kyv/call', hold)
    const typed = `Typed while the program is slow ${Date.now()}`
    const input = page.locator('#todo-composer textarea')
    await input.fill(typed)
    await input.press('Enter')
    await page.locator('.call-waiting').waitFor({ timeout: 15000 })
    check((await input.inputValue()) === typed, `kept while waiting: ${await input.inputValue()}`)
    await run.shot('session-tabs-call-waiting')
    release()
    await page.locator('.task-row .task-content', { hasText: typed }).waitFor()
    await page.locator('.call-waiting').waitFor({ state: 'detached' })
    await page.unroute('**/_kyv/call', hold)
  })

  await run.step('a tab no open tab of the page can hand a session to is told it has none in this tab', async () => {
    // Another browser profile: no tab of the page is open there.
    lone = await launchBrowser()
    for (const language of ['en', 'zh']) {
      const tab = await lone.context.newPage()
      await tab.route('**/*', (route) =>
        route.continue({ headers: { ...route.request().headers(), 'accept-language': language === 'zh' ? 'zh-CN,zh;q=0.9' : 'en-US,en;q=0.9' } }),
      )
      if (language === 'zh') await tab.addInitScript(() => Object.defineProperty(navigator, 'languages', { get: () => ['zh-CN', 'zh'] }))
      await tab.goto(`${origin}/calendar`)
      await toldNoSession(tab, 'none', language)
      run.page = tab
      await run.shot(`session-tabs-no-session-${language}`)
      run.page = page
      await tab.close()
    }
    // In a dark browser, dark; at the address it was opened on; once a tab of the page is open in
    // that browser, its reload has a session there.
    const tab = await lone.context.newPage()
    await tab.emulateMedia({ colorScheme: 'dark' })
    await tab.goto(`${origin}/calendar`)
    await toldNoSession(tab, 'none')
    const [outer, inner] = await grounds(tab)
    check(outer === 'rgb(20, 20, 20)' && inner === 'rgb(20, 20, 20)', `dark: ${outer} ${inner}`)
    check(new URL(tab.url()).pathname === '/calendar', `the route it was opened on: ${tab.url()}`)
    run.page = tab
    await run.shot('session-tabs-no-session-dark')
    const holder = await lone.context.newPage()
    await holder.goto(startUrl)
    await holder.locator('.home').waitFor()
    await tab.reload()
    await tab.locator('.calendar').waitFor({ timeout: 30000 })
    check(new URL(tab.url()).pathname === '/calendar', `reloaded at ${tab.url()}`)
    await run.shot('session-tabs-no-session-reloaded')
    run.page = page
    await lone.close()
    lone = null
  })

  await run.step('a tab loaded at the capture view captures nothing', async () => {
    const tab = await browser.context.newPage()
    const calls = []
    tab.on('request', (r) => r.url().endsWith('/_kyv/call') && calls.push(r.postData() || ''))
    await tab.goto(`${origin}/all-screen`)
    await tab.locator('.home').waitFor()
    await tab.locator('.task-row .task-content', { hasText: content }).waitFor()
    check(calls.length > 0 && !calls.some((c) => /CaptureScreenshot|Window\.(Hide|Show)/.test(c)), `no capture: ${calls.join(' ')}`)
    await tab.close()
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
    // One old tab speaks Chinese in the dark theme, in a browser that speaks English in light.
    const chinese = tabs[1]
    await chinese.evaluate(() => (localStorage.setItem('locale', 'zh'), localStorage.setItem('theme', 'dark')))
    await chinese.reload()
    await chinese.locator('.home').waitFor()
    await chinese.evaluate(() => (localStorage.removeItem('locale'), localStorage.removeItem('theme')))
    await stopApp(app.child)
    app = startApp(bin, { ...home.env, KYV_UI_PORT: new URL(origin).port })
    check(new URL(await app.url).origin === origin, 'the same address again')
    const ended = (tab, language = 'en') => tab.frameLocator('.session-ended iframe').locator('h1', { hasText: texts.ended[language] })
    // Each old tab learns it from the refused event stream.
    for (const tab of tabs) await ended(tab, tab === chinese ? 'zh' : 'en').waitFor({ timeout: 30000 })
    await run.shot('session-tabs-ended')
    const ground = await chinese.frameLocator('.session-ended iframe').locator('body').evaluate((b) => getComputedStyle(b).backgroundColor)
    check(ground === 'rgb(20, 20, 20)', `the message in the page's dark theme: ${ground}`)
    run.page = chinese
    await run.shot('session-tabs-ended-zh-dark')
    run.page = page
    await page.locator('.session-ended-close').click()
    await page.locator('.session-ended').waitFor({ state: 'hidden' })
    // The page's own calls, refused while nobody acts, leave it closed.
    const refused = await page.evaluate(async () => {
      const answer = await window.__kyv.Window.State().then(
        () => 'answered',
        (err) => err.message,
      )
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
      return answer
    })
    check(refused.includes('403'), `the call refused: ${refused}`)
    check(!(await page.locator('.session-ended').isVisible()), 'closed until the user acts')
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
  if (many) await many.close()
  if (browser) await run.close(app, browser, home)
  else {
    await stopApp(app.child)
    home.remove()
  }
}
process.exit(run.summary())
