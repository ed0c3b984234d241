// The views in the real WebKitGTK window under a virtual X server, clicked as a user clicks them
// (xdotool); screenshots of the screen stay as artifacts. Where to click comes from the same page
// laid out at the window's size in headless Chromium, served by a twin kyv-todo in a home of its own.
// Lite must shrink the real window to 500x430 and leaving it must give the size back, and a screen
// capture (full screen, a region, a region for the composer) must hold none of the window.
//   xvfb-run ... KYV_TODO_BIN=<path to kyv-todo> [KYV_E2E_ARTIFACTS=<folder>] node e2e/window.mjs
import { spawn, spawnSync } from 'node:child_process'
import { mkdirSync, readFileSync, renameSync } from 'node:fs'
import { join } from 'node:path'
import { launchBrowser } from './browser.mjs'
import { check, kyvBinary, makeHome, startApp, stopApp } from './app.mjs'
import { until } from './steps.mjs'

if (!process.env.DISPLAY) {
  console.error('DISPLAY must name the virtual X server')
  process.exit(2)
}
const bin = kyvBinary()
const home = makeHome()
// The twin captures the same screen, so its screenshot page lays out as the window's does.
const display = { DISPLAY: process.env.DISPLAY }
if (process.env.XAUTHORITY) display.XAUTHORITY = process.env.XAUTHORITY
const twinHome = makeHome(display)
const artifacts = process.env.KYV_E2E_ARTIFACTS || join(home.home, 'artifacts')
mkdirSync(artifacts, { recursive: true })

