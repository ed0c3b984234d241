// Cloud sync and the statistics page as a user works with them: the real kyv-todo (sandbox build)
// serves the page headless, signed in from the account menu against the remote services' test
// server (testing/services), whose listener also serves the sync service; keys go to the keyring of
// the private D-Bus session (testing/keyring-session.sh). Chromium turns sync on, watches the badge,
// resolves two conflicts another device caused and ignores a deletion of its own that met another
// device's edit, meets the unavailable notice, and reads the statistics of seeded tasks and focus
// records under a fixed clock; screenshots stay as artifacts. The conflicts are listed also when
// the settings are loaded or reloaded directly, or signed in again there.
//   KYV_TODO_BIN=<kyv-todo-sandbox> KYV_SERVICES_BIN=<kyv-test-services> testing/keyring-session.sh node e2e/sync-statistics.mjs
import { mkdirSync } from 'node:fs'
import { spawnSync } from 'node:child_process'
import { join } from 'node:path'
import { launchBrowser } from './browser.mjs'
import { browserStandIn, check, kyvBinary, makeHome, sql, startApp } from './app.mjs'
import { startServices } from './services.mjs'
import { chooseOption, inEachAppearance, stepRunner, until } from './steps.mjs'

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

const run = stepRunner(artifacts)
const app = startApp(bin, home.env)
const browser = await launchBrowser()
const SYNC = '/api/v1/products/todo/sync'
const requestsTo = async (method, path) => (await services.requests()).filter((r) => r.method === method && r.path === SYNC + path)
const quote = (s) => `'${String(s).replace(/'/g, "''")}'`
const taskRow = (content) => sql(home.dbPath, `SELECT id, uuid FROM todos WHERE content = ${quote(content)} AND deleted_at IS NULL`)[0]
function write(query) {
  const r = spawnSync('sqlite3', ['-cmd', '.timeout 5000', home.dbPath, query], { encoding: 'utf8' })
  if (r.status !== 0) throw new Error(`sqlite3 failed: ${r.stderr}`)
}
const go = async (path) => {
  await run.page.goto(new URL(path, run.page.url()).href)
  await run.page.waitForURL((u) => new URL(u).pathname === path)
}
const badge = () => run.page.locator('.sync-badge')
// A task typed into the composer, as a user adds one.
async function typeTask(text) {
  const box = run.page.locator('#todo-composer textarea')
  await box.click()
  await box.fill(text)
  await box.press('Enter')
  await run.page.locator('.active-list .task-row', { hasText: text }).first().waitFor()
}
// "Sync now" on the sync settings, until the sync has ended.
async function syncNow() {
  await run.page.locator('.sync-now').click()
  await until(async () => !(await run.page.locator('.sync-now').isDisabled()), 'the sync to end', 60000)
}

// A signed-in answer carries no member that the record the page reads it with lacks (renamed on
// one side?); the bindings' own check runs signed out, so it never sees these answers.
async function checkMembers(call, record, args = []) {
  const extra = await run.page.evaluate(
    async ([call, record, args]) => {
      const raw = await window.__kyv.ProService[call](...args)
      const items = Array.isArray(raw) ? raw : [raw]
      const fields = Object.keys(new window.__kyv.models[record]())
      return [...new Set(items.flatMap((item) => Object.keys(item).filter((k) => !fields.includes(k))))]
    },
    [call, record, args],
  )
  check(extra.length === 0, `${call} answers members that ${record} lacks: ${extra}`)
}

