// The Timer view against the real kyv-todo's focus timer: the backend counts, the page shows the
// ring and the time-up banner, and the end of a session reaches the test notification server of
// this private D-Bus session as a system notification.
//   dbus-run-session -- env KYV_TODO_BIN=<kyv-todo> KYV_NOTIFY_SERVER=<kyv-test-notify-server> node e2e/timer.mjs
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { launchBrowser } from './browser.mjs'
import { check, kyvBinary, makeHome, sql, startApp } from './app.mjs'
import { requireNotifySession, startNotifyServer } from './notify.mjs'
import { stepRunner, until } from './steps.mjs'

const bin = kyvBinary()
const serverBin = requireNotifySession()
const home = makeHome({ DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS })
const artifacts = process.env.KYV_E2E_ARTIFACTS || join(home.home, 'artifacts')
mkdirSync(artifacts, { recursive: true })
const db = (q) => sql(home.dbPath, q)
const server = await startNotifyServer(serverBin, home.home)
const notifications = server.calls

const run = stepRunner(artifacts)
const app = startApp(bin, home.env)
const browser = await launchBrowser()
try {
  const page = await run.open(browser, await app.url)
  const remaining = page.locator('.timer-remaining')
  // The ring's drawn share: 0 when full, 1 when nothing remains.
  const ringGone = () =>
    page
      .locator('.ring-left')
      .evaluate((c) => Number(c.getAttribute('stroke-dashoffset')) / Number(c.getAttribute('stroke-dasharray')))
  const seconds = (text) => text.split(':').reduce((s, p) => s * 60 + Number(p), 0)

  await run.step('a task added in Lite, timed from Daily focus: half a minute with a pause, then the banner and a notification', async () => {
    // Added in Lite, opened from Daily focus (so the task list never reloads), put into today's
    // focus, and timed from there.
    await page.locator('.sidebar a[href="/focus"]').click()
    await page.locator('.focus-empty').waitFor()
    await page.locator('.nav-lite').click()
    const input = page.locator('.lite-input input')
    await input.fill('Write the report')
    await input.press('Enter')
    await page.locator('.lite-task', { hasText: 'Write the report' }).waitFor()
    const task = db(`SELECT uuid FROM todos WHERE content = 'Write the report'`)[0]
    await page.locator('.lite-full').click()
    await page.waitForURL((u) => new URL(u).pathname === '/focus')
    await page.locator('.focus-add').click()
    await page.locator('.focus-picker .picker-tab-all').click()
    await page.locator('.focus-picker .picker-item', { hasText: 'Write the report' }).locator('.picker-add').click()
    await page.keyboard.press('Escape')
    await page.locator('.focus-row', { hasText: 'Write the report' }).locator('.focus-start').click()
    await page.waitForURL((u) => new URL(u).pathname === '/timer')
    // The task asked for by Daily focus is chosen once the choices are in.
    await page.locator('.timer-task .el-select__wrapper', { hasText: 'Write the report' }).waitFor()

    await page.locator('.timer-preset[data-minutes="0.5"]').click()
    check((await remaining.textContent()) === '00:30', 'half a minute chosen')
    await page.locator('.timer-start').click()
    await page.locator('.timer-pause').waitFor()
    check((await page.locator('.timer-task-name').textContent()) === 'Write the report', 'the task in the ring')
    const first = db(`SELECT session_uuid, task_uuid, status FROM local_focus_records`)
    check(first.length === 1 && first[0].task_uuid === task.uuid && first[0].status === 'running', `segment: ${JSON.stringify(first)}`)

    // The backend's ticks move the clock, the ring and the navigation bar's time together.
    await until(async () => seconds(await remaining.textContent()) <= 27, 'the count going down', 15000)
    const shown = seconds(await remaining.textContent())
    const gone = await ringGone()
    check(gone > 0 && gone < 1, `the ring partly drawn: ${gone}`)
    check(Math.abs(gone - (30 - shown) / 30) < 0.05, `the ring in proportion: ${gone} at ${shown} s`)
    check(/^00:00:\d\d$/.test(await page.locator('.nav-timer').textContent()), 'the bar shows HH:MM:SS')
    await page.screenshot({ path: join(artifacts, 'view-timer-running.png') })

    await page.locator('.timer-pause').click()
    await page.locator('.timer-resume').waitFor()
    await until(() => db(`SELECT 1 FROM local_focus_records WHERE status = 'paused'`).length === 1, 'the segment paused')
    check(await page.locator('.timer-ring').evaluate((el) => el.classList.contains('paused')), 'the ring shows the pause')
    check((await page.locator('.nav-timer').count()) === 0, 'the bar shows no running time while paused')
    await page.locator('.timer-resume').click()
    await page.locator('.timer-pause').waitFor()

    const banner = page.locator('.timer-up')
    await banner.waitFor({ timeout: 60000 })
    check((await banner.textContent()).includes('Time is up. Take a short break.'), 'the time-up banner')
    check((await remaining.textContent()) === '00:30', 'the view is back to the chosen duration')
    check(Math.abs(await ringGone()) < 1e-9, 'the ring full again')
    await until(() => page.locator('.ring-left').evaluate((c) => getComputedStyle(c).strokeDashoffset === '0px'), 'the ring drawn in full')
    await page.screenshot({ path: join(artifacts, 'view-timer-time-up.png') })

    const sent = await until(() => notifications().length && notifications(), 'the system notification')
    check(sent.length === 1, `one notification: ${JSON.stringify(sent)}`)
    check(sent[0].summary === 'Time is up' && sent[0].body === 'Your focus session has ended.', `its texts: ${JSON.stringify(sent[0])}`)

    const segments = db(`SELECT session_uuid, task_uuid, status, milliseconds FROM local_focus_records ORDER BY started_at`)
    check(
      JSON.stringify(segments.map((s) => s.status)) === '["paused","completed"]' &&
        segments.every((s) => s.session_uuid === first[0].session_uuid && s.task_uuid === task.uuid),
      `segments of one session: ${JSON.stringify(segments)}`,
    )
    // The segments count the whole half minute, each truncated to whole milliseconds.
    const counted = segments.reduce((s, x) => s + x.milliseconds, 0)
    check(counted > 29990 && counted <= 30000, `counted ${counted} ms`)
  })

  await run.step('a stopped run shows no banner and sends no notification', async () => {
    await page.locator('.timer-up-close').click()
    // The view moves up once the banner is gone; clicks wait for that.
    await page.locator('.timer-up').waitFor({ state: 'detached' })
    await page.locator('.timer-preset[data-minutes="5"]').click()
    await page.locator('.timer-start').click()
    await page.locator('.timer-pause').waitFor()
    await until(async () => seconds(await remaining.textContent()) < 300, 'a tick')
    await page.locator('.timer-stop').click()
    await page.locator('.timer-start').waitFor()
    // Starting again closed the completed session; the stopped run is a session of its own.
    await until(
      () => JSON.stringify(db(`SELECT status FROM local_focus_records ORDER BY started_at`).map((r) => r.status)) === '["paused","stopped","stopped"]',
      'the run stopped',
    )
    check((await page.locator('.timer-up').count()) === 0, 'no banner')
    check(notifications().length === 1, 'no second notification')
  })
} catch (err) {
  run.crashed(err, app)
} finally {
  await run.close(app, browser, home)
  server.stop()
}
process.exit(run.summary())
