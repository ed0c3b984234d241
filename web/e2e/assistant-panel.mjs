// The assistant panel as a user works with it: the real kyv-todo (sandbox build) headless with its
// real core, the maker's services and the hosted model service from the test server of
// testing/services (scripted per step), the system browser as an xdg-open stand-in, keys and
// sessions in the keyring of the private D-Bus session. Chromium signs in from the panel, chats by
// typing and Enter, clicks links, task buttons, stop, check, retry, the history and the journal;
// screenshots of the panel stay as artifacts.
//   KYV_TODO_BIN=<kyv-todo-sandbox> KYV_SERVICES_BIN=<kyv-test-services> testing/keyring-session.sh node e2e/assistant-panel.mjs
import { mkdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { launchBrowser } from './browser.mjs'
import { browserStandIn, check, kyvBinary, makeHome, sql, startApp } from './app.mjs'
import { startServices } from './services.mjs'
import { chooseOption, stepRunner, until } from './steps.mjs'

if (!process.env.DBUS_SESSION_BUS_ADDRESS) {
  console.log('SKIP: needs the private D-Bus session of testing/keyring-session.sh')
  process.exit(77)
}
const bin = kyvBinary()
const services = await startServices()
const home = makeHome({ KYV_ACCOUNT_BASE_URL: services.account, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS })
const artifacts = process.env.KYV_E2E_ARTIFACTS || join(home.home, 'artifacts')
mkdirSync(artifacts, { recursive: true })
const opened = browserStandIn(home)

const run = stepRunner(artifacts)
const app = startApp(bin, home.env)
const browser = await launchBrowser()

try {
  const page = await run.open(browser, await app.url)
  const input = page.locator('.chat-input textarea')
  const lastReply = page.locator('.chat-assistant').last()
  const say = async (text) => {
    await input.fill(text)
    await input.press('Enter')
  }
  const idle = () => page.locator('.chat-send').waitFor({ timeout: 60000 })
  // Language and theme set in Settings by the menu, not a reload: the conversation stays in the
  // panel, which stays open across views where it hides.
  const showPanelIn = async (language, languageLabel, theme, themeLabel) => {
    await page.locator('.side-item[href="/settings"]').click()
    await page.locator('.settings-language').waitFor()
    await chooseOption(page, '.settings-language', languageLabel)
    await until(async () => (await page.evaluate(() => document.documentElement.lang)) === language, `language ${language}`)
    await chooseOption(page, '.settings-theme', themeLabel)
    await until(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === theme, `theme ${theme}`)
    await page.locator('.side-item[href="/"]').first().click()
    if (!(await page.locator('.chat-panel').count())) await page.locator('.chat-fab').click()
  }

  await run.step('signed out, the panel offers sign-in; signing in there opens the chat', async () => {
    await page.locator('.chat-fab').click()
    await page.locator('.chat-panel .signin-card-button').click()
    await page.locator('.account-trigger', { hasText: 'e2e@example.com' }).waitFor({ timeout: 60000 })
    await input.waitFor()
  })

  await run.step('type a message, press Enter, see the reply', async () => {
    await say('  hello there  ')
    await page.locator('.chat-user .chat-bubble', { hasText: 'hello there' }).waitFor()
    await lastReply.locator('.chat-md', { hasText: 'pong' }).waitFor({ timeout: 60000 })
    await idle()
    check((await page.locator('.chat-delivery').count()) === 0, 'a succeeded message carries no label')
    check((await input.inputValue()) === '', 'the input was emptied')
  })

  let taskId
  await run.step('a hostile reply shows only the https link and one task button; the link goes to the browser', async () => {
    const box = page.locator('#todo-composer textarea')
    await box.fill('Water the plants')
    await box.press('Enter')
    await page.locator('.active-list .task-content', { hasText: 'Water the plants' }).waitFor()
    taskId = sql(home.dbPath, "SELECT id FROM todos WHERE content = 'Water the plants'")[0].id
    await services.script('hosted-next', {
      text: [
        'Raw <img src=x onerror="window.__pwned=1"> and <b onclick="window.__pwned=2">bold</b>',
        '![cat](https://example.invalid/cat.png) [bad](javascript:window.__pwned=3) [docs](https://example.invalid/docs)',
        `Open #${taskId}, water now`,
        `Not \`#${taskId}\`, not a#${taskId}, not #0${taskId}`,
      ].join('\n\n'),
    })
    await say('show me something')
    await lastReply.locator('a').waitFor({ timeout: 60000 })
    const reply = lastReply.locator('.chat-md')
    check((await reply.locator('img, b, script').count()) === 0, 'no image or raw tag')
    check((await reply.textContent()).includes('<img src=x onerror='), 'raw HTML shown as text')
    check((await reply.textContent()).includes('![cat](https://example.invalid/cat.png)'), 'the image shown as text')
    const links = await reply.locator('a').evaluateAll((as) => as.map((a) => [a.getAttribute('href'), a.getAttribute('rel')]))
    check(JSON.stringify(links) === JSON.stringify([['https://example.invalid/docs', 'noopener noreferrer']]), `one https link (${JSON.stringify(links)})`)
    const refs = await reply.locator('button.chat-task-ref').allTextContents()
    check(JSON.stringify(refs) === JSON.stringify([`#${taskId}`]), `one task button, the reference alone (${JSON.stringify(refs)})`)
    check((await reply.textContent()).includes(`Open #${taskId}, water now`), 'the words after it stay text')
    await run.shot('assistant-hostile-reply')
    const before = page.url()
    await reply.locator('a').click()
    await until(() => readFileSync(opened, 'utf8').includes('https://example.invalid/docs'), 'the stand-in got the link')
    check(page.url() === before, 'the page stayed')
    check((await page.evaluate(() => window.__pwned)) === undefined, 'nothing ran')
    await reply.locator('button.chat-task-ref').click()
    await page.waitForURL((u) => new URL(u).searchParams.get('todo') === String(taskId))
  })

  await run.step('create_todo puts the task in the list without a reload; summarize_todos and a reply chart are drawn', async () => {
    await page.evaluate(() => (window.__sameDocument = true))
    await services.script('hosted-next', { calls: [{ id: 'c1', name: 'create_todo', arguments: '{"content":"Buy oat milk"}' }] })
    await services.script('hosted-next', { text: 'Added it.' })
    await say('remember oat milk')
    await page.locator('.active-list .task-content', { hasText: 'Buy oat milk' }).waitFor({ timeout: 60000 })
    const made = page.locator('.chat-tool[data-tool="create_todo"][data-status="done"]')
    await made.waitFor()
    check((await made.textContent()).trim() === 'Added a task', `the tool row says what it did: ${await made.textContent()}`)
    await idle()
    check(await page.evaluate(() => window.__sameDocument === true), 'no reload')

    const chart = JSON.stringify({ type: 'line', title: 'Week', data: [{ label: 'Mon', value: 2 }, { label: 'Tue', value: 5 }] })
    await services.script('hosted-next', { calls: [{ id: 'c2', name: 'summarize_todos', arguments: '{"metric":"status"}' }] })
    await services.script('hosted-next', { text: `Counts:\n\n\`\`\`todo-chart\n${chart}\n\`\`\`\n\n\`\`\`todo-chart\n{"type":"bar",\n\`\`\`` })
    await say('how many tasks?')
    await page.locator('.chat-tool[data-tool="summarize_todos"] .chat-chart canvas').waitFor({ timeout: 60000 })
    check((await page.locator('.chat-tool[data-tool="summarize_todos"] .chat-tool-label').textContent()) === 'Counted your tasks', 'the count row says so')
    await lastReply.locator('.chat-chart[data-chart-type="line"] canvas').waitFor()
    await lastReply.locator('.chat-chart-error').waitFor()
    await idle()
    await run.shot('assistant-charts')
  })

  await run.step('the breakdown tool offers steps; "adopt all" makes them subtasks of the task', async () => {
    const [milk] = sql(home.dbPath, "SELECT id FROM todos WHERE content = 'Buy oat milk'")
    // The chat's call, the breakdown's own model call, then the chat's answer.
    await services.script('hosted-next', { calls: [{ id: 'c3', name: 'breakdown_todo', arguments: JSON.stringify({ id: milk.id }) }] })
    await services.script('hosted-next', { text: JSON.stringify(['Check the fridge', 'Pick a brand']) })
    await services.script('hosted-next', { text: 'Two steps.' })
    await say('break the oat milk down')
    const rows = page.locator('.chat-suggestions').last()
    await rows.locator('.chat-suggestion', { hasText: 'Pick a brand' }).waitFor({ timeout: 60000 })
    await idle()
    check(sql(home.dbPath, `SELECT count(*) AS n FROM todos WHERE parent_id = ${milk.id}`)[0].n === 0, 'nothing written before adoption')
    await rows.locator(':scope > button').click()
    await until(() => sql(home.dbPath, `SELECT count(*) AS n FROM todos WHERE parent_id = ${milk.id}`)[0].n === 2, 'two subtasks', 30000)
    await until(() => rows.locator(':scope > button').isDisabled(), 'adopt all is done')
    const subs = sql(home.dbPath, `SELECT content FROM todos WHERE parent_id = ${milk.id} ORDER BY id`).map((r) => r.content)
    check(JSON.stringify(subs) === '["Check the fridge","Pick a brand"]', `the subtasks (${JSON.stringify(subs)})`)
    await run.shot('assistant-breakdown')
  })

  await run.step('stop in a slow reply, query its journal row, then check it', async () => {
    await services.script('hosted-delay', 8000)
    const completions = async () => (await services.requests()).filter((r) => r.path === '/api/v1/products/managed/v1/chat/completions').length
    const before = await completions()
    await say('take your time')
    // Stopped once the model request is on its way; until then it is answering, not queued.
    await until(async () => (await completions()) > before, 'the model request', 30000)
    const last = page.locator('.chat-user').last()
    await last.locator('.chat-delivery[data-state="running"]', { hasText: 'Answering…' }).waitFor()
    await page.locator('.chat-stop').click()
    await last.locator('.chat-delivery[data-state="pending_unknown"]', { hasText: 'Outcome unconfirmed' }).waitFor()
    await page.locator('.chat-journal-toggle').click()
    await page.locator('.chat-journal-row').first().waitFor()
    const query = page.locator('.chat-journal-query')
    await query.last().waitFor()
    const rows = await query.count()
    // A state the hosted service reports that the page does not know is shown as it came, and the
    // row can be queried again.
    const open = page.locator('.chat-journal-row', { has: query }).last()
    const reference = await open.locator('.chat-journal-ref').textContent()
    const row = page.locator('.chat-journal-row', { has: page.locator('.chat-journal-ref', { hasText: reference }) })
    await services.script('hosted-status', { product_key: 'todo', state: 'pending', usage: null, actual_micro: null, execution_state: 'unknown' })
    await row.locator('.chat-journal-query').click()
    await row.locator('.chat-journal-state', { hasText: 'Service says: pending' }).waitFor({ timeout: 30000 })
    check((await row.locator('.chat-journal-query').count()) === 1, 'a pending row can be queried again')
    check((await page.locator('.chat-journal .chat-error').count()) === 0, 'the query answered')
    await run.shot('assistant-journal-pending')
    await services.script('hosted-status', 'null')
    await row.locator('.chat-journal-query').click()
    await until(async () => (await query.count()) < rows || (await page.locator('.chat-journal .chat-error').count()) > 0, 'the row answered', 30000)
    check((await page.locator('.chat-journal .chat-error').count()) === 0, 'the query answered')
    await run.shot('assistant-journal')
    await page.locator('.chat-journal-toggle').click()
    // The service says the call ran: the check keeps it unconfirmed, so it is not sent twice.
    await last.locator('.chat-check').click()
    await last.locator('.chat-delivery[data-state="pending_unknown"] .chat-check').waitFor()
    await services.script('hosted-delay', 0)
  })

  await run.step('a message the service refused is retried: "answering", then the reply', async () => {
    // The completion fails and the service proves it neither ran nor was charged.
    await services.script('hosted-status', { product_key: 'todo', state: 'settled', usage: null, actual_micro: 0, execution_state: 'not_executed' })
    await services.script('hosted-fail', '400 {"error":{"message":"bad request"}}')
    await say('try this once')
    const last = page.locator('.chat-user').last()
    await last.locator('.chat-delivery[data-state="rejected"] .chat-retry').waitFor({ timeout: 60000 })
    await services.script('hosted-status', 'null')
    await services.script('hosted-delay', 1500)
    await services.script('hosted-next', { text: 'Second time lucky.' })
    await last.locator('.chat-retry').click()
    await last.locator('.chat-delivery[data-state="running"]', { hasText: 'Answering…' }).waitFor()
    await lastReply.locator('.chat-md', { hasText: 'Second time lucky.' }).waitFor({ timeout: 60000 })
    check((await last.locator('.chat-delivery').count()) === 0, 'the retried message succeeded')
    await services.script('hosted-delay', 0)
  })

  await run.step('history: a conversation busy in another window cannot be deleted; an idle one can', async () => {
    const conv = await page.evaluate(() => window.__kyv.ProService.GetConversations().then((c) => c[0].id))
    await services.script('hosted-delay', 6000)
    await page.evaluate((id) => window.__kyv.ProService.SendChatRequest(id, 'from another window', 'other-window-1'), conv)
    await page.locator('.chat-history-toggle').click()
    await page.locator('.chat-history-manage').click()
    await page.locator('.chat-history-item .chat-history-pick').first().click()
    await page.locator('.chat-history-delete').click()
    await page.locator('.el-message-box__btns .el-button--primary').click()
    await page.locator('.chat-history .chat-error', { hasText: 'still answering' }).waitFor()
    await run.shot('assistant-history-busy')
    await services.script('hosted-delay', 0)
    await until(() => sql(home.dbPath, "SELECT state FROM pro_chat_submissions WHERE request_id = 'other-window-1'")[0]?.state === 'succeeded', 'the other window finished', 30000)
    await page.locator('.chat-history-delete').click()
    await page.locator('.el-message-box__btns .el-button--primary').click()
    await page.locator('.chat-history .chat-note', { hasText: 'No conversations yet.' }).waitFor()
    await page.locator('.chat-history-toggle').click()
  })

  await run.step('a message refused before any model request says why in the panel, in both themes and languages, and offers no retry', async () => {
    const completions = async () => (await services.requests()).filter((r) => r.path === '/api/v1/products/managed/v1/chat/completions').length
    const before = await completions()
    // More words than the assistant may send at once.
    await say('word '.repeat(26000))
    const refused = page.locator('.chat-user').last().locator('.chat-delivery[data-state="not_sent"]')
    await refused.locator('.chat-delivery-error').waitFor({ timeout: 60000 })
    check((await completions()) === before, 'no model request')
    // Sent again it would be refused again.
    check((await refused.locator('.chat-retry').count()) === 0, 'no retry offered')
    for (const [language, languageLabel, theme, themeLabel, text] of [
      ['zh', '中文', 'dark', '深色', '消息、对话和任务内容加起来太多，无法一次发送。'],
      ['en', 'English', 'dark', 'Dark', 'Your message, the conversation and your tasks are too much to send at once.'],
      ['zh', '中文', 'light', '浅色', '消息、对话和任务内容加起来太多，无法一次发送。'],
      ['en', 'English', 'light', 'Light', 'Your message, the conversation and your tasks are too much to send at once.'],
    ]) {
      await showPanelIn(language, languageLabel, theme, themeLabel)
      await refused.locator('.chat-delivery-error', { hasText: text }).waitFor()
      const shown = await refused.locator('.chat-delivery-error').textContent()
      check(!/product pack|ContextTooLarge|corehost/.test(shown), `no raw text (${shown})`)
      check((await refused.locator('.chat-retry').count()) === 0, `no retry offered (${language})`)
      await refused.scrollIntoViewIfNeeded()
      await page.waitForTimeout(400)
      await run.shot(`assistant-refused-${theme}-${language}`)
    }
    await page.locator('.chat-new').click()
  })

  await run.step('screenshots of the panel in both themes and languages; its words in each', async () => {
    await services.script('hosted-next', { calls: [{ id: 'c9', name: 'create_todo', arguments: '{"content":"Water the herbs"}' }] })
    await services.script('hosted-next', {
      text: `| Task | Due |\n|---|---|\n| #${taskId} water | today |\n\nSee [the guide](https://example.invalid/guide).`,
    })
    for (const [language, languageLabel, theme, themeLabel, placeholder, added] of [
      ['en', 'English', 'dark', 'Dark', 'Ask about your tasks', 'Added a task'],
      ['zh', '中文', 'dark', '深色', '问问你的任务', '已添加任务'],
      ['zh', '中文', 'light', '浅色', '问问你的任务', '已添加任务'],
      ['en', 'English', 'light', 'Light', 'Ask about your tasks', 'Added a task'],
    ]) {
      await showPanelIn(language, languageLabel, theme, themeLabel)
      await page.locator('.chat-input textarea').waitFor()
      check((await page.locator('.chat-input textarea').getAttribute('placeholder')).includes(placeholder), 'the panel speaks the language')
      if (!(await page.locator('.chat-assistant').count())) {
        await say('a table please')
        await lastReply.locator('table').waitFor({ timeout: 60000 })
        await idle()
      }
      if (language === 'zh' && theme === 'dark') {
        // A turn the backend took says it is being answered, in Chinese too.
        await services.script('hosted-delay', 3000)
        await services.script('hosted-next', { text: '好的。' })
        await say('稍等一下')
        await page.locator('.chat-user').last().locator('.chat-delivery[data-state="running"]', { hasText: '正在回答…' }).waitFor()
        await lastReply.locator('.chat-md', { hasText: '好的。' }).waitFor({ timeout: 60000 })
        await idle()
        await services.script('hosted-delay', 0)
      }
      await until(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === theme, `theme ${theme} again`)
      await page.waitForTimeout(400)
      check((await page.locator('.chat-tool[data-tool="create_todo"]').last().textContent()).trim() === added, `the tool row in ${language}`)
      // An empty input: Send is disabled, and on the dark ground it looks it, a neutral grey rather
      // than a dimmed blue.
      const send = await page.locator('.chat-send').evaluate((b) => ({ disabled: b.disabled, bg: getComputedStyle(b).backgroundColor }))
      const [r, g, b] = send.bg.match(/\d+/g).map(Number)
      check(send.disabled && (theme !== 'dark' || Math.max(r, g, b) - Math.min(r, g, b) < 24), `a disabled Send looks disabled (${send.bg})`)
      // The placeholder wraps between words, never inside one ("换行" is one).
      const whole = await page.locator('.chat-input textarea').evaluate((ta) => {
        const cs = getComputedStyle(ta)
        const probe = document.createElement('div')
        for (const p of ['boxSizing', 'width', 'fontFamily', 'fontSize', 'fontWeight', 'letterSpacing', 'wordSpacing', 'lineHeight', 'paddingLeft', 'paddingRight', 'borderLeftWidth', 'borderRightWidth', 'borderLeftStyle', 'borderRightStyle', 'wordBreak', 'overflowWrap', 'lineBreak', 'textIndent'])
          probe.style[p] = cs[p]
        Object.assign(probe.style, { position: 'absolute', left: '0', top: '0', visibility: 'hidden', whiteSpace: 'pre-wrap' })
        probe.textContent = ta.placeholder
        document.body.append(probe)
        const range = document.createRange()
        const top = (k) => (range.setStart(probe.firstChild, k), range.setEnd(probe.firstChild, k + 1), range.getBoundingClientRect().top)
        const words = ['换', '行', '发', '送'].map((w) => ta.placeholder.indexOf(w))
        const lines = words.map((k) => (k < 0 ? null : top(k)))
        probe.remove()
        return { lines, height: ta.getBoundingClientRect().height }
      })
      const [change, line, sendFirst, sendLast] = whole.lines
      check(change === line && sendFirst === sendLast, `no word of the placeholder is broken (${JSON.stringify(whole)})`)
      await run.shot(`assistant-panel-${theme}-${language}`)
    }
  })
} catch (err) {
  run.crashed(err, app)
} finally {
  await run.close(app, browser, home)
  await services.close()
}
process.exit(run.summary())
