// Task images and materials as a user adds them: the real kyv-todo serves the page headless,
// Chromium picks files and types, and the checks read the page, the attachments and the database.
//   KYV_TODO_BIN=<path to kyv-todo> node e2e/task-media.mjs
import { existsSync, mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { png } from './images.mjs'
import { launchBrowser } from './browser.mjs'
import { check, kyvBinary, makeHome, sql, startApp, stopApp } from './app.mjs'

const bin = kyvBinary()
const home = makeHome()
let passed = 0
let failed = 0
let page


async function step(name, fn) {
  try {
    await fn()
    passed++
    console.log(`ok   ${name}`)
  } catch (err) {
    failed++
    console.log(`FAIL ${name}: ${err.stack || err.message}`)
  }
}

async function until(fn, what, ms = 10000) {
  const end = Date.now() + ms
  for (;;) {
    const v = await fn()
    if (v) return v
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

const taskRow = (content) => sql(home.dbPath, `SELECT * FROM todos WHERE content = '${content}'`)[0]
const activeRow = (text) => page.locator('.active-list .task-row', { has: page.locator('.task-content', { hasText: text }) })
const attachments = join(home.home, 'config', 'kyv-taskdeck', 'attachments')
const artifacts = process.env.KYV_E2E_ARTIFACTS || join(home.home, 'artifacts')
mkdirSync(artifacts, { recursive: true })
const shot = async (name) => {
  const file = join(artifacts, `task-media-${name}.png`)
  await page.screenshot({ path: file })
  console.log(`screenshot: ${file}`)
}

const app = startApp(bin, home.env)
const browser = await launchBrowser()
try {
  page = await browser.context.newPage()
  await page.goto(await app.url)
  await page.waitForSelector('.list-empty')

  await step('add a task with two images; thumbnails come from /attachments/', async () => {
    const chooser = page.waitForEvent('filechooser')
    await page.locator('.composer-pick').click()
    await (await chooser).setFiles([
      { name: 'red.png', mimeType: 'image/png', buffer: png(8, 8, [255, 0, 0]) },
      { name: 'blue.png', mimeType: 'image/png', buffer: png(8, 8, [0, 0, 255]) },
    ])
    await until(async () => (await page.locator('.composer-images .thumb').count()) === 2, 'two pending images')
    await page.locator('#todo-composer textarea').fill('Sort the photos')
    await page.locator('#todo-composer textarea').press('Enter')
    const row = activeRow('Sort the photos')
    await row.waitFor()
    const images = JSON.parse(taskRow('Sort the photos').images)
    check(images.length === 2, `two image names stored: ${images}`)
    for (const name of images) check(existsSync(join(attachments, name)), `${name} saved in the attachments folder`)
    await until(
      () =>
        row.locator('.thumb img').evaluateAll((imgs) =>
          imgs.length === 2 &&
          imgs.every(
            (i) =>
              i.complete &&
              i.naturalWidth === 8 &&
              i.src.startsWith(`blob:${location.origin}/`) &&
              performance.getEntriesByType('resource').some((e) => e.name.endsWith(`/attachments/${encodeURIComponent(i.alt)}`)),
          ),
        ),
      'both thumbnails loaded from /attachments/',
    )
    await shot('thumbnails')
  })

  await step('a file that is not an image of the accepted kinds is refused with a message', async () => {
    const chooser = page.waitForEvent('filechooser')
    await page.locator('.composer-pick').click()
    await (await chooser).setFiles([{ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') }])
    await page.locator('.el-message', { hasText: 'PNG, JPEG, WebP and GIF' }).waitFor()
    check((await page.locator('.composer-images .thumb').count()) === 0, 'nothing pending')
  })

  await step('remove one image from the row', async () => {
    const row = activeRow('Sort the photos')
    await row.locator('.thumb').first().hover()
    await row.locator('.thumb-remove').first().click()
    await until(async () => JSON.parse(taskRow('Sort the photos').images).length === 1, 'one image left')
  })

  await step('add a material with text in the details', async () => {
    await activeRow('Sort the photos').locator('.act-details').click()
    await page.locator('.material-text textarea').fill('Only the summer ones')
    await page.locator('.material-save').click()
    await page.locator('.material-body', { hasText: 'Only the summer ones' }).waitFor()
    const materials = JSON.parse(taskRow('Sort the photos').materials)
    check(materials.length === 1 && materials[0].text === 'Only the summer ones', 'material stored')
    await shot('material')
  })
} catch (err) {
  failed++
  console.error(err.stack || String(err))
  console.error(`kyv-todo standard error:\n${app.stderr()}`)
} finally {
  await browser.close()
  await stopApp(app.child)
  home.remove()
}
console.log(`${passed} passed, ${failed} failed`)
process.exit(failed ? 1 : 0)
