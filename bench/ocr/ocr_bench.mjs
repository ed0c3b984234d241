// Text recognition of a 1280x800 screenshot as the user starts it: the page captures the screen
// (two lines of text, English and Chinese), then the time from the click on "Recognise text" to
// the text shown. The page starts the worker when it opens, so the first run finds it ready or waits
// for the rest of its start; later captures find it ready. The limit is the
// native engine (Debian's tesseract) on the same picture with the same models and engine mode,
// started as a process, run by run in turn with the page.
//   build-bench/bench/ocr/bench_ocr   (runs under its own virtual X server)
import { spawnSync } from 'node:child_process'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { launchBrowser } from '../../web/e2e/browser.mjs'
import { kyvBinary, makeHome, startApp, stopApp } from '../../web/e2e/app.mjs'
import { paintRootWithText } from '../../web/e2e/xroot.mjs'

const RUNS = 7
const TESSDATA = process.env.KYV_TESSDATA_DIR || '/usr/share/tesseract-ocr/5/tessdata'
const bin = kyvBinary()
const home = makeHome({ DISPLAY: process.env.DISPLAY })
const median = (v) => v.slice().sort((a, b) => a - b)[Math.floor(v.length / 2)]

const app = startApp(bin, home.env)
const browser = await launchBrowser()
try {
  const page = await browser.context.newPage()
  await page.setViewportSize({ width: 1280, height: 800 })
  await page.goto(await app.url)
  await page.waitForSelector('.home')

  // The picture, drawn by the browser, shown on the root window and kept as PNG.
  const lines = [
    ['Quarterly budget review', 80, 160, 40],
    ['明天下午开会讨论预算', 80, 260, 40],
    ...Array.from({ length: 12 }, (_, i) => [`Line ${i + 1}: follow up with the design team about item ${i * 7}`, 80, 340 + i * 34, 24]),
  ]
  const png = await paintRootWithText(page, join(home.home, 'text.xbm'), lines)

  // Recognition workers the page starts, to show the later captures find the first one ready.
  let workers = 0
  page.on('worker', () => workers++)
  const opened = Date.now()
  await page.goto(new URL('/screenshot', await app.url).href)
  await page.locator('.shot-full').click()
  await page.locator('.shot-image').waitFor()

  // The picture as the native engine reads it.
  const pngFile = join(home.home, 'shot.png')
  writeFileSync(pngFile, Buffer.from(png.split(',')[1], 'base64'))
  const have = spawnSync('tesseract', ['--version'], { encoding: 'utf8' }).status === 0
  let nativeText = ''
  const native = () => {
    const t0 = Date.now()
    const r = spawnSync('tesseract', [pngFile, '-', '--oem', '1', '-l', 'chi_sim+eng', '--tessdata-dir', TESSDATA], {
      encoding: 'utf8',
      env: { ...process.env, OMP_THREAD_LIMIT: '1' },
    })
    nativeText = r.stdout
    return Date.now() - t0
  }

  const page_ms = []
  const native_ms = []
  let text = ''
  let openToClick = 0
  for (let i = 0; i < RUNS; i++) {
    if (i > 0) {
      // A new capture resets the panel.
      await page.locator('.shot-full').click()
      await page.locator('.ocr-text').waitFor({ state: 'detached' })
    }
    const t0 = Date.now()
    if (i === 0) openToClick = t0 - opened
    await page.locator('.ocr-start').click()
    await page.locator('.ocr-text textarea').waitFor({ timeout: 120000 })
    page_ms.push(Date.now() - t0)
    text = await page.locator('.ocr-text textarea').inputValue()
    if (have) native_ms.push(native())
  }

  console.log(`recognised in the page (${text.split('\n').length} lines): ${JSON.stringify(text.split('\n').slice(0, 2))}`)
  const warm = page_ms.slice(1)
  console.log(`ocr_page_first_ms ${page_ms[0]} (the page opened ${openToClick} ms before the click; workers started: ${workers})`)
  console.log(`ocr_page_median_ms ${median(warm)} (later captures; runs: ${page_ms.join(', ')})`)
  if (have) {
    const ratios = warm.map((ms, i) => ms / native_ms[i + 1])
    console.log(`native_tesseract_median_ms ${median(native_ms)} (runs: ${native_ms.join(', ')}; ${nativeText.trim().split('\n').length} lines)`)
    console.log(`ratio page/native, first run ${(page_ms[0] / native_ms[0]).toFixed(2)}, later runs ${median(ratios).toFixed(2)} (goal 1.5)`)
  } else {
    console.log('native_tesseract_median_ms unavailable: install tesseract-ocr (deps/apt.txt) for the limit')
  }
} finally {
  await browser.close()
  await stopApp(app.child)
  home.remove()
}
