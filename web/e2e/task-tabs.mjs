// Two tabs of the page on one task list: the real kyv-todo serves it headless, Chromium holds both
// tabs, and each tab gets the window's real focus and blur as the user switches between them. A
// tab shows what the other changed once it is shown again, and a task the other tab deleted leaves
// the list with a word that it was deleted when it is acted on.
//   KYV_TODO_BIN=<path to kyv-todo> [KYV_E2E_ARTIFACTS=<folder>] node e2e/task-tabs.mjs
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { launchBrowser } from './browser.mjs'
import { check, kyvBinary, makeHome, sql, startApp, stopApp } from './app.mjs'
import { stepRunner, until } from './steps.mjs'

const bin = kyvBinary()
const home = makeHome()
const artifacts = process.env.KYV_E2E_ARTIFACTS || join(home.home, 'artifacts')
mkdirSync(artifacts, { recursive: true })
const run = stepRunner(artifacts)

const row = (tab, text) => tab.locator('.task-row', { has: tab.locator('.task-content', { hasText: text }) })
const stored = (text) => sql(home.dbPath, `SELECT id FROM todos WHERE content = '${text.replace(/'/g, "''")}'`)

// Playwright tells every tab it has the focus; without that, bringing a tab to the front blurs the
// other, as a user's switch does.
async function realFocus(browser, tab) {
  const cdp = await browser.context.newCDPSession(tab)
  await cdp.send('Emulation.setFocusEmulationEnabled', { enabled: false })
}

async function addByTyping(tab, text) {
  const box = tab.locator('#todo-composer textarea')
  await box.fill(text)
  await box.press('Enter')
  await row(tab, text).waitFor()
}

async function deleteInList(tab, text) {
  await row(tab, text).locator('.act-more-button').click()
  await tab.locator('.act-delete:visible').click()
  await tab.locator('.el-message-box .el-button--primary').click()
  await until(async () => (await row(tab, text).count()) === 0 && stored(text).length === 0, `${text} deleted`)
}

const app = startApp(bin, home.env)
let browser
try {
  const startUrl = await app.url
  browser = await launchBrowser()
  const first = await run.open(browser, startUrl)
  // The user's second tab: the list's link opened with ctrl-click.
  const [second] = await Promise.all([
    browser.context.waitForEvent('page'),
    first.locator('.side-item[href="/"]').click({ modifiers: ['Control'] }),
  ])
  await second.waitForSelector('.home')
  await realFocus(browser, first)
  await realFocus(browser, second)

  await run.step('a tab shows what another tab changed once it is shown again', async () => {
    await second.bringToFront()
    await addByTyping(second, 'Typed in the second tab')
    await first.bringToFront()
    await row(first, 'Typed in the second tab').waitFor({ timeout: 10000 })
    run.page = first
    await run.shot('task-tabs-shown-again')
    // And back: the first tab's deletion is gone from the second once it is shown.
    await deleteInList(first, 'Typed in the second tab')
    await second.bringToFront()
    await until(async () => (await row(second, 'Typed in the second tab').count()) === 0, 'the row gone in the second tab')
  })

  await run.step('a task deleted in one tab and completed in another leaves the list, said deleted', async () => {
    for (const [language, message] of [
      ['en', 'This task was deleted.'],
      ['zh', '该任务已被删除。'],
    ]) {
      const text = `Deleted elsewhere (${language})`
      await second.evaluate((lo) => localStorage.setItem('locale', lo), language)
      await second.reload()
      await second.bringToFront()
      await addByTyping(second, text)
      await first.reload()
      await row(first, text).waitFor()
      // The second tab stays in front while the first deletes.
      await deleteInList(first, text)
      await row(second, text).locator('.task-check').click()
      await second.locator('.el-message', { hasText: message }).waitFor({ timeout: 10000 })
      await until(async () => (await row(second, text).count()) === 0, `${language}: the row gone`)
      const others = await second.locator('.el-message').allTextContents()
      check(others.every((m) => m.includes(message)), `${language}: no other message: ${others}`)
      run.page = second
      await run.shot(`task-tabs-deleted-${language}`)
      run.page = first
    }
  })
} catch (err) {
  run.crashed(err, app)
} finally {
  if (browser) await browser.close()
  await stopApp(app.child)
  home.remove()
}
process.exit(run.summary())