try {
  const page = await run.open(browser, await app.url)

  await run.step('signed out: the sync section and the statistics page ask for an account', async () => {
    await go('/pro-settings')
    await page.locator('.sync-section .sync-signin').waitFor()
    await go('/statistics')
    await page.locator('.statistics-signin', { hasText: 'Sign in to see your statistics.' }).waitFor()
    check((await badge().count()) === 0, 'no badge while signed out')
  })

  await run.step('sign in, turn sync on from the settings; the badge follows', async () => {
    await page.locator('.account-signin').click()
    await page.locator('.account-trigger', { hasText: 'e2e@example.com' }).waitFor({ timeout: 60000 })
    await go('/pro-settings')
    await page.locator('.sync-status', { hasText: 'Sync is off' }).waitFor()
    await page.locator('.sync-usage-text', { hasText: '0 B of 1 GB used' }).waitFor()
    await page.locator('.sync-conflicts-empty').waitFor()
    await page.locator('.sync-on').click()
    await page.locator('.sync-status', { hasText: /Sync is on|Syncing|waiting/ }).waitFor({ timeout: 30000 })
    check((await requestsTo('PUT', '/settings')).length === 1, 'the setting went to the service')
    check((await badge().count()) === 0, 'no badge on the sync settings themselves')
    await go('/')
    await badge().filter({ hasText: /Synced|Syncing|waiting/ }).waitFor({ timeout: 20000 })
    await checkMembers('SyncSettingsState', 'SyncSettings')
  })

  const first = 'Plan the trip'
  const second = 'Book the hotel'
  await run.step('two tasks typed in and synced; another device edits both, this one too: two conflicts', async () => {
    for (const text of [first, second]) await typeTask(text)
    await go('/pro-settings')
    await syncNow()
    check((await page.locator('.sync-error').count()) === 0, 'the manual sync succeeded')
    const rows = [taskRow(first), taskRow(second)]
    for (const [row, text] of [[rows[0], first], [rows[1], second]]) {
      const edited = await services.command(`sync-edit ${row.uuid} ${text} (edited elsewhere)`)
      check(edited.rev > 0, `the other device's edit of ${text} (${JSON.stringify(edited)})`)
      // The local edit rests on the revision this device pushed.
      await page.evaluate(([id, content]) => window.__kyv.Controller.UpdateTodo(String(id), content), [row.id, `${text} (edited here)`])
    }
    await page.locator('.sync-now').click()
    await page.locator('.sync-conflict').nth(1).waitFor({ timeout: 60000 })
    await go('/')
    await badge().filter({ hasText: 'Sync conflicts: 2' }).waitFor({ timeout: 20000 })
    await checkMembers('SyncConflictCopies', 'ConflictCopy')
    const [copy] = await page.evaluate(() => window.__kyv.ProService.SyncConflictCopies())
    await checkMembers('GetSyncConflict', 'ConflictDetail', [copy.id])
    await page.locator('.active-list .task-row', { hasText: `${first} (edited elsewhere)` }).waitFor()
    await run.shot('sync-badge-conflicts')
  })

  await run.step('loaded and reloaded at the settings, and signed in again there, the page lists both conflicts', async () => {
    // Each time the list is read again once the account has answered, whatever the page held before.
    async function listsBoth(how) {
      await page.locator('.account-trigger', { hasText: 'e2e@example.com' }).waitFor({ timeout: 60000 })
      for (const text of [first, second]) await page.locator('.sync-conflict-content', { hasText: `${text} (edited here)` }).waitFor()
      check((await page.locator('.sync-conflict').count()) === 2, `two conflicts listed (${how})`)
      check((await page.locator('.sync-conflicts-empty').count()) === 0, `no "No conflicts" (${how})`)
    }
    await go('/pro-settings')
    await listsBoth('loaded')
    await page.reload()
    await listsBoth('reloaded')
    await page.locator('.pro-account-signout').click()
    await page.locator('.sync-section .sync-signin').waitFor()
    await page.locator('.pro-account .signin-card-button').click()
    await listsBoth('signed in again')
    await page.locator('.sync-conflicts').scrollIntoViewIfNeeded()
    await run.shot('sync-conflicts-signed-in-again')
    await go('/')
  })

  await run.step('the conflicts panel: one restored as a copy, one ignored; the notice goes after 5 s', async () => {
    await badge().click()
    await page.waitForURL((u) => new URL(u).pathname === '/pro-settings')
    const conflict = (text) => page.locator('.sync-conflict', { hasText: text })
    await conflict(`${first} (edited here)`).locator('.sync-conflict-open').click()
    await conflict(`${first} (edited here)`).locator('.sync-conflict-current', { hasText: `${first} (edited elsewhere)` }).waitFor()
    await run.shot('sync-conflict-open')
    await page.locator('.sync-conflict-restore').click()
    await page.locator('.sync-conflict-notice', { hasText: 'Restored as a new task.' }).waitFor()
    await until(async () => (await page.locator('.sync-conflict').count()) === 1, 'one conflict left')
    await conflict(`${second} (edited here)`).locator('.sync-conflict-open').click()
    await page.locator('.sync-conflict-ignore').click()
    await page.locator('.sync-conflict-notice', { hasText: 'Conflict ignored.' }).waitFor()
    await page.locator('.sync-conflicts-empty').waitFor()
    await until(async () => (await page.locator('.sync-conflict-notice').count()) === 0, 'the notice hides', 8000)
    check(!!taskRow(`${first} (edited here)`), 'the restored copy is a task')
    check(!taskRow(`${second} (edited here)`), 'the ignored change made no task')
    await go('/')
    await page.locator('.active-list .task-row', { hasText: `${first} (edited here)` }).waitFor()
    await badge().filter({ hasText: /Synced|Syncing|waiting/ }).waitFor({ timeout: 20000 })
  })

  const third = 'Pack the bags'
  await run.step('a task deleted here that another device edited: shown as deleted on this device, Ignore only', async () => {
    await typeTask(third)
    await go('/pro-settings')
    await syncNow()
    const row = taskRow(third)
    const edited = await services.command(`sync-edit ${row.uuid} ${third} (edited elsewhere)`)
    check(edited.rev > 0, `the other device's edit of ${third} (${JSON.stringify(edited)})`)
    await page.evaluate((id) => window.__kyv.Controller.DeleteTodo(String(id)), row.id)
    await page.locator('.sync-now').click()
    await page.locator('.sync-conflict', { hasText: 'deleted here' }).waitFor({ timeout: 60000 })
    // The backend refuses a restore in words of its own; the panel offers none.
    const [copy] = await page.evaluate(() => window.__kyv.ProService.SyncConflictCopies())
    const answer = await page.evaluate(async (id) => {
      try {
        await window.__kyv.ProService.RestoreSyncConflict(id)
        return 'restored'
      } catch (err) {
        return String(err?.message ?? err)
      }
    }, copy.id)
    check(answer.includes('a deletion has no local copy to restore; ignore the conflict instead'), `the restore refused (${answer})`)
    // In each language, reached through the badge as a person would; English last.
    for (const [language, languageLabel, label] of [
      ['zh', '中文', '已在本设备删除'],
      ['en', 'English', 'Deleted on this device'],
    ]) {
      await go('/settings')
      await chooseOption(page, '.settings-language', languageLabel)
      await until(async () => (await page.evaluate(() => document.documentElement.lang)) === language, `language ${language}`)
      await page.locator('.account-trigger', { hasText: 'e2e@example.com' }).waitFor({ timeout: 60000 })
      await badge().click()
      await page.waitForURL((u) => new URL(u).pathname === '/pro-settings')
      const item = page.locator('.sync-conflict').first()
      // Listed by the task's text as the other device keeps it, also when the page is reloaded.
      const named = item.locator('.sync-conflict-content', { hasText: `${third} (edited elsewhere)` })
      await named.waitFor()
      await page.reload()
      await named.waitFor()
      await item.locator('.sync-conflict-open').click()
      await item.locator('.sync-conflict-local', { hasText: label }).waitFor()
      await item.locator('.sync-conflict-current', { hasText: `${third} (edited elsewhere)` }).waitFor()
      await item.locator('.sync-conflict-ignore').waitFor()
      check((await item.locator('.sync-conflict-restore').count()) === 0, `no restore for a deletion (${language})`)
      await page.locator('.sync-conflicts').scrollIntoViewIfNeeded()
      await page.locator('.sync-conflicts').screenshot({ path: join(artifacts, `sync-conflict-deleted-${language}.png`) })
    }
    await page.locator('.sync-conflict-ignore').click()
    await page.locator('.sync-conflict-notice', { hasText: 'Conflict ignored.' }).waitFor()
    await page.locator('.sync-conflicts-empty').waitFor()
    check(!!taskRow(`${third} (edited elsewhere)`), 'the other device\'s version stays')
  })

  await run.step('screenshots of the sync section in both themes and languages', async () => {
    await inEachAppearance(page, '/pro-settings', '.sync-section h2', ['Cloud sync', '云同步'], async (name) => {
      await page.locator('.sync-section').scrollIntoViewIfNeeded()
      await page.locator('.sync-section').screenshot({ path: join(artifacts, `sync-section-${name}.png`) })
    })
  })

  await run.step('the cloud data reset after a confirmation, then sync turned off', async () => {
    await go('/pro-settings')
    const resets = (await requestsTo('POST', '/reset')).length
    await page.locator('.sync-reset').click()
    await page.locator('.el-message-box').getByRole('button', { name: 'Cancel' }).click()
    await page.waitForTimeout(300)
    check((await requestsTo('POST', '/reset')).length === resets, 'cancelled: nothing reset')
    await page.locator('.sync-reset').click()
    await page.locator('.el-message-box').getByRole('button', { name: 'Reset cloud data' }).click()
    await until(async () => (await requestsTo('POST', '/reset')).length === resets + 1, 'the reset reached the service', 30000)
    await until(async () => !(await page.locator('.sync-reset').isDisabled()), 'the reset to end', 60000)
    check((await page.locator('.sync-error').count()) === 0, 'the reset succeeded')
    await page.locator('.sync-off').click()
    await page.locator('.sync-status', { hasText: 'Sync is off' }).waitFor({ timeout: 30000 })
    check((await requestsTo('PUT', '/settings')).length === 2, 'the setting went off at the service')
  })


  await run.step('the settings cannot be read: the notice names the rate limit, counts down and retries at 0', async () => {
    await services.command('sync-fault /settings 429 20')
    await go('/pro-settings')
    // The next read of the setting (the sync loop's) fails. It comes 30 s after the last one, the
    // turning off at the end of the step before, and on a busy machine a few loop passes later.
    await page.locator('.sync-unavailable', { hasText: 'Too many requests' }).waitFor({ timeout: 120000 })
    const retry = page.locator('.sync-retry')
    const text = await retry.innerText()
    check(/^Retry in 0:\d\d$/.test(text) && (await retry.isDisabled()), `the retry waits (${text})`)
    await until(async () => (await retry.innerText()) !== text, 'the countdown moves', 3000)
    await run.shot('sync-unavailable')
    await go('/')
    await badge().filter({ hasText: 'Sync unavailable' }).waitFor()
    await services.command('sync-clear')
    await go('/pro-settings')
    // The service asked for 20 s.
    await until(async () => (await page.locator('.sync-unavailable').count()) === 0, 'the retry at 0 reads the settings again', 90000)
  })

  // "Now" in the page is the next Wednesday at or after today, 12:00 (the backend lists focus
  // records that ended in its last 48 hours, so the page's day must not lie before today).
  const today = new Date()
  const wed = new Date(Date.UTC(today.getUTCFullYear(), today.getUTCMonth(), today.getUTCDate() + ((3 - today.getUTCDay() + 7) % 7)))
  const at = (dayOffset, time) => `${new Date(wed.getTime() + dayOffset * 86400000).toISOString().slice(0, 10)} ${time}`
  const day = (dayOffset) => at(dayOffset, '').trim()
  await run.step('statistics of seeded tasks and focus records under a fixed clock equal the hand-computed figures', async () => {
    const scope = sql(home.dbPath, `SELECT scope FROM todo_statistics_owners WHERE scope <> '' LIMIT 1`)[0]?.scope
    check(scope, 'the account owns its tasks')
    // [content, done_at, completion unknown, due_date, due, priority]
    const tasks = [
      ['Stat done at nine', at(0, '09:00:00+00:00'), 0, '', null, 0],
      ['Stat done before noon', at(0, '11:30:00+00:00'), 0, '', null, 0],
      ['Stat done on Monday', at(-2, '10:00:00+00:00'), 0, '', null, 0],
      ['Stat done, time unknown', at(-1, '10:00:00+00:00'), 1, '', null, 0],
      ['Stat done later today', at(0, '13:00:00+00:00'), 0, '', null, 0],
      ['Stat due today', null, 0, day(0), null, 0],
      ['Stat due on Friday', null, 0, '', at(2, '18:00:00+00:00'), 0],
      ['Stat overdue since Monday', null, 0, day(-2), null, 0],
      ['Stat overdue urgent', null, 0, '', at(-2, '00:00:00+00:00'), 2],
      ['Stat overdue since Tuesday', null, 0, '', at(-1, '15:00:00+00:00'), 1],
    ]
    const v = (x) => (x === null ? 'NULL' : typeof x === 'number' ? String(x) : quote(x))
    write(
      tasks
        .map(([content, doneAt, unknown, dueDate, due, priority], i) => {
          const uuid = `00000000-0000-4000-8000-${String(i + 1).padStart(12, '0')}`
          return `INSERT INTO todos (created_at, updated_at, content, uuid, username, priority, completion_time_unknown, planned_date, subtask_order, done_at, due, due_date)
VALUES ('2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00', ${quote(content)}, '${uuid}', 'local', ${priority}, ${unknown}, '', 0, ${v(doneAt)}, ${v(due)}, ${quote(dueDate)});
INSERT INTO todo_statistics_owners (uuid, scope) VALUES ('${uuid}', ${quote(scope)});`
        })
        .join('\n'),
    )
    // [start, end, milliseconds]: across midnight, paused half the time, end = start, half a minute.
    const records = [
      [at(-1, '23:30:00+00:00'), at(0, '00:30:00+00:00'), 3600000],
      [at(0, '09:00:00+00:00'), at(0, '09:40:00+00:00'), 1200000],
      [at(0, '10:00:00+00:00'), at(0, '10:00:00+00:00'), 300000],
      [at(0, '11:59:30+00:00'), at(0, '12:00:00+00:00'), 30000],
    ]
    write(
      records
        .map(
          ([start, end, ms], i) => `INSERT INTO local_focus_records (uuid, scope, session_uuid, task_uuid, started_at, ended_at, milliseconds, status)
VALUES ('10000000-0000-4000-8000-00000000000${i}', ${quote(scope)}, 's-${i}', '', '${start}', '${end}', ${ms}, 'stopped');`,
        )
        .join('\n'),
    )
    await page.clock.setFixedTime(new Date(`${day(0)}T12:00:00Z`))
    await go('/statistics')
    const value = (card) => page.locator(`.${card} .stat-value`).innerText()
    await until(async () => (await value('stat-week')) === '3', 'the figures', 20000)
    // Today: 2 done, 1 due: 67 %. The week: 3 done, 5 due: 38 %. Focus: 30 + 20 + 0 + 0.5 minutes.
    const figures = {}
    for (const card of ['stat-today', 'stat-week', 'stat-rate-today', 'stat-rate-week', 'stat-focus-total', 'stat-focus-longest'])
      figures[card] = await value(card)
    check(
      JSON.stringify(figures) ===
        JSON.stringify({ 'stat-today': '2', 'stat-week': '3', 'stat-rate-today': '67%', 'stat-rate-week': '38%', 'stat-focus-total': '50 min', 'stat-focus-longest': '30 min' }),
      `the figures (${JSON.stringify(figures)})`,
    )
    const trend = await page.locator('.trend-day').evaluateAll((days) => days.map((d) => `${d.dataset.day}:${d.dataset.count}`))
    check(
      JSON.stringify(trend) === JSON.stringify([-6, -5, -4, -3, -2, -1, 0].map((o) => `${day(o)}:${o === -2 ? 1 : o === 0 ? 2 : 0}`)),
      `the trend (${trend})`,
    )
    const overdue = await page.locator('.statistics-overdue .statistics-task-open').allInnerTexts()
    check(overdue.join('|') === 'Stat overdue urgent|Stat overdue since Monday|Stat overdue since Tuesday', `overdue order (${overdue})`)
    await checkMembers('GetAccountStatisticsTodos', 'StatisticsTask')
    await checkMembers('GetAccountFocusRecords', 'FocusRecord')
    const done = await page.locator('.statistics-done .statistics-task-open').allInnerTexts()
    check(done.join('|') === 'Stat done before noon|Stat done at nine', `today's completions (${done})`)
    await inEachAppearance(page, '/statistics', '.statistics h1', ['Statistics', '统计'], async (name) => {
      await page.locator('.stat-week .stat-value', { hasText: '3' }).waitFor()
      await run.shot(`statistics-${name}`)
    })
  })

  await run.step('statistics: a task opens, an overdue one is completed; the credits tab from the account menu', async () => {
    await go('/statistics')
    await page.locator('.statistics-overdue .statistics-task-open', { hasText: 'Stat overdue since Tuesday' }).click()
    await page.locator('.statistics-detail .statistics-detail-content', { hasText: 'Stat overdue since Tuesday' }).waitFor()
    await page.keyboard.press('Escape')
    const row = page.locator('.statistics-overdue .statistics-task', { hasText: 'Stat overdue since Tuesday' })
    await row.locator('.statistics-complete').click()
    await until(async () => (await row.count()) === 0, 'the completed task leaves the overdue list')
    check(sql(home.dbPath, `SELECT done_at FROM todos WHERE content = 'Stat overdue since Tuesday'`)[0].done_at, 'it is done')
    await page.locator('.account-trigger').click()
    await page.locator('.account-credits').click()
    await page.waitForURL((u) => new URL(u).searchParams.get('tab') === 'credits')
    await page.locator('.credits-available .stat-value', { hasText: '5.00' }).waitFor()
    await run.shot('statistics-credits')
    await page.locator('.statistics-tab', { hasText: 'Tasks' }).click()
    await page.locator('.stat-week').waitFor()
  })

  await run.step('"Completed today" counts a task completed on the page at once, not at the next tick of its clock', async () => {
    // The page's clock runs from the real time again, as the backend's does.
    await page.clock.setSystemTime(new Date())
    const scope = sql(home.dbPath, `SELECT scope FROM todo_statistics_owners WHERE scope <> '' LIMIT 1`)[0].scope
    const yesterday = new Date(Date.now() - 86400000).toISOString().slice(0, 10)
    const uuid = '00000000-0000-4000-8000-000000000099'
    write(`INSERT INTO todos (created_at, updated_at, content, uuid, username, priority, completion_time_unknown, planned_date, subtask_order, due_date)
VALUES ('2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00', 'Stat overdue since yesterday', '${uuid}', 'local', 0, 0, '', 0, '${yesterday}');
INSERT INTO todo_statistics_owners (uuid, scope) VALUES ('${uuid}', ${quote(scope)});`)
    await go('/statistics')
    const row = page.locator('.statistics-overdue .statistics-task', { hasText: 'Stat overdue since yesterday' })
    await row.waitFor()
    const value = async () => Number(await page.locator('.stat-today .stat-value').innerText())
    const before = await value()
    // Done a little after the page last read its clock (a completion time has whole seconds).
    await page.waitForTimeout(1100)
    await row.locator('.statistics-complete').click()
    await until(async () => (await row.count()) === 0, 'the completed task leaves the overdue list')
    await until(async () => (await value()) === before + 1, `one more completed today than ${before}`)
    const done = await page.locator('.statistics-done .statistics-task-open').allInnerTexts()
    check(done[0] === 'Stat overdue since yesterday', `the latest completion first (${done})`)
  })

  await run.step('signed in again: a task typed once the account answers signed in belongs to it', async () => {
    const content = 'Made right after signing in'
    await page.locator('.account-trigger').click()
    await page.locator('.account-signout').click()
    await page.locator('.account-signin').waitFor()
    await go('/')
    // The profile comes slowly, as on a loaded machine.
    await services.script('profile-delay', 3000)
    try {
      await page.locator('.account-signin').click()
      await until(() => page.evaluate(async () => (await window.__kyv.ProService.AccountState()).loggedIn), 'signed in', 60000)
      const box = page.locator('#todo-composer textarea')
      await box.fill(content)
      await box.press('Enter')
      await page.locator('.active-list .task-content', { hasText: content }).waitFor()
    } finally {
      await services.script('profile-delay', 0)
    }
    await page.locator('.account-trigger', { hasText: 'e2e@example.com' }).waitFor({ timeout: 60000 })
    const mine = await page.evaluate(() => window.__kyv.ProService.GetAccountStatisticsTodos())
    check(mine.some((t) => t.content === content), `the account's tasks hold it (${mine.map((t) => t.content)})`)
  })
} catch (err) {
  run.crashed(err, app)
} finally {
  await run.close(app, browser, home)
  await services.close()
}
process.exit(run.summary())
