// The task list as a user works with it: the real kyv-todo serves the page headless, Chromium
// clicks and types, and the checks read the page and the real database file.
//   KYV_TODO_BIN=<path to kyv-todo> [KYV_E2E_ARTIFACTS=<folder>] node e2e/tasks.mjs
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { launchBrowser } from './browser.mjs'
import { check, kyvBinary, makeHome, sql, startApp } from './app.mjs'
import { chooseOption as pickOption, stepRunner, until } from './steps.mjs'

const bin = kyvBinary()
const home = makeHome()
const artifacts = process.env.KYV_E2E_ARTIFACTS || join(home.home, 'artifacts')
mkdirSync(artifacts, { recursive: true })

const run = stepRunner(artifacts)
const step = run.step
let page

const db = (q) => sql(home.dbPath, q)
const quote = (s) => `'${String(s).replace(/'/g, "''")}'`
const taskRow = (content) => db(`SELECT * FROM todos WHERE content = ${quote(content)}`)[0]
const activeRow = (text) => page.locator('.active-list .task-row', { has: page.locator('.task-content', { hasText: text }) })
const completedRow = (text) => page.locator('.completed-list .task-row', { has: page.locator('.task-content', { hasText: text }) })
const rowCount = (sel) => page.locator(sel).count()

async function addByTyping(text) {
  const box = page.locator('#todo-composer textarea')
  await box.click()
  await box.fill(text)
  await box.press('Enter')
  await activeRow(text).first().waitFor()
}

// Calls through the page's own call layer: only to lay out data that a test then works on.
const seed = (fn, arg) => page.evaluate(fn, arg)

const chooseOption = (selectSel, text) => pickOption(page, selectSel, text)

// Holds every request that `match` picks until release() is called.
async function hold(match) {
  let release
  const gate = new Promise((r) => (release = r))
  const handler = async (route) => {
    if (match(route.request())) await gate
    await route.continue().catch(() => {})
  }
  await page.route('**/*', handler)
  return async () => {
    release()
    await page.unroute('**/*', handler)
  }
}

// The active list's pages after the first.
const laterActivePage = (r) => {
  if (!r.url().endsWith('/_kyv/call')) return false
  const body = JSON.parse(r.postData() || '{}')
  return String(body.name).endsWith('.GetActiveTodoPage') && body.args?.[0] != null
}

