// Every view's controls stay reachable: the real kyv-todo (sandbox build) serves the page headless,
// signed in against the remote services' test server; at 1024x700, 1280x800 and 1920x1080, in
// both languages, on every route, the element at the centre of each visible button is that button
// (or inside it): nothing of the page lies over a control. A screenshot of each view in each theme
// and language stays among the artifacts.
//   KYV_TODO_BIN=<kyv-todo-sandbox> KYV_SERVICES_BIN=<kyv-test-services> testing/keyring-session.sh node e2e/layout.mjs
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { launchBrowser } from './browser.mjs'
import { browserStandIn, check, kyvBinary, makeHome, startApp } from './app.mjs'
import { startServices } from './services.mjs'
import { chooseOption, stepRunner, until } from './steps.mjs'

if (!process.env.DBUS_SESSION_BUS_ADDRESS) {
  console.log('SKIP: needs the private D-Bus session of testing/keyring-session.sh')
  process.exit(77)
}
const bin = kyvBinary()
const services = await startServices()
const home = makeHome({ KYV_ACCOUNT_BASE_URL: services.account, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS })
const artifacts = process.env.KYV_E2E_ARTIFACTS || join(home.home, 'artifacts')
mkdirSync(artifacts, { recursive: true })
browserStandIn(home)

const SIZES = [
  { width: 1024, height: 700 },
  { width: 1280, height: 800 },
  { width: 1920, height: 1080 },
]
const ROUTES = [
  '/',
  '/focus',
  '/calendar',
  '/calendar?view=inbox',
  '/archive',
  '/timer',
  '/screenshot',
  '/folder-explorer',
  '/capture',
  '/feedback',
  '/statistics',
  '/statistics?tab=credits',
  '/statistics?tab=briefs',
  '/settings',
  '/pro-settings',
  '/about',
  '/lite',
  '/no-such-view',
]

