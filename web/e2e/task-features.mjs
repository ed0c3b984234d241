// The assistant's task features as a user works with them: the real kyv-todo (sandbox build)
// serves the page headless, signed in from the account menu, its
// real core, and a fake provider for the own key that answers each kind of preview by its prompt.
// The account is the remote services' test server (testing/services), which keeps the account's
// theme and language for the screenshots.
// Chromium breaks a task with images down, rewrites it, captures notes, turns a composer image and
// a saved material into tasks; the database file shows what each adoption wrote, and screenshots of
// a preview dialog stay as artifacts.
//   KYV_TODO_BIN=<kyv-todo-sandbox> KYV_SERVICES_BIN=<kyv-test-services> testing/keyring-session.sh node e2e/task-features.mjs
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { startProviderService } from './provider-service.mjs'
import { launchBrowser } from './browser.mjs'
import { browserStandIn, check, kyvBinary, makeHome, sql, startApp } from './app.mjs'
import { jpegSize, png } from './images.mjs'
import { startServices } from './services.mjs'
import { inEachAppearance, stepRunner, until } from './steps.mjs'

if (!process.env.DBUS_SESSION_BUS_ADDRESS) {
  console.log('SKIP: needs the private D-Bus session of testing/keyring-session.sh')
  process.exit(77)
}
const bin = kyvBinary()
const services = await startServices()
const provider = await startProviderService()
const home = makeHome({ KYV_ACCOUNT_BASE_URL: services.account, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS })
const artifacts = process.env.KYV_E2E_ARTIFACTS || join(home.home, 'artifacts')
mkdirSync(artifacts, { recursive: true })
browserStandIn(home)

const run = stepRunner(artifacts)
const app = startApp(bin, home.env)
const browser = await launchBrowser()
const quote = (s) => `'${String(s).replace(/'/g, "''")}'`
const taskRow = (content) => sql(home.dbPath, `SELECT * FROM todos WHERE content = ${quote(content)} AND deleted_at IS NULL`)[0]
const go = async (path) => {
  await run.page.goto(new URL(path, run.page.url()).href)
  await run.page.waitForURL((u) => new URL(u).pathname === path)
}
const activeRow = (text) => run.page.locator('.active-list .task-row', { has: run.page.locator('.task-content', { hasText: text }) })
const dialog = (kind) => run.page.locator(`.task-preview-${kind}`)
const rows = (kind) => dialog(kind).locator('.preview-row')
// The preview dialog goes by itself once everything is adopted.
const closesByItself = (kind) => dialog(kind).waitFor({ state: 'hidden', timeout: 5000 })

// The page's calls as sent, to read the prepared images of a breakdown.
const sentCalls = []

