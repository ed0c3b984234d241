// The page shell in headless Chromium, against a stand-in for the bridge:
//   node e2e/shell.mjs <dist dir>
// Start-up language, theme and Lite choice from local storage, navigation, the search box and the
// switch to Lite.
import { launchBrowser } from './browser.mjs'
import { startStubServer } from './stub-server.mjs'

const dist = process.argv[2] || 'dist'
const calls = []
const server = await startStubServer(dist, (call) => {
  calls.push(call)
  return { result: null }
})
const browser = await launchBrowser()
let failed = 0
let passed = 0

async function step(name, fn) {
  const page = await browser.context.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(e.message))
  try {
    await fn(page)
    if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`)
    passed++
    console.log(`ok   ${name}`)
  } catch (err) {
    failed++
    console.log(`FAIL ${name}: ${err.message}`)
  } finally {
    await page.close()
  }
}

function check(cond, message) {
  if (!cond) throw new Error(message)
}

async function open(page, path, storage = {}) {
  await page.goto(`${server.url}/does-not-matter`)
  await page.evaluate((s) => {
    localStorage.clear()
    sessionStorage.clear()
    // The tab holds the stand-in bridge's session, as a start address gives it.
    sessionStorage.setItem('kyv-bridge-secret', 'stub')
    for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v)
  }, storage)
  await page.goto(`${server.url}${path}`)
  await page.waitForSelector('.navbar, .not-found, .lite')
}

const attr = (page, sel, name) => page.$eval(sel, (el, n) => el.getAttribute(n), name)

try {
  await step('stored language and theme apply at start', async (page) => {
    await open(page, '/', { locale: 'zh', theme: 'dark' })
    check((await attr(page, 'html', 'lang')) === 'zh', 'lang is zh')
    check((await attr(page, 'html', 'data-theme')) === 'dark', 'html is dark')
    check((await attr(page, 'body', 'data-theme')) === 'dark', 'body is dark')
    check((await page.textContent('.sidebar')).includes('收藏'), 'Chinese sidebar')
    check(await page.$eval('body', (b) => b.classList.contains('platform-windows')), 'platform class')
  })

  await step('unknown stored values fall back to the browser language and system theme', async (page) => {
    await page.emulateMedia({ colorScheme: 'dark' })
    await open(page, '/', { locale: 'klingon', theme: 'neon' })
    check((await attr(page, 'html', 'lang')) === 'en', 'lang follows the browser (en-US)')
    check((await attr(page, 'html', 'data-theme')) === 'dark', 'system dark')
    await page.emulateMedia({ colorScheme: 'light' })
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light')
  })

  await step('Lite chosen before opens at start; unknown paths show Not found', async (page) => {
    await open(page, '/', { 'todo:lite': '1' })
    check(new URL(page.url()).pathname === '/lite', `at ${page.url()}`)
    check((await page.$('.navbar')) === null, 'Lite has no navigation bar')
    check((await page.$('.lite')) !== null, 'Lite shows')
    await page.goto(`${server.url}/no/such/page`)
    await page.waitForSelector('.not-found')
    check((await page.$('.navbar')) !== null, 'Not found keeps the shell')
  })

  await step('sidebar navigates and marks the current view', async (page) => {
    await open(page, '/')
    await page.click('.sidebar a[href="/calendar"]')
    await page.waitForURL(/\/calendar$/)
    check((await page.textContent('.side-item.active')).includes('Calendar'), 'Calendar is active')
    check((await attr(page, '.nav-search input', 'placeholder')) === 'Search the calendar', 'calendar search')
  })

  await step('Ctrl+F focuses the search; Enter elsewhere goes to the task list', async (page) => {
    await open(page, '/settings')
    await page.keyboard.press('Control+f')
    check(await page.$eval('.nav-search input', (el) => el === document.activeElement), 'search focused')
    await page.keyboard.type('milk')
    await page.keyboard.press('Enter')
    await page.waitForURL((u) => new URL(u).pathname === '/')
    check((await page.inputValue('.nav-search input')) === 'milk', 'task search kept')
  })

  await step('switching to Lite remembers the full route', async (page) => {
    await open(page, '/calendar?view=inbox')
    await page.click('.nav-lite')
    await page.waitForURL(/\/lite$/)
    const stored = await page.evaluate(() => [
      sessionStorage.getItem('todo:full-route'),
      localStorage.getItem('todo:lite'),
    ])
    check(stored[0] === '/calendar?view=inbox' && stored[1] === '1', `stored ${JSON.stringify(stored)}`)
  })
} finally {
  await browser.close()
  server.close()
}
console.log(`${passed} passed, ${failed} failed`)
process.exit(failed ? 1 : 0)
