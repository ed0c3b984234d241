// End-to-end under a virtual X server: the real kyv-todo runs headless with the server as its
// display, and the page calls its desktop services through its own call layer: a file preview, a
// folder listing, the focus timer with its events, and a screen capture with a region of it.
//   KYV_TODO_BIN=<path to kyv-todo> cmake/xvfb-run.sh 1280x800 node e2e/desktop.mjs
import { execFileSync } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { launchBrowser } from './browser.mjs'
import { check, kyvBinary, makeHome, runScript, startApp } from './app.mjs'

const bin = kyvBinary()
if (!process.env.DISPLAY) {
  console.error('DISPLAY must name an X server (run under cmake/xvfb-run.sh)')
  process.exit(2)
}
const home = makeHome({ DISPLAY: process.env.DISPLAY })
// The root window in one known colour; the server keeps it (-noreset) after xsetroot ends.
execFileSync('xsetroot', ['-solid', '#3366cc'], { env: process.env })

await runScript(home, async (run) => {
  const files = join(home.home, 'files')
  mkdirSync(join(files, 'folder'), { recursive: true })
  writeFileSync(join(files, 'notes & plans; v2.md'), '\ufeff# Plans\n')
  writeFileSync(join(files, 'image.txt'), Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex'))

  const app = (run.app = startApp(bin, home.env))
  const startUrl = await app.url
  const browser = (run.browser = await launchBrowser())
  const page = await browser.context.newPage()
  page.on('pageerror', (e) => console.error('page error:', e.message))
  await page.goto(startUrl)
  await page.waitForFunction(() => window.__kyv !== undefined, null, { timeout: 15000 })

  // File preview (by method id, as the page calls it) and a folder listing.
  const browse = await page.evaluate(async (dir) => {
    const k = window.__kyv
    const md = await k.App.PreviewFile(`${dir}/notes & plans; v2.md`)
    const img = await k.App.PreviewFile(`${dir}/image.txt`)
    const list = await k.callById(k.methodId('taskdeck/app.App.GetFolderContent'), dir)
    let refused = null
    try {
      await k.App.PreviewFile(`${dir}/folder`)
    } catch (err) {
      refused = err.message
    }
    return { md, img, list, refused }
  }, files)
  check(browse.md.kind === 'markdown' && browse.md.content === '# Plans\n', `markdown preview: ${JSON.stringify(browse.md)}`)
  check(browse.img.kind === 'image' && browse.img.url.startsWith('data:image/png;base64,'), 'a PNG named .txt is an image')
  check(
    JSON.stringify(browse.list.map((e) => [e.name, e.is_dir])) ===
      JSON.stringify([['folder', true], ['image.txt', false], ['notes & plans; v2.md', false]]),
    `folder listing: ${JSON.stringify(browse.list)}`,
  )
  check(browse.refused === 'cannot preview a non-regular file', `a folder is refused: ${browse.refused}`)

  // The focus timer: start, at least one tick's event, stop.
  await page.evaluate(async () => {
    window.__focus = []
    window.__kyv.on('pro:focus-state', (s) => window.__focus.push(s))
    await window.__kyv.eventsReady()
  })
  const started = await page.evaluate(() => window.__kyv.ProService.StartFocusTimer(90, ''))
  check(started.running === true && started.totalSeconds === 90 && started.sessionUuid.length === 36, 'timer started')
  // The start's event, then one from the 1 s tick.
  await page.waitForFunction(() => window.__focus.length >= 2, null, { timeout: 10000 })
  const ticked = await page.evaluate(() => window.__focus[window.__focus.length - 1])
  check(ticked.sessionUuid === started.sessionUuid && ticked.running, `tick event: ${JSON.stringify(ticked)}`)
  const stopped = await page.evaluate(() => window.__kyv.ProService.ControlFocusTimer('stop'))
  check(stopped.sessionUuid === '' && !stopped.running && stopped.remainingSeconds === 0, 'timer stopped')

  // A capture of the whole screen, then a region of it: their sizes and the root's colour.
  const shots = await page.evaluate(async () => {
    const k = window.__kyv
    const measure = (url) =>
      new Promise((resolve, reject) => {
        const img = new Image()
        img.onload = () => {
          const c = document.createElement('canvas')
          c.width = img.width
          c.height = img.height
          const g = c.getContext('2d')
          g.drawImage(img, 0, 0)
          resolve({ width: img.width, height: img.height, pixel: Array.from(g.getImageData(1, 1, 1, 1).data) })
        }
        img.onerror = () => reject(new Error('not an image'))
        img.src = url
      })
    const whole = await k.Controller.CaptureScreenshot()
    const region = await k.Controller.CaptureScreenshotRegion(300, 200, -120, 80)
    let empty = null
    try {
      await k.Controller.CaptureScreenshotRegion(5000, 5000, 10, 10)
    } catch (err) {
      empty = err.message
    }
    return { whole: await measure(whole), region: await measure(region), png: region.startsWith('data:image/png;base64,'), empty }
  })
  check(shots.whole.width === 1280 && shots.whole.height === 800, `whole screen: ${JSON.stringify(shots.whole)}`)
  check(shots.region.width === 120 && shots.region.height === 80 && shots.png, `region: ${JSON.stringify(shots.region)}`)
  check(JSON.stringify(shots.region.pixel) === JSON.stringify([0x33, 0x66, 0xcc, 255]), `root colour: ${shots.region.pixel}`)
  check(shots.empty === 'empty capture region', `region off the screen: ${shots.empty}`)

  console.log('web_e2e_desktop: preview, folder listing, focus timer and screen capture went through the page')
  console.log('1 passed, 0 failed')
})
