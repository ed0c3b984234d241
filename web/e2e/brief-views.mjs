// The daily and weekly briefs and their history as a user works with them: the real kyv-todo
// (sandbox build) serves the page headless, signed in from the account menu against the remote
// services' test server, with an own key on its fake provider and the real core. A daily brief
// whose answer the page gives up on (its call deadline passed, under the page's clock) while the
// backend still saves it is fetched by the retry with the same request id; a weekly brief is
// written; a brief is deleted from the history after its confirmation. Screenshots stay as artifacts.
//   KYV_TODO_BIN=<kyv-todo-sandbox> KYV_SERVICES_BIN=<kyv-test-services> testing/keyring-session.sh node e2e/brief-views.mjs
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { launchBrowser } from './browser.mjs'
import { browserStandIn, check, kyvBinary, makeHome, sql, startApp } from './app.mjs'
import { startServices } from './services.mjs'
import { inEachAppearance, stepRunner, until } from './steps.mjs'
import { methodId, qualifiedName, services as bound } from '../src/bridge/call.js'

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
// The page's timers run on a clock the test can move: the brief's call deadline passes at once.
await browser.context.clock.install()

const go = async (target) => {
  await run.page.goto(new URL(target, run.page.url()).href)
  const path = target.split('?')[0]
  await run.page.waitForURL((u) => new URL(u).pathname === path)
}
const quote = (s) => `'${String(s).replace(/'/g, "''")}'`
const briefRows = () => sql(home.dbPath, 'SELECT id, kind, day, state, request_id FROM pro_brief_history ORDER BY created_at')
const modelAsked = async (text) => (await services.providerRequests()).filter((r) => r.body.includes(text)).length

// Every generation's arguments as the page sends them.
const sent = { daily: [], weekly: [] }
const ids = {
  [methodId(qualifiedName(bound.ProService, 'GenerateSavedDailyBrief'))]: 'daily',
  [methodId(qualifiedName(bound.ProService, 'GenerateSavedWeeklyBrief'))]: 'weekly',
}

