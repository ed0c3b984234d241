// Figures of the statistics page, each beside a limit taken in the same run, alternated run by run:
// - in the real kyv-todo (sandbox build, signed in against the remote services' test server, in
//   headless Chromium): the page opened on 10,000 tasks and 2,000 focus records until its figures
//   and rows are painted, beside the same two calls answered and the same rows painted as plain
//   text without figures (goal: 1.5x, under 300 ms);
// - in Node, on the page's own module: the figures recomputed after one task changed, beside one
//   pass over the tasks and records that reads their times (goal: 2x, under 50 ms).
//   KYV_TODO_BIN=<kyv-todo-sandbox> KYV_SERVICES_BIN=<kyv-test-services> testing/keyring-session.sh node bench/web/stats_bench.mjs
import { spawnSync } from 'node:child_process'
import { launchBrowser } from '../../web/e2e/browser.mjs'
import { browserStandIn, kyvBinary, makeHome, sql, startApp, stopApp } from '../../web/e2e/app.mjs'
import { startServices } from '../../web/e2e/services.mjs'
import { computeFigures } from '../../web/src/pro/statistics/figures.js'

const TASKS = 10000
const RECORDS = 2000
const RUNS = Number(process.env.KYV_BENCH_RUNS) || 7
const median = (v) => v.slice().sort((a, b) => a - b)[Math.floor(v.length / 2)]
const report = (what, took, limit, goal) =>
  console.log(`${what}: ${took.toFixed(1)} ms, limit ${limit.toFixed(1)} ms, ratio ${(took / limit).toFixed(2)} (goal ${goal})`)

// The account's tasks over the last 60 days: 70 % done, 10 % with a deadline (about 300 of them
// overdue), the rest open; focus records over the last 40 hours.
function rows(now, scope) {
  const iso = (ms) => new Date(ms).toISOString().replace('T', ' ').replace('Z', '+00:00')
  const tasks = []
  for (let i = 0; i < TASKS; i++) {
    const uuid = `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`
    const done = i % 10 < 7 ? iso(now - (i % 60) * 86400000 - (i % 1440) * 60000) : null
    const dueDate = i % 10 === 7 ? new Date(now + ((i % 40) - 3) * 86400000).toISOString().slice(0, 10) : ''
    tasks.push(
      `INSERT INTO todos (created_at, updated_at, content, uuid, username, priority, completion_time_unknown, planned_date, subtask_order, done_at, due_date) VALUES ('2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00', 'Task ${i}', '${uuid}', 'local', ${i % 3}, 0, '', 0, ${done ? `'${done}'` : 'NULL'}, '${dueDate}');`,
      `INSERT INTO todo_statistics_owners (uuid, scope) VALUES ('${uuid}', '${scope}');`,
    )
  }
  for (let i = 0; i < RECORDS; i++) {
    const start = now - 40 * 3600000 + i * 72000
    tasks.push(
      `INSERT INTO local_focus_records (uuid, scope, session_uuid, task_uuid, started_at, ended_at, milliseconds, status) VALUES ('10000000-0000-4000-8000-${String(i).padStart(12, '0')}', '${scope}', 's${i}', '', '${iso(start)}', '${iso(start + 60000)}', 60000, 'stopped');`,
    )
  }
  return `BEGIN;\n${tasks.join('\n')}\nCOMMIT;`
}

// In the page: the statistics route opened from the task list, until the figures and the
// `want` rows are painted.
const openStatistics = async (want) => {
  const t0 = performance.now()
  history.pushState(history.state, '', '/statistics')
  dispatchEvent(new PopStateEvent('popstate', { state: history.state }))
  await new Promise((resolve) => {
    const poll = () =>
      document.querySelectorAll('.statistics-task').length >= want && document.querySelector('.stat-week .stat-value')
        ? requestAnimationFrame(resolve)
        : requestAnimationFrame(poll)
    poll()
  })
  return performance.now() - t0
}
// In the page: the same two calls and the same number of rows painted as plain text.
const bareRows = async (want) => {
  const t0 = performance.now()
  const [tasks] = await Promise.all([
    window.__kyv.ProService.GetAccountStatisticsTodos(),
    window.__kyv.ProService.GetAccountFocusRecords(),
  ])
  const list = document.createElement('ul')
  for (const t of tasks.slice(0, want)) {
    const li = document.createElement('li')
    li.textContent = t.content
    list.append(li)
  }
  document.body.append(list)
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))
  const took = performance.now() - t0
  list.remove()
  return took
}

