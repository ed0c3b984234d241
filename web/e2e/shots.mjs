// Screenshots as a user takes them, under a virtual X server: the real kyv-todo (headless, with the
// server as its display) captures the screen the test painted; Chromium clicks through the
// screenshot page, drags a region, annotates it and reads the text of a capture.
//   KYV_TODO_BIN=<path to kyv-todo> [KYV_E2E_ARTIFACTS=<folder>] cmake/xvfb-run.sh 1280x800 node e2e/shots.mjs
import { execFileSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { launchBrowser } from './browser.mjs'
import { check, kyvBinary, makeHome, startApp } from './app.mjs'
import { stepRunner, until } from './steps.mjs'
import { paintRootWithText } from './xroot.mjs'

const bin = kyvBinary()
if (!process.env.DISPLAY) {
  console.error('DISPLAY must name an X server (run under cmake/xvfb-run.sh)')
  process.exit(2)
}
const home = makeHome({ DISPLAY: process.env.DISPLAY })
const artifacts = process.env.KYV_E2E_ARTIFACTS || join(home.home, 'artifacts')
mkdirSync(artifacts, { recursive: true })
const run = stepRunner(artifacts)
const ENGLISH = 'Quarterly budget review'
const CHINESE = '明天下午开会讨论预算'

const xsetroot = (...args) => execFileSync('xsetroot', args, { env: process.env })

// The size and a few pixels of an image data URL, read by the page.
const measure = (url, points) =>
  page.evaluate(
    ([u, pts]) =>
      new Promise((resolve, reject) => {
        const img = new Image()
        img.onload = () => {
          const c = document.createElement('canvas')
          c.width = img.width
          c.height = img.height
          const g = c.getContext('2d')
          g.drawImage(img, 0, 0)
          resolve({ width: img.width, height: img.height, pixels: pts.map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3))) })
        }
        img.onerror = () => reject(new Error('not an image'))
        img.src = u
      }),
    [url, points],
  )
const shownImage = () => page.locator('.shot-image').getAttribute('src')

let page
const app = startApp(bin, home.env)
const browser = await launchBrowser()
try {
  // The region page covers the whole screen, as the app window does in full screen.
  page = await run.open(browser, await app.url)

  await run.step('full-screen capture shows the screen as the result', async () => {
    xsetroot('-solid', '#3366cc')
    await page.locator('.side-item[href="/screenshot"]').click()
    await page.locator('.shot-full').click()
    await page.locator('.shot-image').waitFor()
    const m = await measure(await shownImage(), [[10, 10]])
    check(m.width === 1280 && m.height === 800, `size: ${m.width}x${m.height}`)
    check(JSON.stringify(m.pixels[0]) === '[51,102,204]', `colour: ${m.pixels[0]}`)
    await run.shot('shots-page')
  })

  await run.step('saving with the dialog dismissed tells that it was cancelled', async () => {
    await page.locator('.shot-save-button').click()
    await page.locator('.el-message', { hasText: 'Saving cancelled' }).waitFor()
    check((await page.locator('.shot-open-folder').count()) === 0, 'no folder to open')
  })

  await run.step('Esc before a region is chosen goes back to the screenshot page', async () => {
    await page.locator('.shot-region').click()
    await page.locator('.all-screen-help').waitFor()
    await page.keyboard.press('Escape')
    await page.locator('.screenshot-page').waitFor()
  })

  await run.step('a region dragged up and to the left is the rectangle drawn, then annotated', async () => {
    await page.locator('.shot-region').click()
    await page.locator('.all-screen-help').waitFor()
    await until(async () => (await page.locator('.all-screen').getAttribute('style'))?.includes('background-image'), 'the capture behind')
    await run.shot('shots-region-select')
    await page.mouse.move(900, 600)
    await page.mouse.down()
    await page.mouse.move(800, 520)
    await page.mouse.move(700, 450)
    await page.mouse.up()
    await page.locator('.annotator-canvas').waitFor()
    const canvas = page.locator('.annotator-canvas')
    await until(async () => (await canvas.evaluate((c) => c.width)) === 200, 'the region in the annotator')
    check((await canvas.evaluate((c) => c.height)) === 150, 'the region is 200x150')

    // A rectangle, a dropped 2-pixel stroke, an arrow in yellow and width 10, a text, an undo.
    const box = await canvas.boundingBox()
    const sx = box.width / 200
    const at = (x, y) => [box.x + x * sx, box.y + y * sx]
    const drag = async (from, to) => {
      await page.mouse.move(...at(...from))
      await page.mouse.down()
      await page.mouse.move(...at(...to), { steps: 4 })
      await page.mouse.up()
    }
    await drag([20, 20], [120, 100])
    await drag([150, 20], [151, 21])
    await page.locator('.tool-arrow').click()
    await page.locator('.swatch[data-color="#ffcc00"]').click()
    await page.locator('.width-10').click()
    await drag([30, 130], [180, 130])
    await page.locator('.tool-text').click()
    await page.mouse.click(...at(130, 30))
    await page.locator('.annotator-input').fill('Hi')
    await page.locator('.annotator-input').press('Enter')
    await page.mouse.click(...at(130, 60))
    await page.locator('.annotator-input').fill('gone')
    await page.locator('.annotator-input').press('Escape')
    await run.shot('shots-annotator')
    await page.locator('.annotate-undo').click()
    await page.locator('.annotate-done').click()
    await page.locator('.screenshot-page').waitFor()
    const m = await measure(await shownImage(), [[20, 60], [70, 60], [100, 130], [10, 140]])
    check(m.width === 200 && m.height === 150, `annotated size: ${m.width}x${m.height}`)
    check(JSON.stringify(m.pixels[0]) === '[255,59,48]', `rectangle edge in red: ${m.pixels[0]}`)
    check(JSON.stringify(m.pixels[1]) === '[51,102,204]', `inside the rectangle: ${m.pixels[1]}`)
    // Undo took the text away; the arrow stays.
    check(JSON.stringify(m.pixels[2]) === '[255,204,0]', `arrow in yellow: ${m.pixels[2]}`)
    check(JSON.stringify(m.pixels[3]) === '[51,102,204]', `untouched corner: ${m.pixels[3]}`)
    await run.shot('shots-annotated')
  })

  await run.step(`text recognition reads "${ENGLISH}" and "${CHINESE}"`, async () => {
    await paintRootWithText(page, join(home.home, 'text.xbm'), [
      [ENGLISH, 80, 160, 40],
      [CHINESE, 80, 260, 40],
    ])
    await page.locator('.shot-full').click()
    await until(async () => (await measure(await shownImage(), [[0, 0]])).width === 1280, 'the text capture')
    await page.locator('.ocr-start').click()
    await page.locator('.ocr-busy').waitFor()
    await page.locator('.ocr-text textarea, .ocr-failed, .ocr-empty').first().waitFor({ timeout: 120000 })
    const text = await page.locator('.ocr-text textarea').inputValue()
    const flat = text.replace(/\s+/g, '')
    check(text.includes(ENGLISH), `English line in: ${text}`)
    check(flat.includes(CHINESE), `Chinese line in: ${text}`)
    await page.locator('.ocr-copy').scrollIntoViewIfNeeded()
    await run.shot('shots-ocr')
  })

  await run.step('a new screenshot resets the recognition panel', async () => {
    await page.locator('.shot-full').click()
    await page.locator('.ocr-text').waitFor({ state: 'detached' })
  })
} catch (err) {
  run.crashed(err, app)
} finally {
  await run.close(app, browser, home)
}
process.exit(run.summary())
