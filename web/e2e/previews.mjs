// End-to-end: the assistant's task previews and their adoption through the page's call layer in
// headless Chromium. The real kyv-todo (sandbox build) signed in through the fake account service,
// its real core, and a fake provider for the own key that answers each kind of preview by its
// prompt; the database file shows what each adoption wrote.
//   KYV_TODO_BIN=<kyv-todo-sandbox> testing/keyring-session.sh node e2e/previews.mjs
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { startAccountService } from './account-service.mjs'
import { dataURL, jpegSize, png } from './images.mjs'
import { startProviderService } from './provider-service.mjs'
import { browserStandIn, check, kyvBinary, makeHome, openPage, operationUUID, runScript, sql, withTimeout } from './app.mjs'

if (!process.env.DBUS_SESSION_BUS_ADDRESS) {
  console.log('SKIP: needs the private D-Bus session of testing/keyring-session.sh')
  process.exit(77)
}
const bin = kyvBinary()
const account = await startAccountService({ userId: 'u-previews', email: 'previews@example.com' })
const provider = await startProviderService()
const home = makeHome({ KYV_ACCOUNT_BASE_URL: account.url, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS })
browserStandIn(home)

// The images of a provider request.
function imagesOf(request) {
  const body = JSON.parse(request.body)
  const content = body.messages.at(-1).content
  return Array.isArray(content) ? content.filter((p) => p.type === 'image_url').map((p) => p.image_url.url) : []
}

