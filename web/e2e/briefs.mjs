// End-to-end: the daily and weekly briefs with their history, and project analysis, through the page's call layer in
// headless Chromium. The real kyv-todo (sandbox build) signed in through the fake account service,
// its real core and a fake provider for the own key.
//   KYV_TODO_BIN=<kyv-todo-sandbox> testing/keyring-session.sh node e2e/briefs.mjs
import { randomUUID } from 'node:crypto'
import { startAccountService } from './account-service.mjs'
import { startProviderService } from './provider-service.mjs'
import { browserStandIn, check, kyvBinary, makeHome, openPage, runScript, sql, withTimeout } from './app.mjs'

if (!process.env.DBUS_SESSION_BUS_ADDRESS) {
  console.log('SKIP: needs the private D-Bus session of testing/keyring-session.sh')
  process.exit(77)
}
const bin = kyvBinary()
const account = await startAccountService({ userId: 'u-brief', email: 'brief@example.com' })
const provider = await startProviderService()
const home = makeHome({ KYV_ACCOUNT_BASE_URL: account.url, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS })
browserStandIn(home)

await runScript(home, async (run) => {
  try {
    const page = await openPage(run, bin, home.env)
    const callOn = (service, method, ...args) =>
      page.evaluate(
        ([s, m, a]) => window.__kyv[s][m](...a).then((value) => ({ value }), (e) => ({ error: e.message })),
        [service, method, args],
      )
    const call = (method, ...args) => callOn('ProService', method, ...args)
    await page.evaluate(async () => {
      window.__done = false
      window.__kyv.on('pro:login:done', () => (window.__done = true))
      await window.__kyv.eventsReady()
    })
    check(!(await call('BrowserLogin', 'en')).error, 'the sign-in started')
    await withTimeout(page.waitForFunction(() => window.__done, null, { timeout: 60000 }), 65000, 'pro:login:done')
    const saved = await call('SaveConfig', { provider: 'custom', protocol: 'openai_chat', plan: '', baseUrl: `${provider.url}/v1`, model: 'm-e2e' }, 'sk-e2e-brief')
    check(!saved.error, `own key saved (${saved.error})`)

    const today = new Date().toISOString().slice(0, 10)
    const added = await callOn('Controller', 'AddTodo', JSON.stringify({ content: 'ship the <release>', focusDate: today }))
    check(!added.error, `a task in today's focus (${added.error})`)
    const context = await call('LoadDailyBrief', today)
    check(context.value?.tasks?.length === 1 && context.value.day === today, `the day's context (${JSON.stringify(context)})`)

    // A daily brief saved once per request id: the repeat answers the row without a model request.
    provider.next({ text: JSON.stringify({ text: 'Ship it first.', recommendations: [{ uuid: added.value.uuid, reason: 'in focus' }] }) })
    const rid = randomUUID()
    const daily = await call('GenerateSavedDailyBrief', rid, today, 'morning', 'en')
    check(daily.value?.text === 'Ship it first.' && daily.value.kind === 'morning', `the daily brief (${JSON.stringify(daily)})`)
    const asked = provider.requests.length
    const again = await call('GenerateSavedDailyBrief', rid, today, 'morning', 'en')
    check(again.value?.id === daily.value.id && provider.requests.length === asked, 'the repeat is the saved row, no model request')
    check((await call('GenerateSavedDailyBrief', rid, today, 'evening', 'en')).error === 'BRIEF_REQUEST_CONFLICT', 'another mode conflicts')
    const prompt = provider.requests.at(-1).body
    check(prompt.includes('ship the ') && !prompt.includes('<release>'), 'the task title reaches the model escaped')

    // A weekly brief on a Sunday's snapshot: the week that began six days earlier.
    const trend = Array.from({ length: 7 }, (_, i) => ({ date: `2026-12-${14 + i}`, completed: i }))
    const stats = JSON.stringify({
      today: { completed: 1, pendingDue: 1, completionRate: 50 },
      week: { completed: 1, pendingDue: 7, completionRate: 13 },
      overdue: 0,
      trend,
      asOf: '2026-12-20T20:00:00Z',
    })
    provider.next({ text: '  A steady week.  ' })
    const weekly = await call('GenerateSavedWeeklyBrief', randomUUID(), stats, 'en')
    check(weekly.value?.day === '2026-12-14' && weekly.value.periodEnd === '2026-12-20', `the weekly brief's week (${JSON.stringify(weekly)})`)
    check(weekly.value.text === 'A steady week.', 'the trimmed review')
    check((await call('GenerateSavedWeeklyBrief', randomUUID(), stats, 'de')).error === 'unsupported brief language', 'a language refused')

    // Listed, opened and deleted.
    const list = await call('ListBriefHistory', { kind: '', from: '', to: '', page: 1, pageSize: 10 })
    check(list.value?.total === 2 && list.value.items[0].id === weekly.value.id, `two briefs, newest first (${JSON.stringify(list)})`)
    const opened = await call('GetBriefHistory', daily.value.id)
    check(opened.value?.text === 'Ship it first.', `opened (${JSON.stringify(opened)})`)
    check(!(await call('DeleteBriefHistory', [daily.value.id])).error, 'deleted')
    check((await call('GenerateSavedDailyBrief', rid, today, 'morning', 'en')).error === 'BRIEF_DELETED', 'its request id answers deleted')
    const rows = sql(home.dbPath, 'SELECT state, text FROM pro_brief_history ORDER BY state')
    check(JSON.stringify(rows.map((r) => r.state)) === '["deleted","ready"]' && rows[0].text === '', `the rows (${JSON.stringify(rows)})`)

    // A project analysed to "complete", then stale after an edit.
    const project = await callOn('Controller', 'CreateProject', 'Launch', 'ship it')
    check(!project.error, `a project (${project.error})`)
    const step = await callOn('Controller', 'AddTodo', JSON.stringify({ content: 'write notes', projectUuid: project.value.uuid }))
    provider.next({ text: 'One step: #' + step.value.id })
    const started = await call('StartProjectAnalysis', project.value.uuid, 'en: how far along?')
    check(started.value?.state === 'running' && started.value.total === 1, `the analysis started (${JSON.stringify(started)})`)
    let view
    for (let i = 0; i < 300; i++) {
      view = (await call('GetProjectAnalysis', started.value.id)).value
      if (view?.state !== 'running') break
      await new Promise((resolve) => setTimeout(resolve, 100))
    }
    check(view?.state === 'complete' && view.report === `One step: #${step.value.id}` && !view.stale, `complete (${JSON.stringify(view)})`)
    check(!(await callOn('Controller', 'MarkDone', String(step.value.id))).error, 'the task done')
    check((await call('GetProjectAnalysis', started.value.id)).value?.stale === true, 'the report is stale')

    // Signed out during an analysis: no history, and the analysis belongs to nobody now.
    provider.holdNext()
    const held = await call('StartProjectAnalysis', project.value.uuid, 'en: again?')
    check(!held.error, `a held analysis (${held.error})`)
    check(!(await call('Logout')).error, 'signed out')
    check((await call('ListBriefHistory', { page: 1, pageSize: 10 })).error === 'BRIEF_SIGN_IN_REQUIRED', 'signed out, no history')
    check((await call('GetProjectAnalysis', held.value.id)).error === 'account changed', 'the analysis is not readable')
    console.log('briefs: ok')
  } finally {
    await provider.close()
    await account.close()
  }
})
