// End-to-end sign-in: the real kyv-todo in the sandbox build environment, pointed at a fake
// account service, signs in from the page's call layer in headless Chromium. The system browser is
// an xdg-open stand-in on PATH that records the address and visits it, as the user's browser would;
// the session must end up in the keyring of the private D-Bus session this test runs in
// (testing/keyring-session.sh).
//   KYV_TODO_BIN=<kyv-todo-sandbox> testing/keyring-session.sh node e2e/signin.mjs
import { spawnSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { startAccountService } from './account-service.mjs'
import { launchBrowser } from './browser.mjs'
import { browserStandIn, check, kyvBinary, makeHome, startApp, stopApp, withTimeout } from './app.mjs'

if (!process.env.DBUS_SESSION_BUS_ADDRESS) {
  console.log('SKIP: needs the private D-Bus session of testing/keyring-session.sh')
  process.exit(77)
}
const bin = kyvBinary()
const account = await startAccountService({ userId: 'u-e2e', email: 'e2e@example.com' })
const home = makeHome({ KYV_ACCOUNT_BASE_URL: account.url, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS })
const opened = browserStandIn(home)

const artifacts = process.env.KYV_E2E_ARTIFACTS
let app
let browser
let status = 0
try {
  app = startApp(bin, home.env)
  const startUrl = await app.url
  browser = await launchBrowser()
  const page = await browser.context.newPage()
  page.on('pageerror', (e) => console.error('page error:', e.message))
  await page.goto(startUrl)
  await page.waitForFunction(() => window.__kyv !== undefined, null, { timeout: 15000 })

  const before = await page.evaluate(() => window.__kyv.ProService.AccountState())
  check(JSON.stringify(before) === '{"loggedIn":false}', `signed out at first (${JSON.stringify(before)})`)

  await page.evaluate(async () => {
    window.__events = []
    for (const name of ['pro:login:done', 'pro:state:changed'])
      window.__kyv.on(name, (data) => window.__events.push({ name, data }))
    await window.__kyv.eventsReady()
  })
  const bad = await page.evaluate(() => window.__kyv.ProService.BrowserLogin('fr').then(() => 'ok', (e) => e.message))
  check(bad === 'unsupported login language', `a language other than zh and en is refused (${bad})`)

  await page.evaluate(() => window.__kyv.ProService.BrowserLogin('en'))
  await withTimeout(
    page.waitForFunction(() => window.__events.some((e) => e.name === 'pro:login:done'), null, { timeout: 60000 }),
    65000,
    'pro:login:done',
  )
  const events = await page.evaluate(() => window.__events)
  const done = events.filter((e) => e.name === 'pro:login:done')
  check(done.length === 1 && JSON.stringify(done[0].data) === '{"ok":true}', `one successful outcome (${JSON.stringify(done)})`)
  await page.waitForFunction(() => window.__events.some((e) => e.name === 'pro:state:changed' && e.data.loggedIn), null, {
    timeout: 30000,
  })
  const state = (await page.evaluate(() => window.__events)).filter((e) => e.name === 'pro:state:changed').pop().data
  check(state.loggedIn === true && state.userId === 'u-e2e' && state.email === 'e2e@example.com', `signed in (${JSON.stringify(state)})`)

  const visited = readFileSync(opened, 'utf8').trim().split('\n')
  check(visited.length === 1 && visited[0] === `${account.url}/login?flow=flow-1&lang=en`, `the browser was given the address (${visited})`)
  const exchanges = account.requests.filter((r) => r.path === '/api/v1/auth/desktop/ticket-exchange')
  check(exchanges.length === 1, 'the ticket was exchanged once')

  // The session is in the keyring, not in a file of the home folder.
  const items = spawnSync('secret-tool', ['search', '--all', 'xdg:schema', 'kyv.todo.Credential'], { encoding: 'utf8' })
  const found = `${items.stdout}${items.stderr}`
  check(/pro-account-token\./.test(found) && /"access_token":"at-1"/.test(found), `the keyring holds the session:\n${found}`)
  const grep = spawnSync('grep', ['-rl', 'at-1', home.home], { encoding: 'utf8' })
  check(grep.stdout.trim() === '', `no token in the home folder (${grep.stdout})`)

  // Signed in, the everyday task path still works.
  const task = await page.evaluate(async () => {
    const k = window.__kyv
    const added = await k.Controller.AddTodo(JSON.stringify({ content: 'after signing in' }))
    const done = await k.Controller.MarkDone(String(added.id))
    const stats = await k.ProService.GetAccountStatisticsTodos()
    return { done: done.isDone, stats: stats.map((t) => t.content) }
  })
  check(task.done === true, 'the task was completed')
  check(JSON.stringify(task.stats) === '["after signing in"]', `the account's statistics list it (${task.stats})`)
  if (artifacts) {
    mkdirSync(artifacts, { recursive: true })
    await page.screenshot({ path: join(artifacts, 'signed-in.png') })
  }

  // Feedback signed in becomes a support ticket of the account; the field rules hold first.
  const feedback = await page.evaluate(async () => {
    const k = window.__kyv.ProService
    const refused = await k.SubmitFeedback({ category: 'problem', message: 'x', contact: 'E2E <e2e@example.com>' }).then(
      () => 'sent',
      (e) => e.message,
    )
    const sent = await k.SubmitFeedback({
      category: 'suggestion',
      message: ' more colours ',
      contact: 'e2e@example.com',
      attachments: ['https://cdn.example/shot.png'],
    })
    return { refused, sent }
  })
  check(feedback.refused === 'FEEDBACK_EMAIL_INVALID', `a display name is refused (${feedback.refused})`)
  const tickets = account.requests.filter((r) => r.path === '/api/v1/me/support/tickets')
  check(tickets.length === 1, `one ticket request (${tickets.length})`)
  const ticket = JSON.parse(tickets[0].body)
  check(feedback.sent.ticketId === `ticket-${account.requests.indexOf(tickets[0]) + 1}`, `the ticket id (${JSON.stringify(feedback.sent)})`)
  check(
    ticket.category === 'other' &&
      ticket.subject === 'KYV Zido feedback' &&
      /^more colours\n\n--- KYV Zido v.* \| linux\/amd64 ---\n\nReply contact: e2e@example\.com$/.test(ticket.content) &&
      JSON.stringify(ticket.attachments) === '["https://cdn.example/shot.png"]',
    `the ticket as the service received it (${tickets[0].body})`,
  )

  // The first-launch statistic, switched on from the page: one record, then on for good.
  await page.evaluate(() => window.__kyv.ProService.SetLaunchStatistics(true))
  await withTimeout(account.waitForRequest('/api/v1/public/product-journey'), 20000, 'the first-launch record')
  const journey = account.requests.filter((r) => r.path === '/api/v1/public/product-journey')
  check(journey.length === 1 && JSON.parse(journey[0].body).event === 'first_launch', `one first-launch record (${journey.length})`)
  check((await page.evaluate(() => window.__kyv.ProService.LaunchStatisticsEnabled())) === true, 'the statistic reads as on')

  await page.evaluate(() => window.__kyv.ProService.Logout())
  const after = await page.evaluate(() => window.__kyv.ProService.AccountState())
  check(JSON.stringify(after) === '{"loggedIn":false}', 'signed out again')
  console.log('signin: ok')
} catch (e) {
  console.error(e.stack || String(e))
  if (app) console.error('kyv-todo stderr:\n' + app.stderr())
  status = 1
} finally {
  if (browser) await browser.close()
  if (app) await stopApp(app.child)
  await account.close()
  if (existsSync(home.home)) home.remove()
}
process.exit(status)
