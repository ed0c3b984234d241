// The views beside the task list as a user works with them: the real kyv-todo serves the page
// headless, Chromium clicks, types and drags, and the checks read the page and the real database.
//   KYV_TODO_BIN=<path to kyv-todo> [KYV_E2E_ARTIFACTS=<folder>] node e2e/views.mjs
import { mkdirSync, readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { launchBrowser } from './browser.mjs'
import { check, kyvBinary, makeHome, sql, startApp, stopApp } from './app.mjs'
import { chooseOption, createSteps, dragUntil, until } from './steps.mjs'

const bin = kyvBinary()
const home = makeHome()
const artifacts = process.env.KYV_E2E_ARTIFACTS || join(home.home, 'artifacts')
mkdirSync(artifacts, { recursive: true })

let page
const { step, counts } = createSteps(() => page, artifacts)

const db = (q) => sql(home.dbPath, q)
const quote = (s) => `'${String(s).replace(/'/g, "''")}'`
const taskRow = (content) => db(`SELECT * FROM todos WHERE content = ${quote(content)}`)[0]
const byId = (id) => db(`SELECT * FROM todos WHERE id = ${Number(id)}`)[0]
const pathOf = () => new URL(page.url()).pathname
// Calls through the page's own call layer: only to lay out data that a test then works on.
const seed = (fn, arg) => page.evaluate(fn, arg)
const windowState = () => page.evaluate(() => window.__kyv.Window.State())

async function open(path) {
  await page.goto(new URL(path, page.url()).href)
}

const localDay = (d) =>
  `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`

const app = startApp(bin, home.env)
const browser = await launchBrowser()
try {
  page = await browser.context.newPage()
  await page.goto(await app.url)
  await page.waitForSelector('.home .list-empty')

  await step('Lite: switch, add, edit, complete with Undo, and back to the full view', async () => {
    await page.goto(new URL('/calendar?view=inbox', page.url()).href)
    await page.waitForSelector('.calendar')
    const before = await windowState()
    await page.locator('.nav-lite').click()
    await page.waitForURL((u) => new URL(u).pathname === '/lite')
    await page.locator('.lite').waitFor()
    check((await page.locator('.navbar').count()) === 0, 'Lite shows no navigation bar')
    await until(async () => {
      const s = await windowState()
      return s.width === 500 && s.height === 430
    }, 'the window set to 500x430')

    const input = page.locator('.lite-input input')
    await input.fill('  Water the plants  ')
    await input.press('Enter')
    await page.locator('.lite-note', { hasText: 'Added to the inbox.' }).waitFor()
    const item = page.locator('.lite-task', { hasText: 'Water the plants' })
    await item.waitFor()
    check((await input.inputValue()) === '', 'input cleared')
    const row = await until(() => taskRow('Water the plants'), 'the task stored trimmed')
    check(row.project_uuid === null || row.project_uuid === '', 'an inbox task')

    await item.locator('.lite-text').click()
    const edit = page.locator('.lite-edit')
    await edit.fill('Water the plants and the herbs')
    await edit.press('Enter')
    await until(() => byId(row.id).content === 'Water the plants and the herbs', 'edit stored')

    await page.locator('.lite-task', { hasText: 'and the herbs' }).locator('.lite-check').click()
    await page.locator('.lite-note', { hasText: 'Task completed.' }).waitFor()
    await until(() => byId(row.id).done_at, 'done_at stored')
    await until(async () => (await page.locator('.lite-task').count()) === 0, 'completed task left the inbox')
    await page.locator('.lite-undo').click()
    await until(() => byId(row.id).done_at === null, 'Undo reopened it')
    await page.locator('.lite-task', { hasText: 'and the herbs' }).waitFor()

    check((await page.evaluate(() => localStorage.getItem('todo:lite'))) === '1', 'Lite is remembered')
    await page.locator('.lite-full').click()
    await page.waitForURL((u) => new URL(u).pathname === '/calendar')
    check(new URL(page.url()).search === '?view=inbox', `back to the full route (${page.url()})`)
    check((await page.evaluate(() => localStorage.getItem('todo:lite'))) === null, 'todo:lite removed')
    await until(async () => {
      const s = await windowState()
      return s.width === before.width && s.height === before.height
    }, 'the window size restored')
  })

  await step('Calendar: drag a task onto a day, drop where it is planned, add on an empty day', async () => {
    const now = new Date()
    const today = localDay(now)
    const first = new Date(now.getFullYear(), now.getMonth(), 1)
    const third = localDay(new Date(now.getFullYear(), now.getMonth(), 3))
    const fifth = localDay(new Date(now.getFullYear(), now.getMonth(), 5))
    const tenth = localDay(new Date(now.getFullYear(), now.getMonth(), 10))
    await seed(
      async ([a, b]) => {
        const k = window.__kyv.Controller
        await k.AddTodo(JSON.stringify({ content: 'Plan the garden' }))
        await k.AddTodo(JSON.stringify({ content: 'Book the venue', plannedDate: a, dueDate: b, priority: 2 }))
      },
      [third, fifth],
    )
    // Wide enough for the side list beside the grid: a drag then needs no scrolling.
    await page.setViewportSize({ width: 1280, height: 900 })
    await open('/calendar')
    await page.locator('.cal-grid').waitFor()
    check((await page.locator('.cal-cell').count()) === 42, '42 cells')
    const firstCell = page.locator(`.cal-cell[data-day="${localDay(first)}"]`)
    check((await page.locator('.cal-cell').nth((first.getDay() + 6) % 7).getAttribute('data-day')) === localDay(first), 'the month starts on its weekday column, Monday first')
    check((await firstCell.count()) === 1, 'first of the month shown')

    const venueOn = (day) => page.locator(`.cal-cell[data-day="${day}"] .cal-entry`, { hasText: 'Book the venue' })
    await venueOn(third).waitFor()
    check((await venueOn(third).locator('.cal-marker').count()) === 0, 'no marker on its planned day')
    check((await venueOn(fifth).locator('.cal-marker').count()) === 1, 'marker on the deadline day')
    check(await venueOn(fifth).evaluate((el) => el.classList.contains('deadline')), 'deadline flag on the 5th')

    await page.locator('.cal-tab-unscheduled').click()
    const item = page.locator('.cal-item', { hasText: 'Plan the garden' })
    await item.waitFor()
    const target = page.locator(`.cal-cell[data-day="${tenth}"]`)
    const planned = await dragUntil(item, target, () => (taskRow('Plan the garden')?.planned_date === tenth ? taskRow('Plan the garden') : null), 'planned_date set by the drop')
    await page.locator(`.cal-cell[data-day="${tenth}"] .cal-entry`, { hasText: 'Plan the garden' }).waitFor()

    // Dropped on the day it is planned for: nothing is sent. The drop back onto the unscheduled
    // list after it is the only write that follows.
    const patches = []
    const onRequest = (r) => r.url().endsWith('/_kyv/call') && (r.postData() || '').includes('PatchTodoIfCurrent') && patches.push(r)
    page.on('request', onRequest)
    const entry = page.locator(`.cal-cell[data-day="${tenth}"] .cal-entry`, { hasText: 'Plan the garden' })
    await entry.dragTo(target, { targetPosition: { x: 5, y: 5 } })
    await page.locator('.cal-tab-unscheduled').click()
    await dragUntil(entry, page.locator('.cal-list'), () => taskRow('Plan the garden')?.planned_date === '', 'planned date cleared by the unscheduled list')
    page.off('request', onRequest)
    check(patches.length === 1, `one write for the two drops (${patches.length})`)
    check(planned.planned_date === tenth, 'planned for the day dropped on')

    // A click on an empty part of a day opens a new task for that day.
    await page.locator(`.cal-cell[data-day="${today}"]`).click({ position: { x: 40, y: 70 } })
    const drawer = page.locator('.task-drawer.open')
    await drawer.waitFor()
    check((await drawer.locator('.el-drawer__title').textContent()).includes('New task'), 'a new task')
    await drawer.locator('.drawer-content textarea').fill('Call the florist')
    await drawer.locator('.drawer-save').click()
    await until(() => taskRow('Call the florist')?.planned_date === today, 'new task planned for that day')
    await page.locator(`.cal-cell[data-day="${today}"] .cal-entry`, { hasText: 'Call the florist' }).waitFor()
    await page.setViewportSize({ width: 1024, height: 768 })
  })

  await step('Daily focus: the recommendations, two of them picked, reordered and kept after a reload', async () => {
    const now = new Date()
    const today = localDay(now)
    await seed(
      async (day) => {
        const k = window.__kyv.Controller
        await k.AddTodo(JSON.stringify({ content: 'Draft the agenda', dueDate: day }))
        await k.AddTodo(JSON.stringify({ content: 'Send the invitations', priority: 1 }))
      },
      today,
    )
    // The calendar's "Book the venue" (planned the 3rd, due the 5th, urgent) is recommended for
    // the first reason that holds today: its deadline is today, it is overdue, or it is urgent.
    const dom = now.getDate()
    const venueReason = dom === 5 ? 'todayDeadline' : dom > 5 ? 'overdue' : 'urgent'
    const reasons = {
      'Draft the agenda': 'todayDeadline',
      'Book the venue': venueReason,
      'Send the invitations': 'high',
      'Call the florist': 'planned',
    }
    const order = ['todayDeadline', 'overdue', 'urgent', 'high', 'planned']
    const uuidOf = (content) => taskRow(content).uuid
    const expected = Object.keys(reasons).sort(
      (a, b) => order.indexOf(reasons[a]) - order.indexOf(reasons[b]) || (uuidOf(a) < uuidOf(b) ? -1 : 1),
    )

    await page.locator('.sidebar a[href="/focus"]').click()
    await page.waitForURL((u) => new URL(u).pathname === '/focus')
    await page.locator('.focus-empty').waitFor()
    await page.locator('.focus-add').click()
    const picker = page.locator('.focus-picker')
    await picker.locator('.picker-item').first().waitFor()
    const offered = await picker.locator('.picker-item').evaluateAll((items) =>
      items.map((li) => [
        li.querySelector('.picker-content').textContent.trim(),
        [...li.querySelector('.picker-reason').classList].find((c) => c.startsWith('reason-')).slice(7),
      ]),
    )
    check(
      JSON.stringify(offered) === JSON.stringify(expected.map((c) => [c, reasons[c]])),
      `recommended: ${JSON.stringify(offered)}, expected ${JSON.stringify(expected)}`,
    )
    await page.screenshot({ path: join(artifacts, 'view-focus-picker.png') })

    const rows = page.locator('.focus-list .focus-row .focus-content')
    for (const content of ['Draft the agenda', 'Send the invitations']) {
      await picker.locator('.picker-item', { hasText: content }).locator('.picker-add').click()
      await page.locator('.focus-row', { hasText: content }).waitFor()
      await picker.locator('.picker-item', { hasText: content }).waitFor({ state: 'detached' })
    }
    await page.keyboard.press('Escape')
    await picker.waitFor({ state: 'hidden' })
    check(JSON.stringify(await rows.allTextContents()) === '["Draft the agenda","Send the invitations"]', 'in the order picked')
    check((await page.locator('.focus-count').textContent()) === '0 of 2 done', 'the count')

    await page.locator('.focus-row', { hasText: 'Draft the agenda' }).locator('.focus-down').click()
    await until(
      async () => JSON.stringify(await rows.allTextContents()) === '["Send the invitations","Draft the agenda"]',
      'moved down',
    )
    const stored = () =>
      db(`SELECT content, focus_date, focus_order FROM todos WHERE focus_date <> '' ORDER BY focus_order`)
    await until(() => stored()[0]?.focus_order === 1, 'the new order stored')
    check(
      JSON.stringify(stored()) ===
        JSON.stringify([
          { content: 'Send the invitations', focus_date: today, focus_order: 1 },
          { content: 'Draft the agenda', focus_date: today, focus_order: 2 },
        ]),
      `stored focus: ${JSON.stringify(stored())}`,
    )

    await page.reload()
    await page.locator('.focus-row').first().waitFor()
    check(
      JSON.stringify(await rows.allTextContents()) === '["Send the invitations","Draft the agenda"]',
      `order after reload: ${JSON.stringify(await rows.allTextContents())}`,
    )
    check((await page.locator('.focus-row', { hasText: 'Book the venue' }).count()) === 0, 'only what was picked')
    // Started on this view, the project rail still counts the open tasks.
    const openTasks = db(
      `SELECT COUNT(*) AS n FROM todos WHERE deleted_at IS NULL AND done_at IS NULL AND archived_at IS NULL AND NOT completion_time_unknown`,
    )[0].n
    await until(async () => (await page.locator('.rail-all .rail-count').textContent()) === String(openTasks), `the rail counts ${openTasks} tasks`)
    await page.screenshot({ path: join(artifacts, 'view-focus-list.png') })
  })

  await step('Calendar at 1024x700: the side list is in view without scrolling, a drag from it plans a task, titles show more', async () => {
    const today = localDay(new Date())
    await seed(async (day) => {
      const k = window.__kyv.Controller
      await k.AddTodo(JSON.stringify({ content: 'Renew the car insurance', plannedDate: day }))
      await k.AddTodo(JSON.stringify({ content: 'Sort the winter clothes' }))
    }, today)
    for (const locale of ['en', 'zh']) {
      await page.evaluate((lo) => localStorage.setItem('locale', lo), locale)
      await page.setViewportSize({ width: 1024, height: 700 })
      await open('/calendar')
      await page.locator('.cal-grid').waitFor()
      await page.locator('.cal-tab-unscheduled').click()
      const item = page.locator('.cal-item', { hasText: 'Sort the winter clothes' })
      await item.waitFor()
      const box = await item.boundingBox()
      check(box.y >= 0 && box.y + box.height <= 700 && box.x + box.width <= 1024, `the side list's task in the first screen: ${JSON.stringify(box)}`)
      const cell = await page.locator('.cal-cell').first().boundingBox()
      check(cell.y + cell.height <= 700, `the grid's first week in the first screen too: ${JSON.stringify(cell)}`)
      await page.screenshot({ path: join(artifacts, `calendar-1024x700-${locale}.png`) })
      console.log(`screenshot: ${join(artifacts, `calendar-1024x700-${locale}.png`)}`)
    }
    await page.evaluate(() => localStorage.removeItem('locale'))
    await page.reload()
    await page.locator('.cal-tab-unscheduled').click()
    const first = page.locator('.cal-cell').first()
    const day = await first.getAttribute('data-day')
    await dragUntil(page.locator('.cal-item', { hasText: 'Sort the winter clothes' }), first, () => taskRow('Sort the winter clothes')?.planned_date === day, 'planned by the drop')

    // Wider, the titles in the grid show whole (up to two lines).
    await page.setViewportSize({ width: 1280, height: 800 })
    const entry = page.locator(`.cal-cell[data-day="${today}"] .cal-entry-text`, { hasText: 'Renew the car insurance' })
    await entry.waitFor()
    const cut = await entry.evaluate((el) => el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1)
    check(!cut, 'the title is not cut at 1280x800')
    await page.setViewportSize({ width: 1024, height: 768 })
  })

  await step('Archive: restore one task, then clear the archive after confirming its count', async () => {
    await seed(async () => {
      const k = window.__kyv.Controller
      const make = async (content, extra = {}) => k.AddTodo(JSON.stringify({ content, ...extra }))
      const receipt = await make('Old receipt')
      const report = await make('Quarterly report')
      const page1 = await make('Report page one', { parentId: report.id })
      const ids = [receipt, page1, report].map((x) => String(x.id))
      for (const id of ids) await k.SetTodoStatus(id, 'completed')
      const all = await k.GetTodos()
      const items = all.filter((t) => ids.includes(String(t.id)) && t.id !== page1.id).map((t) => ({ id: t.id, updatedAt: t.updatedAt }))
      await k.ArchiveTodos(JSON.stringify({ items }))
    })
    await page.locator('.sidebar a[href="/archive"]').click()
    await page.waitForURL((u) => new URL(u).pathname === '/archive')
    const rowOf = (text) => page.locator('.archive-row', { has: page.locator('.archive-content', { hasText: text }) })
    await rowOf('Old receipt').waitFor()
    check((await page.locator('.archive-row').count()) === 3, 'three archived rows')
    check((await page.locator('.archive-month').count()) === 1, 'one month group')
    check((await rowOf('Report page one').locator('.archive-parent').textContent()).includes('Quarterly report'), 'parent name shown')

    await rowOf('Old receipt').locator('.archive-restore').click()
    await page.locator('.el-message', { hasText: 'Restored 1 task.' }).waitFor()
    await until(() => taskRow('Old receipt').archived_at === null, 'restored in the database')
    await until(async () => (await rowOf('Old receipt').count()) === 0, 'restored row left the archive')

    // A search narrows what "delete" means.
    await page.locator('.nav-search input').fill('report page')
    await page.locator('.archive-delete-all', { hasText: 'Delete the filtered results' }).waitFor()
    await page.locator('.nav-search input').fill('')
    await page.locator('.archive-delete-all', { hasText: 'Clear the archive' }).click()
    const confirm = page.locator('.archive-delete-confirm')
    await confirm.waitFor()
    check((await confirm.textContent()).includes('2 archived tasks'), `confirmation count: ${await confirm.textContent()}`)
    await confirm.locator('.el-button--primary').click()
    await page.locator('.el-message', { hasText: 'Deleted 2 tasks.' }).waitFor()
    const gone = db(`SELECT content, deleted_at FROM todos WHERE deleted_at IS NOT NULL`)
    check(gone.length === 2 && gone.every((r) => r.content === ''), `two tombstones: ${JSON.stringify(gone)}`)
    await page.locator('.archive-empty').waitFor()
    check(taskRow('Old receipt').deleted_at === null, 'the restored task stays')

    // Opened on the archive itself (a reload there), the rail counts the open tasks all the same.
    await page.locator('.sidebar a[href="/"]').click()
    await page.locator('.home-progress:not(.pending)').waitFor()
    const open = (await page.locator('.rail-all .rail-count').textContent()).trim()
    check(/^\d+$/.test(open), `the count on the task list: ${open}`)
    await page.locator('.sidebar a[href="/archive"]').click()
    await page.waitForURL((u) => new URL(u).pathname === '/archive')
    await page.reload()
    await page.locator('.archive-empty').waitFor()
    const counted = async () => (await page.locator('.rail-all .rail-count').textContent()).trim()
    await until(async () => (await counted()) === open, `the count on the archive (${await counted()}, not ${open})`)
    await page.locator('.nav-search input').fill('receipt')
    check((await counted()) === open, 'searching keeps it')
    await page.locator('.nav-search input').fill('')
  })

  await step('Settings: language, theme and the screenshot switch', async () => {
    await open('/settings')
    await chooseOption(page, '.settings-language', '中文')
    await page.locator('.sidebar', { hasText: '设置' }).waitFor()
    check((await page.evaluate(() => localStorage.getItem('locale'))) === 'zh', 'language stored')
    await chooseOption(page, '.settings-theme', '深色')
    await until(() => page.evaluate(() => document.documentElement.dataset.theme === 'dark'), 'dark theme')
    check((await page.evaluate(() => localStorage.getItem('theme'))) === 'dark', 'theme stored')
    check((await page.evaluate(() => localStorage.getItem('screenshotExcludeApp'))) === null, 'capture hides the window unless turned off')
    await page.locator('.settings-exclude-app').click()
    check((await page.evaluate(() => localStorage.getItem('screenshotExcludeApp'))) === '0', 'turned off')
    await page.reload()
    await page.locator('.settings-exclude-app').waitFor()
    check(!(await page.locator('.settings-exclude-app').evaluate((el) => el.classList.contains('is-checked'))), 'off after reload')
    check((await page.evaluate(() => document.documentElement.lang)) === 'zh', 'language kept after reload')
    await chooseOption(page, '.settings-language', 'English')
    await chooseOption(page, '.settings-theme', 'Light')
    await page.locator('.sidebar', { hasText: 'Settings' }).waitFor()
  })

  await step('Settings: shortcuts recorded from key presses and stored for each type', async () => {
    await open('/settings')
    const keys = page.locator('.shortcut-keys')
    await keys.waitFor()
    check((await keys.inputValue()) === '', 'nothing stored yet')
    await keys.focus()
    // Modifiers alone and Tab record nothing; Tab moves on as usual.
    for (const k of ['Control', 'Shift', 'Alt']) await keys.press(k)
    check((await keys.inputValue()) === '', 'a modifier alone is ignored')
    await keys.press('Control+Shift+KeyK')
    check((await keys.inputValue()) === 'Ctrl + Shift + K', `recorded: ${await keys.inputValue()}`)
    await page.locator('.shortcut-save').click()
    await page.locator('.el-message', { hasText: 'Shortcut stored. Global shortcuts are not active on this desktop.' }).waitFor()

    await chooseOption(page, '.shortcut-type', 'Capture a region')
    check((await keys.inputValue()) === '', 'the region type has none yet')
    await keys.focus()
    await keys.press('Alt+Digit5')
    await keys.press('Tab')
    check(!(await keys.evaluate((el) => el === document.activeElement)), 'Tab leaves the field')
    check((await keys.inputValue()) === 'Alt + 5', `recorded: ${await keys.inputValue()}`)
    await page.locator('.shortcut-save').click()
    await until(() => db(`SELECT 1 FROM shortcut_commands WHERE name = 'region'`).length, 'the region shortcut stored')

    const rows = db(`SELECT name, command FROM shortcut_commands WHERE deleted_at IS NULL ORDER BY id`)
    check(
      JSON.stringify(rows) ===
        JSON.stringify([
          { name: 'fullscreen', command: 'Ctrl + Shift + K' },
          { name: 'region', command: 'Alt + 5' },
        ]),
      `stored: ${JSON.stringify(rows)}`,
    )
    // Global shortcuts are not registered with the desktop; the backend says so in its daily log.
    const logDir = join(home.env.XDG_CONFIG_HOME, 'kyv-taskdeck', 'log', 'server_log')
    const logged = readdirSync(logDir)
      .map((f) => readFileSync(join(logDir, f), 'utf8'))
      .join('')
      .split('\n')
      .filter((l) => l.endsWith('Shortcut updated, but global shortcuts are not supported on Windows'))
    check(logged.length === 2, `one log line per save: ${logged.length}`)

    await page.reload()
    await keys.waitFor()
    check((await keys.inputValue()) === 'Ctrl + Shift + K', 'the stored combination shown after a reload')
    await chooseOption(page, '.shortcut-type', 'Capture a region')
    check((await keys.inputValue()) === 'Alt + 5', 'and the one of the other type')
    await page.screenshot({ path: join(artifacts, 'view-settings-shortcuts.png') })

    // The section says that a recorded shortcut is only stored, in either language.
    for (const [locale, note, saved] of [
      ['en', 'Global shortcuts are stored but not active on this desktop', 'Global shortcuts are not active on this desktop.'],
      ['zh', '全局快捷键会被保存，但在此桌面上不生效', '全局快捷键在此桌面上不生效。'],
    ]) {
      await page.evaluate((lo) => localStorage.setItem('locale', lo), locale)
      await page.reload()
      await page.locator('.settings-shortcuts .shortcut-inactive', { hasText: note }).waitFor()
      await page.locator('.shortcut-save').click()
      await page.locator('.el-message', { hasText: saved }).waitFor()
      await page.screenshot({ path: join(artifacts, `view-settings-shortcuts-${locale}.png`) })
    }
    await page.evaluate(() => localStorage.removeItem('locale'))
    await page.reload()
    await keys.waitFor()
  })

  await step('About: the icon and the name', async () => {
    await page.locator('.sidebar a[href="/about"]').click()
    await page.locator('.about-name', { hasText: 'Taskdeck' }).waitFor()
    check(await page.locator('.about-icon').evaluate((img) => img.complete && img.naturalWidth > 0), 'icon loaded')
  })

  await step('screenshots of each view in both themes and in Chinese', async () => {
    const views = [
      ['lite', '/lite', '.lite-task'],
      ['calendar', '/calendar', '.cal-grid'],
      ['archive', '/archive', '.archive'],
      ['settings', '/settings', '.settings'],
      ['about', '/about', '.about-name'],
      ['timer', '/timer', '.timer-ring'],
      ['focus', '/focus', '.focus-view'],
    ]
    for (const [theme, locale] of [
      ['light', 'en'],
      ['dark', 'en'],
      ['light', 'zh'],
    ]) {
      await page.evaluate(([th, lo]) => (localStorage.setItem('theme', th), localStorage.setItem('locale', lo)), [theme, locale])
      for (const [name, path, ready] of views) {
        await open(path)
        await page.locator(ready).first().waitFor()
        await until(() => page.evaluate((th) => document.documentElement.dataset.theme === th, theme), theme)
        const file = join(artifacts, `view-${name}-${theme}-${locale}.png`)
        await page.screenshot({ path: file })
        console.log(`screenshot: ${file}`)
      }
    }
    await page.evaluate(() => (localStorage.clear(), sessionStorage.clear()))
  })
} catch (err) {
  counts.failed++
  console.error(err.stack || String(err))
  console.error(`kyv-todo standard error:\n${app.stderr()}`)
} finally {
  await browser.close()
  await stopApp(app.child)
  home.remove()
}
console.log(`${counts.passed} passed, ${counts.failed} failed`)
process.exit(counts.failed ? 1 : 0)