async function browserFigures() {
  const bin = kyvBinary()
  const services = await startServices()
  const home = makeHome({ KYV_ACCOUNT_BASE_URL: services.account, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS })
  browserStandIn(home)
  const app = startApp(bin, home.env)
  const browser = await launchBrowser()
  try {
    const page = await browser.context.newPage()
    await page.setViewportSize({ width: 1280, height: 800 })
    await page.goto(await app.url)
    await page.locator('.account-signin').click()
    await page.locator('.account-trigger').waitFor({ timeout: 60000 })
    await page.evaluate(() => window.__kyv.Controller.AddTodo(JSON.stringify({ content: 'owner probe' })))
    const scope = sql(home.dbPath, "SELECT scope FROM todo_statistics_owners WHERE scope <> '' LIMIT 1")[0].scope
    const r = spawnSync('sqlite3', ['-cmd', '.timeout 5000', home.dbPath], { input: rows(Date.now(), scope), encoding: 'utf8' })
    if (r.status !== 0) throw new Error(r.stderr)
    // The rows the statistics page paints: the overdue tasks and today's completions.
    await page.goto(new URL('/statistics', page.url()).href)
    await page.locator('.stat-week .stat-value').waitFor({ timeout: 60000 })
    await page.waitForFunction(() => document.querySelectorAll('.statistics-task').length > 0)
    const want = await page.locator('.statistics-task').count()
    const shown = []
    const bare = []
    for (let i = 0; i < RUNS; i++) {
      await page.goto(new URL('/', page.url()).href)
      await page.locator('.home').waitFor()
      await page.waitForTimeout(300)
      const pair = [() => page.evaluate(openStatistics, want).then((v) => shown.push(v)), () => page.evaluate(bareRows, want).then((v) => bare.push(v))]
      for (const f of i % 2 ? pair.reverse() : pair) await f()
    }
    report(`statistics page painted (${TASKS} tasks, ${RECORDS} focus records, ${want} rows)`, median(shown), median(bare), '1.5x, under 300 ms')
  } finally {
    await browser.close()
    await stopApp(app.child)
    home.remove()
    await services.close()
  }
}

function recompute() {
  const now = new Date()
  const tasks = []
  for (let i = 0; i < TASKS; i++)
    tasks.push({
      id: i + 1,
      uuid: `u${i}`,
      isDone: i % 10 < 7,
      doneAt: i % 10 < 7 ? new Date(now - (i % 60) * 86400000).toISOString() : null,
      dueDate: i % 10 === 7 ? new Date(now.getTime() + ((i % 40) - 3) * 86400000).toISOString().slice(0, 10) : '',
      due: null,
      priority: i % 3,
      archivedAt: null,
    })
  const records = Array.from({ length: RECORDS }, (_, i) => {
    const start = now - 40 * 3600000 + i * 72000
    return { uuid: `f${i}`, startedAt: new Date(start).toISOString(), endedAt: new Date(start + 60000).toISOString(), milliseconds: 60000 }
  })
  const figures = []
  const pass = []
  let sink = 0
  for (let i = 0; i < RUNS * 5; i++) {
    const changed = tasks.slice()
    changed[i] = { ...changed[i], isDone: !changed[i].isDone, doneAt: now.toISOString() }
    const run = [
      () => {
        const t0 = performance.now()
        sink += computeFigures(changed, records, now).week.completed
        figures.push(performance.now() - t0)
      },
      () => {
        const t0 = performance.now()
        for (const t of changed) sink += (Date.parse(t.doneAt) || 0) + (Date.parse(t.dueDate) || 0) > 0 ? 1 : 0
        for (const r of records) sink += Date.parse(r.endedAt) - Date.parse(r.startedAt) > 0 ? 1 : 0
        pass.push(performance.now() - t0)
      },
    ]
    for (const f of i % 2 ? run.reverse() : run) f()
  }
  report(`figures recomputed after one change (${TASKS} tasks, ${RECORDS} focus records)`, median(figures), median(pass), '2x, under 50 ms')
  return sink
}

recompute()
if (process.env.KYV_SERVICES_BIN && process.env.DBUS_SESSION_BUS_ADDRESS) await browserFigures()
else console.log('statistics page painted: skipped (needs KYV_SERVICES_BIN and the D-Bus session of testing/keyring-session.sh)')