try {
  const page = await run.open(browser, await app.url)
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/_kyv/call') sentCalls.push(r.postDataJSON())
  })

  await run.step('sign in from the account menu; an own key on the fake provider', async () => {
    await page.locator('.account-signin').click()
    await page.locator('.account-trigger', { hasText: 'e2e@example.com' }).waitFor({ timeout: 60000 })
    const config = { provider: 'custom', protocol: 'openai_chat', plan: '', baseUrl: `${provider.url}/v1`, model: 'm-e2e' }
    const saved = await page.evaluate((c) => window.__kyv.ProService.SaveConfig(c, 'sk-e2e-features-1').then(() => '', (e) => e.message), config)
    check(saved === '', `own key saved (${saved})`)
  })

  await run.step('break down a task with two images: two of three suggestions adopted become its subtasks', async () => {
    const chooser = page.waitForEvent('filechooser')
    await page.locator('.composer-pick').click()
    await (await chooser).setFiles([
      { name: 'plan.png', mimeType: 'image/png', buffer: png(3000, 1000, 40) },
      { name: 'room.png', mimeType: 'image/png', buffer: png(300, 200, 200) },
    ])
    await until(async () => (await page.locator('.composer-images .thumb').count()) === 2, 'two pending images')
    await page.locator('#todo-composer textarea').fill('Move house')
    await page.locator('#todo-composer textarea').press('Enter')
    const row = activeRow('Move house')
    await until(async () => (await row.locator('.thumb img').count()) === 2, 'the task with its images')

    provider.replyWhen('Suggest missing actionable steps', JSON.stringify(['Pack books', 'Book movers', 'Cancel the internet']))
    await row.hover()
    await row.locator('.act-breakdown').click()
    await until(async () => (await rows('breakdown').count()) === 3, 'three suggestions')
    const call = sentCalls.find((c) => Array.isArray(c.args?.[1]) && c.args[1][0]?.prepared)
    const images = call.args[1].map((img) => jpegSize(Buffer.from(img.prepared.split(',')[1], 'base64')))
    check(JSON.stringify(images) === JSON.stringify([{ w: 2048, h: 683 }, { w: 300, h: 200 }]), `prepared as JPEG, the longer side at most 2048 (${JSON.stringify(images)})`)
    check(call.args[1].every((img) => img.prepared.startsWith('data:image/jpeg;base64,')), 'JPEG data URLs')
    await rows('breakdown').nth(2).locator('.preview-pick').click()
    await run.shot('preview-breakdown')
    await dialog('breakdown').locator('.preview-adopt-all', { hasText: 'Add selected (2)' }).click()
    await closesByItself('breakdown')
    const parent = taskRow('Move house')
    const children = sql(home.dbPath, `SELECT content FROM todos WHERE parent_id = ${parent.id} ORDER BY subtask_order, id`).map((c) => c.content)
    check(JSON.stringify(children) === '["Pack books","Book movers"]', `two subtasks (${children})`)
    await row.locator('.subtasks-toggle', { hasText: 'Subtasks 0/2' }).waitFor()
    await row.locator('.subtask-title', { hasText: 'Book movers' }).waitFor()
  })

  await run.step('rewrite a task: the suggestion replaces its text', async () => {
    provider.replyWhen('Task action: rewrite', JSON.stringify([{ content: 'Move to the new flat by June' }]))
    const row = activeRow('Move house')
    await row.hover()
    await row.locator('.act-rewrite').click()
    await rows('rewrite').first().locator('.preview-content', { hasText: 'Move to the new flat by June' }).waitFor()
    // Adopting replaces the title, and the buttons say so.
    check((await dialog('rewrite').locator('.preview-adopt-all').textContent()).trim() === 'Replace the title', 'the dialog button replaces')
    const adopt = rows('rewrite').first().locator('.preview-adopt')
    check((await adopt.textContent()).trim() === 'Replace', `the row button replaces: ${await adopt.textContent()}`)
    await adopt.click()
    await rows('rewrite').first().locator('.preview-adopted', { hasText: 'Title replaced' }).waitFor()
    await closesByItself('rewrite')
    await activeRow('Move to the new flat by June').waitFor()
    check(!taskRow('Move house') && taskRow('Move to the new flat by June'), 'the task was rewritten in place')
  })

  await run.step('quick capture: notes typed, one draft edited, all adopted; the dialog closes and the tasks are listed', async () => {
    provider.replyWhen('Pasted notes (data)', JSON.stringify([{ content: 'Buy milk' }, { content: 'Call Bob', priority: 1 }]))
    await page.locator('.sidebar .side-item', { hasText: 'Quick capture' }).click()
    await page.waitForURL((u) => new URL(u).pathname === '/capture')
    await page.locator('.capture-notes textarea').fill('Standup:\n- milk for the office\n- call Bob about the invoice')
    await page.locator('.capture-preview').click()
    await until(async () => (await rows('capture').count()) === 2, 'two drafts')
    const first = rows('capture').first()
    await first.locator('.preview-content-input textarea').fill('Buy oat milk')
    await first.locator('.preview-day').fill('2031-03-14')
    await first.locator('.preview-time').fill('18:30')
    await dialog('capture').locator('.preview-adopt-all', { hasText: 'Add all' }).click()
    await closesByItself('capture')
    await page.locator('.capture-task', { hasText: 'Buy oat milk' }).waitFor()
    await page.locator('.capture-task', { hasText: 'Call Bob' }).waitFor()
    const milk = taskRow('Buy oat milk')
    check(milk && new Date(milk.due).getTime() === Date.UTC(2031, 2, 14, 18, 30) && !milk.due_date, `the edited deadline (${milk?.due})`)
    check(taskRow('Call Bob').priority === 1, 'the other draft as suggested')
    check(JSON.parse(milk.materials)[0]?.id === 'capture-source', 'the notes kept with the task')
  })

  await run.step('an image in the composer: entries confirmed open or done, adopted one by one', async () => {
    await go('/')
    provider.replyWhen(
      'task/checklist entries directly from this image',
      JSON.stringify([{ content: 'Pay rent', sourceState: 'completed' }, { content: 'Water the plants' }]),
    )
    const chooser = page.waitForEvent('filechooser')
    await page.locator('.composer-pick').click()
    await (await chooser).setFiles([{ name: 'list.png', mimeType: 'image/png', buffer: png(400, 300, 90) }])
    await page.locator('.composer-images .image-tasks').click()
    await until(async () => (await rows('image').count()) === 2, 'two entries')
    // "Add all" stops at the entry whose state is not confirmed yet.
    await dialog('image').locator('.preview-adopt-all').click()
    await rows('image').first().locator('.preview-adopted').waitFor()
    await rows('image').nth(1).locator('.preview-row-error', { hasText: 'open or done' }).waitFor()
    await rows('image').nth(1).locator('.preview-state-open').click()
    await rows('image').nth(1).locator('.preview-adopt').click()
    await closesByItself('image')
    const rent = taskRow('Pay rent')
    check(rent.done_at === null && rent.completion_time_unknown === 1 && JSON.parse(rent.images).length === 1, `done, keeping the image (${JSON.stringify(rent)})`)
    check(!taskRow('Water the plants').completion_time_unknown, 'the other one open')
    await activeRow('Water the plants').waitFor()
    // The picture stays in the composer until the user removes it.
    await page.locator('.composer-images .thumb').hover()
    await page.locator('.composer-images .thumb-remove').click()
  })

  await run.step('an image that will not decode: a clear message, nothing asked of the model', async () => {
    const before = provider.requests.length
    const chooser = page.waitForEvent('filechooser')
    await page.locator('.composer-pick').click()
    await (await chooser).setFiles([{ name: 'broken.png', mimeType: 'image/png', buffer: Buffer.from('not a picture at all') }])
    await page.locator('.composer-images .image-tasks').click()
    await dialog('image').locator('.preview-error', { hasText: 'could not be read' }).waitFor()
    check(provider.requests.length === before, 'no model call')
    await dialog('image').locator('.preview-close').click()
    await page.locator('.composer-images .thumb').hover()
    await page.locator('.composer-images .thumb-remove').click()
  })

  await run.step('a saved material: its entries adopted as subtasks', async () => {
    await page.locator('#todo-composer textarea').fill('Trip')
    await page.locator('#todo-composer textarea').press('Enter')
    await activeRow('Trip').locator('.act-details').click()
    await page.locator('.material-text textarea').fill('[x] passport\n[ ] tickets')
    await page.locator('.material-save').click()
    await page.locator('.material-body', { hasText: 'passport' }).waitFor()
    provider.replyWhen(
      'concrete subtasks from the selected source',
      JSON.stringify([{ content: 'Passport', sourceState: 'completed' }, { content: 'Tickets', sourceState: 'pending' }]),
    )
    await page.locator('.material-ai').click()
    await until(async () => (await rows('material').count()) === 2, 'two entries')
    await dialog('material').locator('.preview-adopt-all').click()
    await closesByItself('material')
    const trip = taskRow('Trip')
    const subs = sql(home.dbPath, `SELECT content, completion_time_unknown FROM todos WHERE parent_id = ${trip.id} ORDER BY id`)
    check(JSON.stringify(subs) === '[{"content":"Passport","completion_time_unknown":1},{"content":"Tickets","completion_time_unknown":0}]', `the subtasks (${JSON.stringify(subs)})`)
    await page.keyboard.press('Escape')
  })

  await run.step('the rewrite dialog in both themes and languages: its buttons replace the title', async () => {
    // The provider answers the rewrite as before (its first matching rule).
    await inEachAppearance(page, '/', '.sidebar .side-item', ['Home', '首页'], async (name) => {
      const [adoptAll, adopt] = name.endsWith('zh') ? ['替换标题', '替换'] : ['Replace the title', 'Replace']
      const row = activeRow('Move to the new flat by June')
      await row.hover()
      await row.locator('.act-rewrite').click()
      await rows('rewrite').first().locator('.preview-content', { hasText: 'Move to the new flat by June' }).waitFor()
      check((await dialog('rewrite').locator('.preview-adopt-all').textContent()).trim() === adoptAll, `${name}: the dialog button`)
      check((await rows('rewrite').first().locator('.preview-adopt').textContent()).trim() === adopt, `${name}: the row button`)
      await page.waitForTimeout(300)
      await run.shot(`preview-rewrite-${name}`)
      await dialog('rewrite').locator('.preview-close').click()
      await dialog('rewrite').waitFor({ state: 'hidden' })
    })
  })

  await run.step('screenshots of a preview dialog in both themes and languages', async () => {
    provider.replyWhen('Pasted notes (data)', JSON.stringify([{ content: 'Buy milk' }, { content: 'Call Bob', priority: 1 }]))
    await inEachAppearance(page, '/capture', '.quick-capture h1', ['Quick capture', '快速收集'], async (name) => {
      await page.locator('.capture-notes textarea').fill(`Notes for the ${name} shot:\n- milk\n- call Bob`)
      await page.locator('.capture-preview').click()
      await until(async () => (await rows('capture').count()) === 2, 'two drafts')
      await rows('capture').first().locator('.preview-day').fill('2031-03-14')
      await rows('capture').nth(1).locator('.preview-pick').click()
      await page.waitForTimeout(300)
      await run.shot(`preview-dialog-${name}`)
      await dialog('capture').locator('.preview-close').click()
      await dialog('capture').waitFor({ state: 'hidden' })
    })
  })
  await run.step('a model answering in another form: the dialog says so in plain words, in both themes and languages', async () => {
    provider.replyWhen('Pasted notes (data)', 'Sure! You should buy milk and call Bob.')
    const texts = ['The model did not answer in the requested format.', '模型没有按要求的格式回答。']
    await inEachAppearance(page, '/capture', '.quick-capture h1', ['Quick capture', '快速收集'], async (name) => {
      await page.locator('.capture-notes textarea').fill(`Notes for the ${name} pass:\n- milk\n- call Bob`)
      await page.locator('.capture-preview').click()
      const error = dialog('capture').locator('.preview-error', { hasText: texts[name.endsWith('zh') ? 1 : 0] })
      await error.waitFor({ timeout: 60000 })
      check(!(await error.textContent()).includes('AI returned'), 'no raw text')
      await page.waitForTimeout(300)
      await run.shot(`preview-bad-format-${name}`)
      await dialog('capture').locator('.preview-close').click()
      await dialog('capture').waitFor({ state: 'hidden' })
    })
  })
} catch (err) {
  run.crashed(err, app)
} finally {
  await run.close(app, browser, home)
  await provider.close()
  await services.close()
}
process.exit(run.summary())