try {
  const page = await run.open(browser, await app.url)
  page.on('request', (request) => {
    if (!request.url().endsWith('/_kyv/call')) return
    const body = request.postDataJSON()
    if (ids[body?.id]) sent[ids[body.id]].push(body.args)
  })

  const focusTask = 'Write the launch notes'
  await run.step('signed in with an own key; a task typed in and added to today’s focus', async () => {
    await page.locator('.account-signin').click()
    await page.locator('.account-trigger', { hasText: 'e2e@example.com' }).waitFor({ timeout: 60000 })
    const saved = await page.evaluate(
      (baseUrl) =>
        window.__kyv.ProService.SaveConfig({ provider: 'custom', protocol: 'openai_chat', plan: '', baseUrl, model: 'm-e2e' }, 'sk-e2e-brief').then(
          () => '',
          (e) => e.message,
        ),
      `${services.provider}/v1`,
    )
    check(!saved, `own key saved (${saved})`)
    for (const text of [focusTask, 'Book the venue']) {
      const box = page.locator('#todo-composer textarea')
      await box.click()
      await box.fill(text)
      await box.press('Enter')
      await page.locator('.active-list .task-row', { hasText: text }).first().waitFor()
    }
    await go('/focus')
    await page.locator('.focus-add').click()
    await page.locator('.focus-picker .picker-tab-all').click()
    await page.locator('.focus-picker .picker-item', { hasText: focusTask }).locator('.picker-add').click()
    await page.locator('.focus-list .focus-row', { hasText: focusTask }).waitFor()
    await page.keyboard.press('Escape')
    // Morning: the focus group; evening: the focus still open.
    await page.locator('.daily-brief .group-focus .daily-brief-count, .daily-brief .group-remaining .daily-brief-count', { hasText: '1' }).waitFor()
    await page.locator('.daily-brief-empty').waitFor()
  })

  const dailyText = 'Start with the launch notes; the venue can wait.'
  await run.step('a daily brief times out in the page while the backend saves it; the retry sends the same request id and shows it', async () => {
    const uuid = sql(home.dbPath, `SELECT uuid FROM todos WHERE content = ${quote(focusTask)}`)[0].uuid
    const reply = JSON.stringify({ text: dailyText, recommendations: [{ uuid, reason: 'It is in today’s focus.' }] })
    await services.script('provider-next', { text: reply, delayMs: 15000 })
    const asked = await modelAsked('task brief in')
    await page.locator('.daily-brief-generate').click()
    await until(async () => (await modelAsked('task brief in')) === asked + 1, 'the model asked for the brief', 30000)
    // The model is still answering when the page's call deadline passes.
    await page.clock.fastForward(91000)
    await page.locator('.daily-brief-notice.unknown', { hasText: 'may still be saved' }).waitFor()
    await page.locator('.focus-view').screenshot({ path: join(artifacts, 'brief-panel-save-unknown.png') })
    check(briefRows().length === 1 && briefRows()[0].state === 'pending', `the brief is still being written (${JSON.stringify(briefRows())})`)
    await until(() => briefRows()[0]?.state === 'ready', 'the backend saved the brief', 60000)
    await page.locator('.daily-brief-generate', { hasText: 'Retry' }).click()
    await page.locator('.daily-brief-text', { hasText: dailyText }).waitFor()
    check(sent.daily.length === 2 && sent.daily[0][0] === sent.daily[1][0], `the retry repeated the request id (${JSON.stringify(sent.daily)})`)
    check(JSON.stringify(sent.daily[0]) === JSON.stringify(sent.daily[1]), 'and its arguments')
    check(briefRows()[0].request_id === sent.daily[0][0], 'the saved brief is that request’s')
    check((await modelAsked('task brief in')) === asked + 1, 'no second model request')
    check((await page.locator('.daily-brief-notice').count()) === 0, 'the notice went')
    check((await page.locator('.daily-brief-stale').count()) === 0, 'the brief is current')
  })

  await run.step('a task button of the brief moves the task to tomorrow; the brief is then stale', async () => {
    const rec = page.locator('.daily-brief-recommendation', { hasText: focusTask })
    await rec.locator('.daily-brief-rec-reason', { hasText: 'It is in today’s focus.' }).waitFor()
    await rec.locator('.daily-brief-tomorrow').click()
    await until(async () => (await page.locator('.focus-list .focus-row', { hasText: focusTask }).count()) === 0, 'the task leaves today’s focus')
    const tomorrow = new Date(Date.now() + 86400000).toISOString().slice(0, 10)
    const row = sql(home.dbPath, `SELECT planned_date, focus_date FROM todos WHERE content = ${quote(focusTask)}`)[0]
    check(row.planned_date === tomorrow && row.focus_date === tomorrow, `planned for tomorrow (${JSON.stringify(row)})`)
    await page.locator('.daily-brief-stale').waitFor()
  })

  const weeklyText = 'A calm week: one task planned ahead.'
  await run.step('a weekly brief written from the statistics page, for the week of its as-of day', async () => {
    await go('/statistics')
    await page.locator('.weekly-brief-empty').waitFor()
    const monday = await page.locator('.weekly-brief').getAttribute('data-week')
    await services.script('provider-next', { text: `  ${weeklyText}  ` })
    await page.locator('.weekly-brief-generate').click()
    await page.locator('.weekly-brief-text', { hasText: weeklyText }).waitFor()
    const stats = JSON.parse(sent.weekly[0][1])
    check(/[+-]\d\d:\d\d$/.test(stats.asOf) && stats.trend.length === 7, `the statistics carry the page's offset (${sent.weekly[0][1]})`)
    const row = briefRows().find((r) => r.kind === 'weekly')
    check(row?.day === monday && row.state === 'ready', `saved under the Monday the page asks for (${JSON.stringify(row)}, ${monday})`)
    // Shown again from the history after a reload.
    await page.reload()
    await page.locator('.weekly-brief-text', { hasText: weeklyText }).waitFor()
    await page.locator('.weekly-brief').scrollIntoViewIfNeeded()
    await page.locator('.weekly-brief').screenshot({ path: join(artifacts, 'weekly-brief.png') })
  })

  await run.step('screenshots of the brief panel and the briefs tab in both themes and languages', async () => {
    const titles = [/Morning brief|Evening brief/, /晨间简报|晚间简报/]
    await inEachAppearance(page, '/focus', '.daily-brief-title', titles, async (name) => {
      // A Chinese page reads the Chinese brief of the day: written once, on the first Chinese pass.
      if (name.endsWith('-zh') && (await page.locator('.daily-brief-empty').count())) {
        await services.script('provider-next', { text: JSON.stringify({ text: '先写发布说明，场地可以稍后再订。', recommendations: [] }) })
        await page.locator('.daily-brief-generate').click()
      }
      await page.locator('.daily-brief-text').waitFor()
      const file = join(artifacts, `brief-panel-${name}.png`)
      await page.locator('.focus-view').screenshot({ path: file })
      console.log(`screenshot: ${file}`)
    })
    await inEachAppearance(page, '/statistics?tab=briefs', '.statistics-tab.active', ['Briefs', '简报'], async (name) => {
      await until(async () => (await page.locator('.brief-history-item').count()) === 3, 'three briefs listed')
      await run.shot(`brief-history-${name}`)
    })
  })

  await run.step('the history: filtered by kind and opened through the route, then one brief deleted after its confirmation', async () => {
    await go('/statistics')
    await page.locator('.statistics-tab', { hasText: 'Briefs' }).click()
    await page.waitForURL((u) => new URL(u).searchParams.get('tab') === 'briefs')
    const items = page.locator('.brief-history-item')
    await until(async () => (await items.count()) === 3, 'three briefs')
    await page.locator('.brief-kind-weekly').click()
    await page.waitForURL((u) => new URL(u).searchParams.get('kind') === 'weekly')
    await until(async () => (await items.count()) === 1, 'the weekly brief alone')
    await items.first().locator('.brief-history-open').click()
    await page.locator('.brief-history-detail .brief-history-text', { hasText: weeklyText }).waitFor()
    const opened = new URL(page.url()).searchParams.get('id')
    check(opened === briefRows().find((r) => r.kind === 'weekly').id, `the route names the open brief (${page.url()})`)
    await page.keyboard.press('Escape')
    await page.waitForURL((u) => !new URL(u).searchParams.has('id'))
    // The route alone opens a brief and filters.
    await go(`/statistics?tab=briefs&kind=weekly&id=${opened}`)
    await page.locator('.brief-history-detail .brief-history-text', { hasText: weeklyText }).waitFor()
    await page.keyboard.press('Escape')
    await page.locator('.brief-kind-all').click()
    await until(async () => (await items.count()) === 3, 'all three again')
    // Dates narrow the list: nothing was written after today.
    const tomorrow = new Date(Date.now() + 86400000).toISOString().slice(0, 10)
    await page.locator('.brief-history-from').fill(tomorrow)
    await page.locator('.brief-history-empty').waitFor()
    await page.locator('.brief-history-from').fill('')
    await until(async () => (await items.count()) === 3, 'all three once more')

    const english = items.filter({ hasText: 'Start with the launch notes' })
    await english.locator('.brief-history-select').click()
    await page.locator('.brief-history-delete', { hasText: 'Delete selected (1)' }).click()
    await page.locator('.el-message-box').getByRole('button', { name: 'Cancel' }).click()
    await page.waitForTimeout(300)
    check((await items.count()) === 3 && !briefRows().some((r) => r.state === 'deleted'), 'cancelled: nothing deleted')
    await page.locator('.brief-history-delete').click()
    await page.locator('.el-message-box').getByRole('button', { name: 'Delete' }).click()
    await until(async () => (await items.count()) === 2, 'two briefs left')
    check((await english.count()) === 0, 'the deleted brief is gone from the list')
    const states = briefRows().map((r) => r.state)
    check(JSON.stringify(states) === '["deleted","ready","ready"]', `the rows (${states})`)
    await page.locator('.brief-history-total', { hasText: '2 briefs' }).waitFor()
  })

  await run.step('all briefs deleted after their confirmation', async () => {
    await page.locator('.brief-history-clear').click()
    await page.locator('.el-message-box').getByRole('button', { name: 'Delete' }).click()
    await page.locator('.brief-history-empty').waitFor()
    check(briefRows().every((r) => r.state === 'deleted'), `every row deleted (${JSON.stringify(briefRows())})`)
    await go('/statistics')
    await page.locator('.weekly-brief-empty').waitFor()
  })
  await run.step('a brief the model writes in another form says so in plain words, in both themes and languages', async () => {
    const texts = ['The model did not answer in the requested format.', '模型没有按要求的格式回答。']
    await inEachAppearance(page, '/focus', '.daily-brief-title', [/Morning brief|Evening brief/, /晨间简报|晚间简报/], async (name) => {
      await services.script('provider-next', { text: 'Sure! Your day looks calm: start with the venue.' })
      await page.locator('.daily-brief-generate').click()
      const notice = page.locator('.daily-brief-notice', { hasText: texts[name.endsWith('zh') ? 1 : 0] })
      await notice.waitFor({ timeout: 60000 })
      check(!(await notice.textContent()).includes('BRIEF_'), 'no raw code')
      const file = join(artifacts, `brief-panel-bad-format-${name}.png`)
      await page.locator('.focus-view').screenshot({ path: file })
      console.log(`screenshot: ${file}`)
    })
  })
} catch (err) {
  run.crashed(err, app)
} finally {
  await run.close(app, browser, home)
  await services.close()
}
process.exit(run.summary())