const env = { ...home.env, ...display }
delete env.KYV_UI

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', env: process.env })
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed: ${r.stderr}`)
  return r.stdout
}

function geometry(wid) {
  const out = run('xdotool', ['getwindowgeometry', '--shell', wid])
  const v = Object.fromEntries(out.trim().split('\n').map((l) => l.split('=')))
  return { x: Number(v.X), y: Number(v.Y), width: Number(v.WIDTH), height: Number(v.HEIGHT) }
}

let shots = 0
function screen(file) {
  run('import', ['-window', 'root', file])
  shots++
  return readFileSync(file)
}

// Pixels that differ between two shots.
function changed(a, b) {
  const r = spawnSync('compare', ['-metric', 'AE', a, b, 'null:'], { encoding: 'utf8' })
  return Number.parseFloat(r.stderr) || 0
}

// A new view changes far more than a hovered or focused link does.
const VIEW_CHANGE = 10000

// The root window's colour while captures are checked, and the share of a part of a shot in it.
const ROOT = '#3366cc'
function rootShare(file, box) {
  const crop = `${Math.round(box.width)}x${Math.round(box.height)}+${Math.round(box.x)}+${Math.round(box.y)}`
  const marked = ['-fuzz', '1%', '-fill', '#ff00ff', '-opaque', ROOT, '-fill', 'black', '+opaque', '#ff00ff', '-fill', 'white', '-opaque', '#ff00ff']
  return Number(run('convert', [file, '-crop', crop, '+repage', ...marked, '-format', '%[fx:mean]', 'info:']))
}

// The screen once the page has painted and stopped changing (two shots in a row alike) and, when
// `before` names the shot before a click, shows another view than that.
async function settled(name, before = '') {
  const file = join(artifacts, `window-${name}.png`)
  const probe = join(artifacts, `window-${name}.probe.png`)
  let last = null
  await until(
    () => {
      const now = screen(probe)
      const same = last !== null && now.equals(last)
      last = now
      if (!same || Number(run('convert', [probe, '-format', '%k', 'info:'])) <= 8) return false
      return !before || changed(before, probe) > VIEW_CHANGE
    },
    `${name} painted`,
    120000,
  )
  renameSync(probe, file)
  console.log(`screenshot: ${file}`)
  return file
}

// Clicks there, then moves the pointer off the page so that no hover shows in the next shot.
function clickAt(wid, box) {
  const x = Math.round(box.x + box.width / 2)
  const y = Math.round(box.y + box.height / 2)
  run('xdotool', ['mousemove', '--window', wid, String(x), String(y), 'click', '1'])
  run('xdotool', ['mousemove', '1279', '799'])
}

const app = spawn(bin, [], { env, stdio: ['ignore', 'pipe', 'pipe'] })
let stderr = ''
app.stderr.on('data', (d) => (stderr += d))
const twin = startApp(bin, twinHome.env)
const browser = await launchBrowser()
let failed = false
try {
  const wid = await until(() => {
    const r = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^KYV'], { encoding: 'utf8' })
    return r.status === 0 && r.stdout.trim().split('\n')[0]
  }, 'the window', 60000)
  const full = geometry(wid)
  console.log(`window ${wid}: ${full.width}x${full.height}`)

  // The twin's page at the window's size says where things are.
  const page = await browser.context.newPage()
  await page.setViewportSize({ width: full.width, height: full.height })
  await page.goto(await twin.url)
  await page.waitForSelector('.home .list-empty')
  const boxOf = async (sel) => {
    const box = await page.locator(sel).first().boundingBox()
    check(box, `${sel} is on the page`)
    return box
  }

  run('xdotool', ['mousemove', '1279', '799'])
  let before = await settled('home')
  for (const name of ['focus', 'calendar', 'archive', 'timer', 'about', 'settings']) {
    clickAt(wid, await boxOf(`.sidebar a[href="/${name}"]`))
    before = await settled(name, before)
  }

  const lite = await boxOf('.nav-lite')
  clickAt(wid, lite)
  await until(() => {
    const g = geometry(wid)
    return g.width === 500 && g.height === 430
  }, 'the window at 500x430')
  before = await settled('lite', before)

  await page.setViewportSize({ width: 500, height: 430 })
  await page.goto(new URL('/lite', page.url()).href)
  const back = await boxOf('.lite-full')
  clickAt(wid, back)
  await until(() => {
    const g = geometry(wid)
    return g.width === full.width && g.height === full.height
  }, `the window back at ${full.width}x${full.height}`)
  before = await settled('after-lite', before)
  console.log(`ok   Lite resized the window and gave its size back`)

  // Captures hide the window first: what they hold is the painted root alone, none of the
  // window's pixels. The root gets a colour the page never shows.
  run('xsetroot', ['-solid', ROOT])
  await page.setViewportSize({ width: full.width, height: full.height })
  await page.goto(new URL('/screenshot', page.url()).href)
  clickAt(wid, await boxOf('.sidebar a[href="/screenshot"]'))
  before = await settled('screenshot', before)
  await page.locator('.shot-full').click()
  const image = await boxOf('.shot-image')
  clickAt(wid, await boxOf('.shot-full'))
  before = await settled('capture-full', before)
  const shown = { x: full.x + image.x + 4, y: full.y + image.y + 4, width: image.width - 8, height: image.height - 8 }
  const fullShare = rootShare(before, shown)
  check(fullShare > 0.99, `the full-screen capture shows the root alone (${fullShare} of it is the root's colour)`)

  // Region capture, from the screenshot page and from the composer: the captured screen lies
  // behind the page, which covers the window.
  await page.locator('.shot-region').click()
  await page.locator('.all-screen-help').waitFor()
  await page.mouse.click(300, 300)
  const cancel = await boxOf('.annotate-cancel')
  await page.locator('.annotate-cancel').click()
  const regionCapture = async (name, open) => {
    clickAt(wid, await open())
    const shot = await settled(name, before)
    const share = rootShare(shot, geometry(wid))
    check(share > 0.9, `${name}: the capture behind the page is the root alone (${share} of the window)`)
    // Without a window manager the keys do not come back to the page after it was hidden, so Esc
    // cannot leave: a click picks a one-pixel region, and the annotator's Cancel leaves.
    run('xdotool', ['mousemove', '600', '400', 'click', '1'])
    const annotating = await settled(`${name}-annotator`, shot)
    clickAt(wid, cancel)
    before = await settled(`${name}-left`, annotating)
  }
  await regionCapture('capture-region', () => boxOf('.shot-region'))
  await page.goto(new URL('/', page.url()).href)
  clickAt(wid, await boxOf('.sidebar a[href="/"]'))
  before = await settled('home-again', before)
  await regionCapture('capture-composer', () => boxOf('.composer-shot'))
  console.log(`ok   ${shots} screenshots; captures hold none of the window`)
} catch (err) {
  failed = true
  console.error(err.stack || String(err))
  console.error(`kyv-todo standard error:\n${stderr}`)
} finally {
  await browser.close()
  await stopApp(app)
  await stopApp(twin.child)
  home.remove()
  twinHome.remove()
}
process.exit(failed ? 1 : 0)
