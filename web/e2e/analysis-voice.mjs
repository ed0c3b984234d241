// Project analysis and voice input as a user works with them: the real kyv-todo (sandbox build)
// serves the page headless with its real core, signed in from the account menu against the fake
// account service (which also transcribes), an own key on a fake provider that writes the report,
// and a private sound server whose default source is a pipe fed a generated tone. Chromium runs an
// analysis from the project header to its report, sees it marked stale after a task changes,
// dictates into the composer and into Lite, and cancels a recording with Esc and by hiding the
// page; screenshots of the report stay as artifacts.
//   KYV_TODO_BIN=<kyv-todo-sandbox> testing/keyring-session.sh node e2e/analysis-voice.mjs
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { startAccountService } from './account-service.mjs'
import { startProviderService } from './provider-service.mjs'
import { launchBrowser } from './browser.mjs'
import { browserStandIn, check, kyvBinary, makeHome, sql, startApp } from './app.mjs'
import { hasSoundServer, startSoundServer, tone } from './sound.mjs'
import { goTo, inEachAppearance, stepRunner, until } from './steps.mjs'

if (!process.env.DBUS_SESSION_BUS_ADDRESS) {
  console.log('SKIP: needs the private D-Bus session of testing/keyring-session.sh')
  process.exit(77)
}
if (!hasSoundServer()) {
  console.log('SKIP: no sound server to start')
  process.exit(77)
}
const bin = kyvBinary()
const account = await startAccountService({ userId: 'u-voice', email: 'voice@example.com' })
const provider = await startProviderService()
const home = makeHome({ KYV_ACCOUNT_BASE_URL: account.url, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS })
const artifacts = process.env.KYV_E2E_ARTIFACTS || join(home.home, 'artifacts')
mkdirSync(artifacts, { recursive: true })
browserStandIn(home)
const sound = await startSoundServer(home)

const run = stepRunner(artifacts)
const app = startApp(bin, home.env)
const browser = await launchBrowser()
const TRANSCRIBE = '/api/v1/products/managed/v1/audio/transcriptions'
const transcriptions = () => account.requests.filter((r) => r.path === TRANSCRIBE)
// The tone while the recording runs, twice: audio that reaches the source before its recording
// stream runs is lost.
async function speak() {
  for (let i = 0; i < 2; i++) {
    sound.feed(tone())
    await new Promise((resolve) => setTimeout(resolve, 800))
  }
}
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/