await runScript(home, async (run) => {
  try {
    const page = await openPage(run, bin, home.env)
    const call = (service, method, ...args) =>
      page.evaluate(
        ([s, m, a]) => window.__kyv[s][m](...a).then((value) => ({ value }), (e) => ({ error: e.message })),
        [service, method, args],
      )
    const pro = (method, ...args) => call('ProService', method, ...args)
    const tasks = (method, ...args) => call('Controller', method, ...args)
    await page.evaluate(async () => {
      window.__chat = []
      window.__done = false
      for (const name of ['pro:chat:tool', 'pro:chat:done', 'pro:chat:error'])
        window.__kyv.on(name, (data) => window.__chat.push({ name, ...data }))
      window.__kyv.on('pro:login:done', () => (window.__done = true))
      await window.__kyv.eventsReady()
    })
    check(!(await pro('BrowserLogin', 'en')).error, 'the sign-in started')
    await withTimeout(page.waitForFunction(() => window.__done, null, { timeout: 60000 }), 65000, 'pro:login:done')
    const config = { provider: 'custom', protocol: 'openai_chat', plan: '', baseUrl: `${provider.url}/v1`, model: 'm-e2e' }
    check(!(await pro('SaveConfig', config, 'sk-e2e-previews-1')).error, 'own key saved')

    // Notes holding "<" reach the model escaped and are adopted in one batch, once.
    provider.replyWhen('Pasted notes (data)', JSON.stringify([{ content: 'Buy milk' }, { content: 'Call Bob', priority: 1 }]))
    const notes = 'Meeting <b>notes</b> & todos:\n- buy milk\n- call Bob'
    const capture = await pro('PreviewCapture', notes)
    check(capture.value?.mode === 'capture' && capture.value.suggestions.length === 2, `a capture preview (${JSON.stringify(capture)})`)
    const sent = provider.requests.at(-1).body
    check(!sent.includes('<b>') && sent.includes('u003cb') && sent.includes('u0026'), 'the notes are escaped in the prompt')
    const picks = capture.value.suggestions.map((draft, index) => ({ index, draft }))
    const batch = await pro('AdoptCaptureBatch', capture.value.id, picks, '')
    check(batch.value?.length === 2, `two tasks (${JSON.stringify(batch)})`)
    const again = await pro('AdoptCaptureBatch', capture.value.id, picks.slice(0, 1), '')
    check(JSON.stringify(again.value) === JSON.stringify(batch.value), `a repeat answers the same ids (${JSON.stringify(again)})`)
    const captured = sql(home.dbPath, `SELECT id, uuid, content, materials FROM todos WHERE id IN (${batch.value.join(',')}) ORDER BY id`)
    check(captured.length === 2 && captured[1].content === 'Call Bob', `the tasks (${JSON.stringify(captured)})`)
    check(captured.every((t, i) => t.uuid === operationUUID(`capture-${capture.value.id}:${i}`)), 'uuids from capture-<id>:<i>')
    const material = JSON.parse(captured[0].materials)
    check(material.length === 1 && material[0].id === 'capture-source' && material[0].text === notes, `the notes kept (${captured[0].materials})`)

    // An image task adopted "completed": done with no completion time, keeping the source image.
    provider.replyWhen('task/checklist entries directly from this image', JSON.stringify([{ content: 'Pay rent', sourceState: 'completed' }]))
    const source = png(40, 30, 60)
    const image = await pro('PreviewImageTasks', dataURL(source), dataURL(png(20, 15, 60)))
    check(image.value?.mode === 'image_capture', `an image preview (${JSON.stringify(image)})`)
    const rentId = await pro('AdoptImageTask', image.value.id, 0, image.value.suggestions[0], '')
    check(rentId.value > 0, `adopted (${JSON.stringify(rentId)})`)
    const [rent] = sql(home.dbPath, `SELECT done_at, completion_time_unknown, images FROM todos WHERE id = ${rentId.value}`)
    const names = JSON.parse(rent.images)
    check(rent.done_at === null && rent.completion_time_unknown === 1 && names.length === 1, `done, time unknown (${JSON.stringify(rent)})`)
    const stored = readFileSync(join(home.home, 'config', 'kyv-taskdeck', 'attachments', names[0]))
    check(stored.equals(source), 'the task keeps the source image')

    // A breakdown of a task with two saved images sends one 3072 x 1536 JPEG sheet.
    const house = (await tasks('AddTodo', JSON.stringify({ content: 'Move house' }))).value
    let current = house
    for (const [id, shade] of [['m-1', 30], ['m-2', 200]]) {
      const r = await tasks('AppendTaskMaterial', house.uuid, current.updatedAt, { id, text: `plan ${id}`, image: dataURL(png(64, 48, shade)) })
      check(!r.error, `material ${id} (${r.error})`)
      current = r.value
    }
    check(current.images.length === 2, `two saved images (${JSON.stringify(current.images)})`)
    provider.replyWhen('Suggest missing actionable steps', JSON.stringify(['Pack books', 'Book movers']))
    const sheet = await pro('PreviewTaskBreakdown', house.uuid, current.images.map((name, i) => ({ name, prepared: dataURL(png(64, 48, i ? 200 : 30)) })))
    check(sheet.value?.suggestions.length === 2, `a breakdown preview (${JSON.stringify(sheet)})`)
    const sheetImages = imagesOf(provider.requests.at(-1))
    check(sheetImages.length === 1 && sheetImages[0].startsWith('data:image/jpeg;base64,'), `one JPEG (${sheetImages.length})`)
    const size = jpegSize(Buffer.from(sheetImages[0].split(',')[1], 'base64'))
    check(size?.w === 3072 && size.h === 1536, `a 3072 x 1536 sheet (${JSON.stringify(size)})`)
    const children = await pro('AdoptTaskBreakdown', sheet.value.id, [{ index: 1, draft: sheet.value.suggestions[1] }], 'keep')
    check(children.value?.length === 1, `a subtask (${JSON.stringify(children)})`)
    const [movers] = sql(home.dbPath, `SELECT content, parent_id, uuid FROM todos WHERE id = ${children.value[0]}`)
    check(movers.parent_id === house.id && movers.uuid === operationUUID(`breakdown-${sheet.value.id}:1`), `under the task (${JSON.stringify(movers)})`)

    // A material preview adopted as subtasks.
    const trip = (await tasks('AddTodo', JSON.stringify({ content: 'Trip' }))).value
    check(!(await tasks('AppendTaskMaterial', trip.uuid, trip.updatedAt, { id: 'list', text: '[x] passport\n[ ] tickets', image: '' })).error, 'a text material')
    provider.replyWhen('concrete subtasks from the selected source', JSON.stringify([{ content: 'Passport', sourceState: 'completed' }, { content: 'Tickets', sourceState: 'pending' }]))
    const mat = await pro('PreviewMaterialTasks', trip.uuid, 'list', '')
    check(mat.value?.mode === 'material', `a material preview (${JSON.stringify(mat)})`)
    const sub = await pro('AdoptMaterialTasks', mat.value.id, mat.value.suggestions.map((draft, index) => ({ index, draft })), 'keep')
    check(sub.value?.length === 2, `two subtasks (${JSON.stringify(sub)})`)
    const subs = sql(home.dbPath, `SELECT content, completion_time_unknown FROM todos WHERE parent_id = ${trip.id} ORDER BY id`)
    check(subs.length === 2 && subs[0].completion_time_unknown === 1 && subs[1].content === 'Tickets', `the subtasks (${JSON.stringify(subs)})`)

    // The chat's breakdown tool files a preview the page adopts.
    provider.next({ calls: [{ id: 'call-1', name: 'breakdown_todo', arguments: JSON.stringify({ id: trip.id }) }] })
    provider.replyWhen('Task action: breakdown', JSON.stringify(['Buy an adapter']))
    provider.next({ text: 'Here is a step.' })
    check(!(await pro('SendChatRequest', 0, 'break the trip down', 'e2e-bd')).error, 'the chat message was accepted')
    await withTimeout(
      page.waitForFunction(() => window.__chat.some((e) => e.requestId === 'e2e-bd' && /done|error/.test(e.name)), null, { timeout: 60000 }),
      65000,
      'the end of e2e-bd',
    )
    const result = await page.evaluate(() => window.__chat.find((e) => e.requestId === 'e2e-bd' && e.phase === 'result'))
    const tool = JSON.parse(result?.toolResult || '{}')
    check(tool.previewId && tool.suggestions?.[0] === 'Buy an adapter', `the tool's preview (${result?.toolResult})`)
    const adapter = await pro('AdoptTaskSuggestion', tool.previewId, 0)
    check(adapter.value > 0, `adopted from the chat's preview (${JSON.stringify(adapter)})`)
    const [adapterRow] = sql(home.dbPath, `SELECT parent_id FROM todos WHERE id = ${adapter.value}`)
    check(adapterRow.parent_id === trip.id, 'a subtask of the trip')

    // Signed out with a live preview: its adoption answers "account changed" and writes nothing.
    const live = await pro('PreviewCapture', 'call the bank')
    check(live.value?.id, `a live preview (${JSON.stringify(live)})`)
    const before = sql(home.dbPath, 'SELECT count(*) AS n FROM todos')[0].n
    check(!(await pro('Logout')).error, 'signed out')
    const late = await pro('AdoptCaptureBatch', live.value.id, [{ index: 0, draft: live.value.suggestions[0] }], '')
    check(late.error === 'account changed', `account changed (${JSON.stringify(late)})`)
    check(sql(home.dbPath, 'SELECT count(*) AS n FROM todos')[0].n === before, 'nothing written')
    console.log('previews: ok')
  } finally {
    await provider.close()
    await account.close()
  }
})