// The visible buttons whose centre is in view (inside the window and every clipping ancestor) and
// what lies at that centre, for those where it is neither the button nor inside it.
function coveredButtons() {
  const clipped = (el) => {
    let r = { left: 0, top: 0, right: innerWidth, bottom: innerHeight }
    for (let p = el.parentElement; p; p = p.parentElement) {
      const s = getComputedStyle(p)
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue
      const b = p.getBoundingClientRect()
      r = { left: Math.max(r.left, b.left), top: Math.max(r.top, b.top), right: Math.min(r.right, b.right), bottom: Math.min(r.bottom, b.bottom) }
    }
    return r
  }
  const name = (el) =>
    `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${[...el.classList].slice(0, 3).map((c) => `.${c}`).join('')}`
  const out = []
  for (const el of document.querySelectorAll('button, [role="button"], input[type="button"], input[type="submit"]')) {
    if (!el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue
    const b = el.getBoundingClientRect()
    if (b.width < 1 || b.height < 1) continue
    const x = b.left + b.width / 2
    const y = b.top + b.height / 2
    const c = clipped(el)
    if (x < c.left || x >= c.right || y < c.top || y >= c.bottom) continue
    const hit = document.elementFromPoint(x, y)
    if (hit && (hit === el || el.contains(hit))) continue
    out.push(`${name(el)} "${(el.textContent || el.getAttribute('aria-label') || '').trim().slice(0, 30)}" under ${hit ? name(hit) : 'nothing'}`)
  }
  return out
}

// Opens a route as the page's own navigation does (no reload), then waits until its buttons stop
// moving: views load their data and lay out after the route changes.
async function visit(page, path) {
  await page.evaluate((p) => {
    history.pushState({}, '', p)
    dispatchEvent(new PopStateEvent('popstate', { state: history.state }))
  }, path)
  await page.waitForURL((u) => `${u.pathname}${u.search}` === path)
  let last = ''
  await until(async () => {
    const now = await page.evaluate(() =>
      [...document.querySelectorAll('button, [role="button"]')]
        .map((el) => {
          const b = el.getBoundingClientRect()
          return `${b.left},${b.top},${b.width},${b.height}`
        })
        .join(';'),
    )
    const same = now === last && now !== ''
    last = now
    if (!same) await page.waitForTimeout(300)
    return same
  }, `the buttons of ${path} in place`, 30000)
}

const run = stepRunner(artifacts)
const app = startApp(bin, home.env)
const browser = await launchBrowser()

try {
  const page = await run.open(browser, await app.url)

  await run.step('tasks, a completed and an archived one; the update notice put off; signed in', async () => {
    // Data laid out through the page's call layer, for the views to show their controls.
    await page.evaluate(async () => {
      const k = window.__kyv.Controller
      const make = async (content, extra = {}) => k.AddTodo(JSON.stringify({ content, ...extra }))
      for (let i = 1; i <= 12; i++) await make(`Task number ${i} with a title long enough to reach the right edge of the list`, { priority: i % 3 })
      const old = await make('Old receipt')
      await k.SetTodoStatus(String(old.id), 'completed')
      const done = (await k.GetTodos()).find((t) => t.id === old.id)
      await k.ArchiveTodos(JSON.stringify({ items: [{ id: done.id, updatedAt: done.updatedAt }] }))
      const finished = await make('Finished today')
      await k.SetTodoStatus(String(finished.id), 'completed')
    })
    // The notice shows once per version, and on a busy machine the first page's own check may have
    // shown it already: the reloaded page is made the first to see it.
    await page.addInitScript(() => {
      if (sessionStorage.getItem('e2e.reminders-cleared')) return
      sessionStorage.setItem('e2e.reminders-cleared', '1')
      for (const k of Object.keys(localStorage)) if (k.startsWith('updates.reminded.')) localStorage.removeItem(k)
    })
    await page.reload()
    await page.locator('.home').waitFor()
    // The test server offers a newer version: its notice holds the lower corner until put off.
    await page.locator('.update-notice').waitFor({ timeout: 60000 })
    await page.locator('.update-dismiss').click()
    await until(async () => (await page.locator('.update-notice, .update-chip').count()) === 0, 'the notice put off')
    await page.locator('.account-signin').click()
    await page.locator('.account-trigger', { hasText: 'e2e@example.com' }).waitFor({ timeout: 60000 })
  })

  for (const [language, languageLabel, theme, themeLabel] of [
    ['en', 'English', 'light', 'Light'],
    ['zh', '中文', 'dark', '深色'],
    ['en', 'English', 'dark', 'Dark'],
    ['zh', '中文', 'light', '浅色'],
  ]) {
    await run.step(`${language}, ${theme}: no button on any route is under anything, at every size`, async () => {
      await page.setViewportSize(SIZES[1])
      await visit(page, '/settings')
      await chooseOption(page, '.settings-language', languageLabel)
      await until(async () => (await page.evaluate(() => document.documentElement.lang)) === language, `language ${language}`)
      await chooseOption(page, '.settings-theme', themeLabel)
      await until(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === theme, `theme ${theme}`)
      const faults = []
      for (const size of SIZES) {
        await page.setViewportSize(size)
        for (const path of ROUTES) {
          await visit(page, path)
          for (const f of await page.evaluate(coveredButtons)) faults.push(`${size.width}x${size.height} ${path}: ${f}`)
          if (size === SIZES[1]) {
            const name = path.replace(/[^a-z]+/g, '-').replace(/^-|-$/g, '') || 'tasks'
            await run.shot(`layout-${name}-${theme}-${language}`)
          }
        }
      }
      check(faults.length === 0, `buttons under something:\n  ${faults.join('\n  ')}`)
    })
  }
} catch (err) {
  run.crashed(err, app)
} finally {
  await run.close(app, browser, home)
  await services.close()
}
process.exit(run.summary())