const app = startApp(bin, home.env)
const browser = await launchBrowser()
try {
  const startUrl = await app.url
  page = run.page = await browser.context.newPage()
  await page.goto(startUrl)
  await page.waitForSelector('.home')
  await page.waitForSelector('.list-empty')

  await step('type a task and press Enter; Shift+Enter breaks the line instead', async () => {
    const box = page.locator('#todo-composer textarea')
    await box.click()
    await box.type('Buy milk')
    await box.press('Shift+Enter')
    await box.type('and bread')
    check((await box.inputValue()) === 'Buy milk\nand bread', 'Shift+Enter inserted a line break')
    await box.press('Enter')
    await activeRow('and bread').waitFor()
    check((await box.inputValue()) === '', 'composer cleared after adding')
    const row = await until(() => taskRow('Buy milk\nand bread'), 'the task in the database')
    check(row.username === 'local' && row.done_at === null, 'stored open for the local user')
    await box.fill('   ')
    await box.press('Enter')
    check(await page.locator('.composer-submit').isDisabled(), 'blank text cannot be submitted')
    check(db('SELECT count(*) AS n FROM todos')[0].n === 1, 'nothing else stored')
    await box.press('Escape')
  })

  await step('quick entry: after Enter the composer keeps the focus, so the next task typed lands too', async () => {
    const box = page.locator('#todo-composer textarea')
    await box.click()
    await page.keyboard.type('Water the plants')
    await page.keyboard.press('Enter')
    // No click in between: the keys go wherever the focus went.
    await page.keyboard.type('Feed the cat')
    await page.keyboard.press('Enter')
    await activeRow('Feed the cat').waitFor({ timeout: 10000 })
    await activeRow('Water the plants').waitFor()
    check(await box.evaluate((el) => el === document.activeElement), 'the composer still has the focus')
    check((await box.inputValue()) === '', `composer cleared: ${JSON.stringify(await box.inputValue())}`)
    await until(() => taskRow('Feed the cat') && taskRow('Water the plants'), 'both tasks stored')
  })

  await step('the composer refuses an invalid or past reminder time with the texts the details use', async () => {
    const box = page.locator('#todo-composer textarea')
    const count = () => db('SELECT count(*) AS n FROM todos')[0].n
    const before = count()
    const toastOf = (text) => page.locator('.el-message', { hasText: text })
    // A click in the text closes the reminder's popover, as it does for a user; each message is
    // pictured on its own, once it has slid in.
    const enter = async () => {
      await until(async () => (await page.locator('.el-message').count()) === 0, 'earlier messages gone')
      await box.click()
      await page.keyboard.press('Enter')
    }
    const shot = async (name) => {
      await page.waitForTimeout(500)
      await run.shot(name)
    }
    await box.fill('Pay the rent')
    await page.locator('.composer-reminder').click()
    const fields = page.locator('.el-popover .reminder-fields').filter({ visible: true })
    await chooseOption('.el-popover .reminder-kind >> visible=true', 'At a time')
    const at = fields.locator('.reminder-at')
    await at.click()
    await page.keyboard.press('Backspace')
    await fields.locator('.reminder-when.invalid', { hasText: 'Invalid time' }).waitFor()
    await enter()
    await toastOf('The reminder time is not valid. Choose a date and a time.').waitFor({ timeout: 10000 })
    await shot('composer-error-invalid-en')
    check(count() === before, 'nothing was sent')

    await page.locator('.composer-reminder').click()
    await at.fill('2020-01-01T09:00')
    await enter()
    await toastOf('The reminder time has passed. Choose a time in the future.').waitFor({ timeout: 10000 })
    await shot('composer-error-past-en')
    check(count() === before, 'nothing was sent')
    check((await box.inputValue()) === 'Pay the rent', 'the draft stays')

    // In Chinese the same texts as the details; the draft waits in the composer meanwhile.
    const language = async (name, home) => {
      await page.locator('.sidebar a[href="/settings"]').click()
      await chooseOption('.settings-language', name)
      await page.locator(`.sidebar a[href="/"]`, { hasText: home }).click()
      await page.locator('.composer-reminder.set').waitFor()
    }
    await language('中文', '首页')
    await enter()
    await toastOf('提醒时间已过，请选择将来的时间。').waitFor({ timeout: 10000 })
    await shot('composer-error-past-zh')
    await page.locator('.composer-reminder').click()
    await at.click()
    await page.keyboard.press('Backspace')
    await enter()
    await toastOf('提醒时间无效，请选择日期和时间。').waitFor({ timeout: 10000 })
    await shot('composer-error-invalid-zh')
    check(count() === before, 'nothing was sent')
    await language('English', 'Home')

    const later = new Date(Date.now() + 2 * 86400000)
    const local = new Date(later.getTime() - later.getTimezoneOffset() * 60000).toISOString().slice(0, 11) + '10:30'
    await page.locator('.composer-reminder').click()
    await page.locator('.el-popover .reminder-at >> visible=true').fill(local)
    await enter()
    await activeRow('Pay the rent').waitFor()
    const row = await until(() => taskRow('Pay the rent'), 'the task stored')
    check(JSON.parse(row.reminder).kind === 'absolute', `its reminder: ${row.reminder}`)
  })

  await step('edit by double-click, complete, reopen', async () => {
    await addByTyping('Call the plumber')
    await activeRow('Call the plumber').locator('.task-content').dblclick()
    const editor = page.locator('.task-editor')
    await editor.fill('Call the plumber about the sink')
    await editor.press('Enter')
    await activeRow('about the sink').waitFor()
    await until(() => taskRow('Call the plumber about the sink'), 'edited content stored')

    await activeRow('about the sink').locator('.task-check').click()
    await completedRow('about the sink').waitFor()
    check((await activeRow('about the sink').count()) === 0, 'left the active list')
    await until(() => taskRow('Call the plumber about the sink')?.done_at, 'done_at stored')

    await completedRow('about the sink').locator('.task-check').click()
    await activeRow('about the sink').waitFor()
    await until(() => taskRow('Call the plumber about the sink')?.done_at === null, 'done_at cleared')
  })

  await step('61 tasks show on pages of 30, 30 and 1; searching returns to page 1', async () => {
    await seed(async () => {
      for (let i = 1; i <= 56; i++) {
        await window.__kyv.Controller.AddTodo(JSON.stringify({ content: `Paged task ${String(i).padStart(2, '0')}` }))
      }
    })
    await page.reload()
    await page.waitForSelector('.list-pages')
    check((await rowCount('.active-list .task-row')) === 30, 'page 1 has 30')
    await page.locator('.list-pages .el-pager li', { hasText: /^2$/ }).click()
    await until(async () => (await page.locator('.active-list .task-row').first().getAttribute('data-id')) !== null, 'page 2')
    check((await rowCount('.active-list .task-row')) === 30, 'page 2 has 30')
    await page.locator('.list-pages .el-pager li', { hasText: /^3$/ }).click()
    await until(async () => (await rowCount('.active-list .task-row')) === 1, 'page 3 with 1 row')

    await page.keyboard.press('Control+f')
    await page.keyboard.type('paged task 1')
    await until(async () => (await rowCount('.active-list .task-row')) === 10, 'ten matches of "paged task 1"')
    check((await page.locator('.list-pages').count()) === 0, 'one page of results, back on page 1')
    const summary = await page.locator('.search-summary').textContent()
    check(summary.includes('paged task 1') && summary.includes('10'), `search line: ${summary}`)
    check(summary.endsWith('10 matches'), `ten matches counted: ${summary}`)
    await page.locator('.nav-search input').fill('paged task 07')
    await until(async () => (await rowCount('.active-list .task-row')) === 1, 'one match of "paged task 07"')
    await until(async () => (await page.locator('.search-summary').textContent()).endsWith(': 1 match'), 'one match counted as one')
    await page.locator('.search-clear').click()
    await until(async () => (await rowCount('.active-list .task-row')) === 30, 'search cleared')
  })

  await step('while the list and its counts load the page says so and shows no 0; it paints before its script runs', async () => {
    const numbers = async () => [
      ...(await page.locator('.project-rail .rail-count').allTextContents()),
      await page.locator('.home-progress').textContent(),
    ].filter((text) => /\d/.test(text))

    for (const [locale, loading] of [
      ['en', 'Loading tasks…'],
      ['zh', '正在加载任务…'],
    ]) {
      await page.evaluate((lo) => localStorage.setItem('locale', lo), locale)
      const release = await hold((r) => r.url().endsWith('/_kyv/call') && (r.postData() || '').includes('GetActiveTodoPage'))
      try {
        await page.reload()
        await page.locator('.list-loading', { hasText: loading }).waitFor({ timeout: 10000 })
        check((await numbers()).length === 0, `no count before the tasks are known: ${JSON.stringify(await numbers())}`)
        check((await page.locator('.list-empty').count()) === 0, 'no empty state while loading')
        await run.shot(`loading-${locale}`)
      } finally {
        await release()
      }
      await until(async () => (await rowCount('.active-list .task-row')) === 30, 'the rows after loading')
      check((await page.locator('.rail-all .rail-count').textContent()).trim() === '61', 'the count once known')
      check((await page.locator('.list-loading').count()) === 0, 'the loading state is gone')
    }
    await page.evaluate(() => localStorage.removeItem('locale'))

    const release = await hold((r) => /\/assets\/index-[^/]*\.js$/.test(r.url()))
    try {
      await page.goto(page.url(), { waitUntil: 'commit' })
      await page.locator('.boot-shell').waitFor({ timeout: 10000 })
      await run.shot('loading-before-script')
    } finally {
      await release()
    }
    await page.locator('.active-list .task-row').first().waitFor()
    check((await page.locator('.boot-shell').count()) === 0, 'the page replaced the placeholder')
  })

  await step('create a project, move two tasks into it, then Undo', async () => {
    await page.locator('.rail-add').click()
    await page.locator('.project-editor .project-name input').fill('Errands')
    await page.locator('.project-save').click()
    await page.waitForURL(/project=/)
    await page.locator('.view-title', { hasText: 'Errands' }).waitFor()
    await addByTyping('Post the letter')
    await addByTyping('Pick up the parcel')
    const errands = db(`SELECT uuid FROM projects WHERE name = 'Errands'`)[0].uuid
    check(taskRow('Post the letter').project_uuid === errands, 'composer took the project of the view')

    await page.locator('.rail-add').click()
    await page.locator('.project-editor .project-name input').fill('Garden')
    await page.locator('.project-save').click()
    await page.locator('.view-title', { hasText: 'Garden' }).waitFor()
    const garden = db(`SELECT uuid FROM projects WHERE name = 'Garden'`)[0].uuid

    await page.locator('.rail-project', { hasText: 'Errands' }).click()
    await page.locator('.view-title', { hasText: 'Errands' }).waitFor()
    await page.locator('.project-multimove').click()
    await page.locator('.selection-card', { hasText: 'Post the letter' }).click()
    await page.locator('.selection-card', { hasText: 'Pick up the parcel' }).click()
    await page.locator('.selection-move').click()
    await chooseOption('.move-dialog .move-target', 'Garden')
    await page.locator('.move-confirm').click()
    await page.locator('.operation-notice', { hasText: 'Moved 2 tasks' }).waitFor()
    await until(
      () => taskRow('Post the letter').project_uuid === garden && taskRow('Pick up the parcel').project_uuid === garden,
      'both tasks in Garden',
    )
    await until(async () => (await activeRow('Post the letter').count()) === 0, 'moved tasks left the Errands list')

    await page.locator('.notice-undo').click()
    await page.locator('.operation-notice', { hasText: 'undone' }).waitFor()
    await until(() => taskRow('Post the letter').project_uuid === errands, 'Undo put the task back')
    check(taskRow('Pick up the parcel').project_uuid === errands, 'both came back')
    await activeRow('Post the letter').waitFor()

    // One task from its row: the texts count one.
    await activeRow('Pick up the parcel').locator('.act-more-button').click()
    await page.locator('.act-move:visible').click()
    await page.locator('.move-dialog .el-dialog__title', { hasText: /^Move 1 task$/ }).waitFor()
    await chooseOption('.move-dialog .move-target', 'Garden')
    await page.locator('.move-confirm').click()
    await page.locator('.operation-notice', { hasText: 'Moved 1 task.' }).waitFor()
    await until(() => taskRow('Pick up the parcel').project_uuid === garden, 'the one task in Garden')
    await page.locator('.notice-undo').click()
    await until(() => taskRow('Pick up the parcel').project_uuid === errands, 'and back')
    await activeRow('Pick up the parcel').waitFor()
  })

  await step('set a deadline and a reminder in the details; a past reminder is refused first', async () => {
    await page.locator('.rail-project', { hasText: 'Errands' }).click()
    await page.locator('.view-title', { hasText: 'Errands' }).waitFor()
    await addByTyping('Renew the passport')
    await activeRow('Renew the passport').locator('.act-details').click()
    const drawer = page.locator('.task-drawer')
    await drawer.waitFor()

    await chooseOption('.task-drawer .reminder-kind', 'At a time')
    await drawer.locator('.reminder-at').fill('2020-01-01T09:00')
    await drawer.locator('.drawer-save').click()
    await drawer.locator('.drawer-error', { hasText: 'has passed' }).waitFor()
    check(taskRow('Renew the passport').reminder === null, 'nothing was sent')

    const day = new Date(Date.now() + 3 * 86400000).toISOString().slice(0, 10)
    await drawer.locator('.deadline-day').fill(day)
    await chooseOption('.task-drawer .reminder-kind', 'Before the deadline')
    await chooseOption('.task-drawer .reminder-offset', '1 hour before')
    await drawer.locator('.drawer-save').click()
    await drawer.waitFor({ state: 'hidden' })
    const row = await until(() => {
      const r = taskRow('Renew the passport')
      return r.reminder ? r : null
    }, 'reminder stored')
    check(row.due_date === day, `deadline day stored (${row.due_date})`)
    const reminder = JSON.parse(row.reminder)
    const zone = await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone)
    check(
      reminder.kind === 'deadline' && reminder.offsetMinutes === 60 && reminder.clock === '09:00' && reminder.zone === zone,
      `reminder JSON ${row.reminder}`,
    )
    await activeRow('Renew the passport').locator('.chip-deadline', { hasText: day }).waitFor()
    await activeRow('Renew the passport').locator('.chip-reminder').waitFor()
  })

  await step('complete every subtask, then the parent from the offer', async () => {
    await page.locator('.rail-project', { hasText: 'Garden' }).click()
    await page.locator('.view-title', { hasText: 'Garden' }).waitFor()
    await addByTyping('Plan the trip')
    await seed(async () => {
      const k = window.__kyv.Controller
      const parent = (await k.GetTodos()).find((t) => t.content === 'Plan the trip')
      for (const content of ['Book the train', 'Book the hotel']) {
        await k.AddTodo(JSON.stringify({ content, parentId: parent.id }))
      }
    })
    await page.reload()
    const parent = activeRow('Plan the trip')
    await parent.locator('.subtasks-toggle', { hasText: '0/2' }).click()
    check((await activeRow('Book the train').count()) === 0, 'subtasks nest under their parent')
    for (const name of ['Book the train', 'Book the hotel']) {
      await parent.locator('.subtask', { hasText: name }).locator('.subtask-check').click()
      await until(() => taskRow(name)?.done_at, `${name} done`)
    }
    await parent.locator('.complete-parent').click()
    await completedRow('Plan the trip').waitFor()
    await until(() => taskRow('Plan the trip')?.done_at, 'parent done')
  })

  await step('archive a completed task', async () => {
    await completedRow('Plan the trip').locator('.act-more-button').click()
    await page.locator('.act-archive:visible').click()
    await until(() => taskRow('Plan the trip')?.archived_at, 'archived_at stored')
    await until(async () => (await completedRow('Plan the trip').count()) === 0, 'left the completed list')
    check(taskRow('Book the train').archived_at !== null, 'its subtasks went along')
  })

  await step('screenshots of the populated list in both themes and in Chinese', async () => {
    const errands = db(`SELECT uuid FROM projects WHERE name = 'Errands'`)[0].uuid
    const errandsUrl = `${new URL(page.url()).origin}/?project=${errands}`
    for (const [theme, locale] of [
      ['light', 'en'],
      ['dark', 'en'],
      ['dark', 'zh'],
    ]) {
      await page.evaluate(([th, lo]) => (localStorage.setItem('theme', th), localStorage.setItem('locale', lo)), [theme, locale])
      await page.goto(errandsUrl)
      await page.waitForSelector('.active-list .task-row .chip-reminder')
      await until(() => page.evaluate((th) => document.documentElement.dataset.theme === th, theme), theme)
      if (locale === 'zh') await page.locator('.project-archive', { hasText: '归档' }).waitFor()
      const file = join(artifacts, `task-list-${theme}-${locale}.png`)
      await page.screenshot({ path: file })
      console.log(`screenshot: ${file}`)
    }
    await page.evaluate(() => localStorage.clear())
  })

  await step('a long list paints its first page before the rest answers; typing and paging work meanwhile', async () => {
    const origin = new URL(page.url()).origin
    await page.goto(`${origin}/`)
    await page.locator('.home-progress:not(.pending)').waitFor()
    const before = Number(await page.locator('.rail-all .rail-count').textContent())
    // The first row gets a subtask that comes with the last page.
    const parent = Number(await page.locator('.active-list .task-row').first().getAttribute('data-id'))
    const last = await seed(async (parentId) => {
      const k = window.__kyv.Controller
      let last
      for (let i = 1; i <= 600; i++) last = await k.AddTodo(JSON.stringify({ content: `Bulk task ${String(i).padStart(3, '0')}` }))
      await k.AddTodo(JSON.stringify({ content: 'Bulk subtask', parentId }))
      return last.id
    }, parent)

    let release = await hold(laterActivePage)
    try {
      await page.goto(`${origin}/`)
      await until(async () => (await rowCount('.active-list .task-row')) === 30, 'the first rows while the rest is held')
      check((await page.locator('.home-progress.pending').count()) === 1, 'the progress waits for the whole list')
      const counts = await page.locator('.project-rail .rail-count').allTextContents()
      check(counts.length > 0 && counts.every((c) => !/\d/.test(c)), `the counts wait too: ${JSON.stringify(counts)}`)
      await run.shot('long-list-first-page')

      await page.locator('.nav-search input').fill('paged task 0')
      await until(async () => (await rowCount('.active-list .task-row')) === 9, 'the loaded matches of "paged task 0"')
      await page.locator('.search-summary.pending').waitFor()
      await page.locator('.search-clear').click()
      await until(async () => (await rowCount('.active-list .task-row')) === 30, 'search cleared')
      const first = await page.locator('.active-list .task-row').first().getAttribute('data-id')
      await page.locator('.list-pages .btn-next').click()
      await until(async () => (await page.locator('.active-list .task-row').first().getAttribute('data-id')) !== first, 'the next page')
      await page.locator('.list-pages .btn-prev').click()
    } finally {
      await release()
    }
    await page.locator('.home-progress:not(.pending)').waitFor()
    // The subtask came with the last page and nests under its parent from the first.
    await page.locator(`.active-list .task-row[data-id="${parent}"] .subtasks-toggle`, { hasText: '0/1' }).waitFor()
    const after = Number(await page.locator('.rail-all .rail-count').textContent())
    check(after === before + 601, `every open task counted once known: ${before} then ${after}`)

    // Rows go on to show the next page's tasks: subtasks opened on one page are not open on the
    // next, nor when the page comes back.
    await page.locator(`.active-list .task-row[data-id="${parent}"] .subtasks-toggle`).click()
    await page.locator(`.active-list .task-row[data-id="${parent}"] .subtask-list`).waitFor()
    const top = await page.locator('.active-list .task-row').first().getAttribute('data-id')
    await page.locator('.list-pages .btn-next').click()
    await until(async () => (await page.locator('.active-list .task-row').first().getAttribute('data-id')) !== top, 'the next page')
    check((await page.locator('.active-list .subtask-list').count()) === 0, 'no subtasks open on the next page')
    await page.locator('.list-pages .btn-prev').click()
    await until(async () => (await page.locator('.active-list .task-row').first().getAttribute('data-id')) === top, 'back')
    await page.locator(`.active-list .task-row[data-id="${parent}"] .subtasks-toggle`).waitFor()
    check((await page.locator('.active-list .subtask-list').count()) === 0, 'the subtasks closed when the page comes back')

    // A target on the last page is shown once its page is in.
    release = await hold(laterActivePage)
    try {
      await page.goto(`${origin}/?todo=${last}`)
      await until(async () => (await rowCount('.active-list .task-row')) === 30, 'the first rows')
    } finally {
      await release()
    }
    const target = page.locator(`.active-list .task-row.targeted[data-id="${last}"]`)
    await target.waitFor()
    await until(() => target.evaluate((el) => el === document.activeElement), 'the target focused')
    await run.shot('long-list-target')
  })

  await step('a task typed into a long list goes last, in the order a reload shows, and its page comes up scrolled to it', async () => {
    const origin = new URL(page.url()).origin
    await page.goto(`${origin}/`)
    await page.locator('.home-progress:not(.pending)').waitFor()
    const ids = async () => page.locator('.active-list .task-row').evaluateAll((rows) => rows.map((r) => Number(r.dataset.id)))
    const pages = async () => page.locator('.list-pages .el-pager li.number').allTextContents()
    const active = async () => (await page.locator('.list-pages .el-pager li.is-active').textContent()).trim()
    // The last page filled to one row short of full, so that the new task is the last of 30 rows,
    // far below the composer.
    await page.locator('.list-pages .el-pager li.number', { hasText: new RegExp(`^${(await pages()).at(-1)}$`) }).click()
    await until(async () => (await active()) === (await pages()).at(-1), 'the last page')
    const fill = (29 - (await rowCount('.active-list .task-row')) + 30) % 30
    await seed(async (n) => {
      for (let i = 1; i <= n; i++) await window.__kyv.Controller.AddTodo(JSON.stringify({ content: `Filler task ${i}` }))
    }, fill)
    await page.reload()
    await page.locator('.home-progress:not(.pending)').waitFor()
    const firstPage = await ids()
    const lastPage = (await pages()).at(-1)
    const text = 'Typed into the long list'
    const box = page.locator('#todo-composer textarea')
    await box.click()
    await box.fill(text)
    await box.press('Enter')
    const row = activeRow(text)
    await row.waitFor()
    const id = Number(await row.getAttribute('data-id'))
    check((await active()) === lastPage, `the last page shows (${await active()} of ${lastPage})`)
    check((await ids()).at(-1) === id, 'the new task is the last row')
    check((await ids()).length === 30, 'on a full page')
    check(await box.evaluate((el) => el === document.activeElement), 'the composer keeps the focus')
    // The row lies wholly within what its scrolling container and the window show.
    const shown = () =>
      row.evaluate((el) => {
        const r = el.getBoundingClientRect()
        let top = 0
        let bottom = window.innerHeight
        for (let p = el.parentElement; p; p = p.parentElement) {
          const { overflowY } = getComputedStyle(p)
          if (!/auto|scroll|hidden/.test(overflowY) || p.scrollHeight <= p.clientHeight) continue
          const c = p.getBoundingClientRect()
          top = Math.max(top, c.top)
          bottom = Math.min(bottom, c.bottom)
        }
        return { top: r.top, bottom: r.bottom, visibleTop: top, visibleBottom: bottom }
      })
    const inView = (b) => b.top >= b.visibleTop - 1 && b.bottom <= b.visibleBottom + 1
    await until(async () => inView(await shown()), 'the new row scrolled into view', 30000).catch(async (err) => {
      throw new Error(`${err.message}: ${JSON.stringify(await shown())}`)
    })
    await run.shot('long-list-added')

    await page.reload()
    await page.locator('.home-progress:not(.pending)').waitFor()
    check(JSON.stringify(await ids()) === JSON.stringify(firstPage), 'the first page as before')
    await page.locator('.list-pages .el-pager li.number', { hasText: new RegExp(`^${lastPage}$`) }).click()
    await until(async () => (await ids()).at(-1) === id, 'the new task last on the last page after a reload')
  })
} catch (err) {
  run.crashed(err, app)
} finally {
  await run.close(app, browser, home)
}
process.exit(run.summary())
