// A reminder from the page to the desktop: the page adds a task whose reminder is a few seconds
// ahead through its own call layer; the real kyv-todo's reminder engine sends one notification to
// the test notification server of this private D-Bus session, and the page receives
// "todo:reminders-due", then "todo:reminders-open" when the server reports a click on it.
//   dbus-run-session -- env KYV_TODO_BIN=<kyv-todo> KYV_NOTIFY_SERVER=<kyv-test-notify-server> node e2e/reminders.mjs
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { launchBrowser } from './browser.mjs'
import { check, kyvBinary, makeHome, startApp, stopApp } from './app.mjs'
import { requireNotifySession, startNotifyServer } from './notify.mjs'
import { chooseOption, until } from './steps.mjs'

const bin = kyvBinary()
const serverBin = requireNotifySession()
const home = makeHome({ DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS })
const artifacts = process.env.KYV_E2E_ARTIFACTS || home.home
mkdirSync(artifacts, { recursive: true })
const server = await startNotifyServer(serverBin, home.home, ['--auto-click'])
const calls = server.calls

let status = 0
let app
let browser
try {
  app = startApp(bin, home.env)
  browser = await launchBrowser()
  const page = await browser.context.newPage()
  page.on('pageerror', (e) => console.error('page error:', e.message))
  await page.goto(await app.url)
  await page.waitForFunction(() => window.__kyv !== undefined, null, { timeout: 30000 })
  await page.evaluate(async () => {
    window.__due = []
    window.__open = []
    window.__kyv.on('todo:reminders-due', (d) => window.__due.push(d))
    window.__kyv.on('todo:reminders-open', (d) => window.__open.push(d))
    await window.__kyv.eventsReady()
  })

  const status0 = await page.evaluate(() => window.__kyv.App.GetTaskNotificationStatus())
  check(status0.authorization === 'authorized' && status0.available === true, `notifications authorized: ${JSON.stringify(status0)}`)

  const content = 'Call the dentist'
  const task = await page.evaluate(async (text) => {
    const at = new Date(Date.now() + 3000).toISOString()
    return window.__kyv.Controller.AddTodo(JSON.stringify({ content: text, reminder: { kind: 'absolute', at } }))
  }, content)
  check(task.reminder && task.reminder.kind === 'absolute', 'the task carries its reminder')

  // The engine steps every 10 s: the reminder arrives within one step of coming due.
  await page.waitForFunction(() => window.__due.length > 0 && window.__open.length > 0, null, { timeout: 60000 })
  const seen = await page.evaluate(() => ({ due: window.__due, open: window.__open }))
  check(JSON.stringify(seen.due[0]) === JSON.stringify({ count: 1, missed: false }), `due event: ${JSON.stringify(seen.due)}`)
  check(JSON.stringify(seen.open[0]) === JSON.stringify({ uuids: [task.uuid] }), `open event: ${JSON.stringify(seen.open)}`)

  // The page is English and Settings was never opened: the notification is English too.
  const sent = calls()
  check(sent.length === 1, `one notification: ${JSON.stringify(sent)}`)
  check(sent[0].summary === 'Zido reminder' && sent[0].body === content, `its texts: ${JSON.stringify(sent[0])}`)
  check(sent[0].app_name === 'KYV Zido', `the sender's name: ${sent[0].app_name}`)

  // The due list still shows it until the user acts; dismissing takes it off.
  const due = await page.evaluate(() => window.__kyv.Controller.GetDueTaskReminders())
  check(due.length === 1 && due[0].uuid === task.uuid, `due list: ${JSON.stringify(due)}`)
  const opened = await page.evaluate((uuid) => window.__kyv.Controller.GetReminderTask(uuid), task.uuid)
  check(opened.id === task.id, 'the clicked reminder opens its task')

  // What the user sees: the banner for the due event, the task's details for the click, and the
  // drawer of due reminders (opened from Settings) where the reminder is dismissed.
  await page.locator('.reminder-banner', { hasText: '1 reminder is due.' }).waitFor()
  const details = page.locator('.task-drawer.open')
  await details.waitFor()
  check((await details.locator('.drawer-content textarea').inputValue()) === content, 'the details show the task')
  await page.screenshot({ path: join(artifacts, 'reminder-banner.png') })
  await details.locator('.el-button', { hasText: 'Cancel' }).click()
  await details.waitFor({ state: 'detached' })
  await page.locator('.sidebar a[href="/settings"]').click()
  await page.locator('.reminder-open-drawer').click()
  const item = page.locator('.reminder-drawer .reminder-item', { hasText: content })
  await item.waitFor()
  await page.screenshot({ path: join(artifacts, 'reminder-drawer.png') })
  await item.locator('.reminder-dismiss').click()
  await page.locator('.reminder-drawer .reminder-empty').waitFor()
  const after = await page.evaluate(() => window.__kyv.Controller.GetDueTaskReminders())
  check(after.length === 0, 'dismissed')
  check(calls().length === 1, 'no second notification')
  await page.keyboard.press('Escape')

  // The page turned Chinese: the next notification follows it.
  await chooseOption(page, '.settings-language', '中文')
  await page.locator('.sidebar', { hasText: '设置' }).waitFor()
  const second = 'Water the plants'
  await page.evaluate(async (text) => {
    const at = new Date(Date.now() + 3000).toISOString()
    return window.__kyv.Controller.AddTodo(JSON.stringify({ content: text, reminder: { kind: 'absolute', at } }))
  }, second)
  await until(() => calls().length === 2, 'the second notification', 60000)
  check(calls()[1].summary === '待办提醒' && calls()[1].body === second, `in Chinese: ${JSON.stringify(calls()[1])}`)
  await page.locator('.reminder-banner', { hasText: '有 1 项提醒到期。' }).waitFor()
  console.log('reminder delivered to the desktop and to the page')
} catch (err) {
  status = 1
  console.error(err.stack || String(err))
  if (app) console.error(`kyv-todo standard error:\n${app.stderr()}`)
} finally {
  if (browser) await browser.close()
  if (app) await stopApp(app.child)
  server.stop()
  home.remove()
}
process.exit(status)