try {
  const page = await run.open(browser, await app.url)
  const call = (service, method, ...args) =>
    page.evaluate(([s, m, a]) => window.__kyv[s][m](...a), [service, method, args])

  let project
  let tasks
  await run.step('signed in from the account menu; a project with two tasks and an own model key', async () => {
    await page.locator('.account-signin').click()
    await page.locator('.account-trigger', { hasText: 'voice@example.com' }).waitFor({ timeout: 60000 })
    await call('ProService', 'SaveConfig', { provider: 'custom', protocol: 'openai_chat', plan: '', baseUrl: `${provider.url}/v1`, model: 'm-e2e' }, 'sk-e2e')
    project = await call('Controller', 'CreateProject', 'Launch plan', 'Ship the first release')
    for (const content of ['Write the release notes', 'Record the demo video'])
      await call('Controller', 'AddTodo', JSON.stringify({ content, projectUuid: project.uuid }))
    tasks = sql(home.dbPath, "SELECT id, content FROM todos ORDER BY id")
    check(tasks.length === 2, `two tasks (${JSON.stringify(tasks)})`)
    provider.replyWhen(
      '请用中文回答',
      `**进展**：两项任务都还没有完成。\n\n- #${tasks[0].id} 先写发布说明，视频以它为基础。\n\n**下一步**：今天起草发布说明。`,
    )
    provider.replyWhen(
      'Project: Launch plan.',
      [
        '**Progress**: nothing is finished yet; both steps of the release are open.',
        '',
        `- #${tasks[0].id} the notes come first, the video builds on them.`,
        `- #${tasks[1].id} no deadline is set, so the order is a suggestion.`,
        '',
        '**Next step**: draft the notes today.',
      ].join('\n'),
    )
  })

  await run.step('the project header runs an analysis to its report', async () => {
    await goTo(page, `/?project=${project.uuid}`)
    await page.locator('.view-title', { hasText: 'Launch plan' }).waitFor()
    await page.locator('.project-analysis').click()
    await page.locator('.analysis-question textarea').fill('What should come first?')
    await page.locator('.analysis-start').click()
    await page.locator('.analysis-report .chat-md', { hasText: 'draft the notes today' }).waitFor({ timeout: 60000 })
    const progress = await page.locator('.analysis-progress-text').innerText()
    check(progress.includes('2 of 2 tasks read'), `the progress (${progress})`)
    check((await page.locator('.analysis-stale').count()) === 0, 'a fresh report is not stale')
    const refs = await page.locator('.analysis-report button.chat-task-ref').count()
    check(refs === 2, `the two task references are buttons (${refs})`)
    // The prompt travels as JSON inside JSON: the words are checked, not the escaped line break.
    const prompt = provider.requests.find((r) => r.body.includes('Project: Launch plan.'))?.body || ''
    check(prompt.includes('User request: Reply in English.') && prompt.includes('What should come first?'), 'the question after its language')
  })

  await run.step('a running analysis shows its progress; Stop cancels it', async () => {
    provider.holdNext()
    await page.locator('.analysis-start').click()
    await page.locator('.analysis-running', { hasText: 'Reading the project' }).waitFor({ timeout: 20000 })
    check((await page.locator('.analysis-progress-text').innerText()).includes('0 of 2 tasks read'), 'nothing read yet')
    check(await page.locator('.analysis-start').isDisabled(), 'no second start while one runs')
    await page.mouse.move(0, 0)
    await page.locator('.analysis-dialog').screenshot({ path: join(artifacts, 'analysis-running.png') })
    await page.locator('.analysis-stop').click()
    await page.locator('.analysis-cancelled', { hasText: 'The analysis was stopped.' }).waitFor({ timeout: 30000 })
    check((await page.locator('.analysis-report').count()) === 0, 'no report')
    await page.keyboard.press('Escape')
    // The record the page reads a job with has the members the backend writes, no more, no fewer.
    const [extra, missing] = await page.evaluate(async (uuid) => {
      const raw = await window.__kyv.ProService.StartProjectAnalysis(uuid, 'Reply in English.\nmembers?')
      const fields = Object.keys(new window.__kyv.models.ProjectAnalysis())
      return [Object.keys(raw).filter((k) => !fields.includes(k)), fields.filter((k) => !(k in raw))]
    }, project.uuid)
    check(extra.length === 0 && missing.length === 0, `members: extra ${extra}, missing ${missing}`)
  })

  await run.step('screenshots of the report in both themes and languages', async () => {
    await inEachAppearance(page, `/?project=${project.uuid}`, '.project-analysis', ['Analyse', '分析'], async (name) => {
      // The page was loaded again: the analysis runs anew.
      await page.locator('.project-analysis').click()
      await page.locator('.analysis-start').click()
      await page.locator('.analysis-dialog .analysis-report .chat-md').waitFor({ timeout: 60000 })
      await page.mouse.move(0, 0)
      await page.waitForTimeout(400)
      await page.locator('.analysis-dialog').screenshot({ path: join(artifacts, `analysis-report-${name}.png`) })
      await page.keyboard.press('Escape')
      await page.locator('.analysis-dialog').waitFor({ state: 'hidden' })
    })
  })

  await run.step('after a task of the project is completed, the report reads as stale', async () => {
    const row = page.locator('.active-list .task-row', { hasText: 'Record the demo video' })
    await row.locator('.task-check').click()
    await page.locator('.completed-list .task-row', { hasText: 'Record the demo video' }).waitFor()
    await page.locator('.project-analysis').click()
    await page.locator('.analysis-stale', { hasText: 'The project has changed' }).waitFor({ timeout: 20000 })
    await page.locator('.analysis-report .chat-md', { hasText: 'draft the notes today' }).waitFor()
    await page.locator('.analysis-dialog').screenshot({ path: join(artifacts, 'analysis-report-stale.png') })
    await page.keyboard.press('Escape')
    await page.locator('.analysis-dialog').waitFor({ state: 'hidden' })
  })

  // The input once it reads `text`; a failure names the messages the page showed.
  const lands = (input, text) =>
    until(async () => (await input.inputValue()) === text, `"${text}"`, 30000).catch(async (err) => {
      throw new Error(`${err.message}; messages: ${await page.locator('.el-message').allInnerTexts()}`)
    })
  const box = page.locator('#todo-composer textarea')
  const mic = page.locator('#todo-composer .voice-input')
  await run.step('the composer records the tone; the text lands in the input after a space', async () => {
    await goTo(page, '/')
    await box.fill('Shopping:')
    await mic.click()
    await page.locator('#todo-composer .voice-input.voice-recording').waitFor({ timeout: 20000 })
    check(await page.locator('.composer-submit').isDisabled(), 'no adding while recording')
    await page.locator('#todo-composer').screenshot({ path: join(artifacts, 'voice-composer-recording.png') })
    await speak()
    await mic.click()
    await lands(box, 'Shopping: buy oat milk')
    const sent = transcriptions()
    check(sent.length === 1 && UUID.test(sent[0].headers['idempotency-key']), `one request under a random capture id (${sent.length})`)
    await page.locator('#todo-composer .voice-input.voice-idle').waitFor()
  })

  await run.step('Esc cancels a second recording and leaves the input as it was; the microphone is free again', async () => {
    await mic.click()
    await page.locator('#todo-composer .voice-input.voice-recording').waitFor({ timeout: 20000 })
    await box.focus()
    await page.keyboard.press('Escape')
    await page.locator('#todo-composer .voice-input.voice-idle').waitFor()
    check((await box.inputValue()) === 'Shopping: buy oat milk', 'Esc ended the recording, not the input')
    // A capture left behind would refuse the next start.
    await mic.click()
    await page.locator('#todo-composer .voice-input.voice-recording').waitFor({ timeout: 20000 })
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { value: true, configurable: true })
      document.dispatchEvent(new Event('visibilitychange'))
    })
    await page.locator('#todo-composer .voice-input.voice-idle').waitFor()
    await page.evaluate(() => delete document.hidden)
    await page.waitForTimeout(1000)
    check(transcriptions().length === 1, 'nothing more was transcribed')
    check((await page.locator('.el-message--error').count()) === 0, 'no failure shown')
  })

  await run.step('Lite dictates into its input too', async () => {
    await goTo(page, '/lite')
    const input = page.locator('.lite-input input')
    await input.fill('Call')
    await page.locator('.lite-add .voice-input').click()
    await page.locator('.lite-add .voice-input.voice-recording').waitFor({ timeout: 20000 })
    await page.locator('.lite-add').screenshot({ path: join(artifacts, 'voice-lite-recording.png') })
    await speak()
    await page.locator('.lite-add .voice-input').click()
    await lands(input, 'Call buy oat milk')
    check(transcriptions().length === 2, 'a second transcription')
  })

  await run.step('signed out, no microphone button and no analysis', async () => {
    await goTo(page, '/')
    await page.locator('.account-trigger').click()
    await page.locator('.account-signout').click()
    await page.locator('.account-signin').waitFor({ timeout: 20000 })
    await mic.waitFor({ state: 'detached' })
    await goTo(page, `/?project=${project.uuid}`)
    await page.locator('.view-title', { hasText: 'Launch plan' }).waitFor()
    check((await page.locator('.project-analysis').count()) === 0, 'no analysis signed out')
  })
} catch (err) {
  run.crashed(err, app)
} finally {
  await run.close(app, browser, home)
  sound.stop()
  await provider.close()
  await account.close()
}
process.exit(run.summary())
