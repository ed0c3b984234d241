// The views in the real WebKitGTK window under a virtual X server, clicked as a user clicks them
// (xdotool); screenshots of the screen stay as artifacts. Where to click comes from the same page
// laid out at the window's size in headless Chromium, served by a twin kyv-todo in a home of its own.
// Lite must shrink the real window to 500x430 and leaving it must give the size back (also after
// the page was reloaded in Lite), a screen capture (full screen, a region, a region for the
// composer) must hold none of the window, and a previewed HTML file whose CSS points at a local
// server in every way CSS can must not reach it.
//   xvfb-run ... KYV_TODO_BIN=<path to kyv-todo> [KYV_E2E_ARTIFACTS=<folder>] node e2e/window.mjs
import { spawn, spawnSync } from 'node:child_process'
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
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

// Pixels that differ between two shot files, in the whole screen or in a box of it. A compare that
// cannot read its files throws: read as "alike", it would pass every wait at once.
function changed(a, b, box) {
  const part = box ? `[${Math.round(box.width)}x${Math.round(box.height)}+${Math.round(box.x)}+${Math.round(box.y)}]` : ''
  const r = spawnSync('compare', ['-metric', 'AE', a + part, b + part, 'null:'], { encoding: 'utf8' })
  const n = Number.parseFloat(r.stderr)
  if (r.status > 1 || !Number.isFinite(n)) throw new Error(`compare ${a} ${b} failed: ${r.stderr || r.error}`)
  return n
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

// The root's share of a box of the shot, read again from the screen (into the same file) until it
// passes `want` or 30 s are up: a captured image may paint a moment after the view around it.
async function rootShareShown(file, box, want) {
  let share = rootShare(file, box)
  for (const end = Date.now() + 30000; share <= want && Date.now() < end; ) {
    await new Promise((r) => setTimeout(r, 200))
    screen(file)
    share = rootShare(file, box)
  }
  return share
}

// The screen once the page has painted and stopped changing (two shots in a row alike) and, when
// `before` names the shot before a click, shows another view than that.
async function settled(name, before = '', change = VIEW_CHANGE, ms = 120000) {
  const file = join(artifacts, `window-${name}.png`)
  const probe = join(artifacts, `window-${name}.probe.png`)
  let last = null
  await until(
    () => {
      const now = screen(probe)
      const same = last !== null && now.equals(last)
      last = now
      if (!same || Number(run('convert', [probe, '-format', '%k', 'info:'])) <= 8) return false
      return !before || changed(before, probe) > change
    },
    `${name} painted`,
    ms,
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

// Every request the previewed file's CSS might make lands here.
const hits = []
const lure = createServer((req, res) => {
  hits.push(req.url)
  res.writeHead(200, { 'Content-Type': 'image/png' })
  res.end()
})
await new Promise((r) => lure.listen(0, '127.0.0.1', r))
const lureUrl = `http://127.0.0.1:${lure.address().port}`
const files = join(home.home, 'files')
mkdirSync(files)
// Enough entries that the listing changes the screen as much as a new view does.
for (const name of 'abcdefghijkl') writeFileSync(join(files, `${name}-notes.txt`), name)
writeFileSync(
  join(files, 'styled.html'),
  `<h1 style="background:url(${lureUrl}/style-attribute.png)">Styled page</h1>
<style>@import "${lureUrl}/import.css"; h1{border-image:url(${lureUrl}/style-element.png) 30}
@font-face{font-family:lured;src:url(${lureUrl}/font.woff)} p{font-family:lured}</style>
<p style="background-image:image-set('${lureUrl}/image-set.png' 1x)">image set</p>
<p style="background:\\75 rl(${lureUrl}/escaped.png)">escaped</p>
<ul style="list-style-image:url(${lureUrl}/list.png);cursor:url(${lureUrl}/cursor.cur),auto"><li>item</li></ul>`,
)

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

  // A reload in Lite, from the window's own menu, twice: the full view still gets its size back,
  // and so does every later round trip.
  const sizeIs = (want) => () => {
    const g = geometry(wid)
    return g.width === want.width && g.height === want.height
  }
  const toLite = async () => {
    clickAt(wid, lite)
    await until(sizeIs({ width: 500, height: 430 }), 'the window at 500x430', 30000)
  }
  const toFull = async () => {
    clickAt(wid, back)
    await until(sizeIs(full), `the window back at ${full.width}x${full.height}`, 30000)
  }
  await toLite()
  const liteShot = await settled('lite-again', before)
  const input = await boxOf('.lite-input')
  const at = geometry(wid)
  const inputOnScreen = { x: at.x + input.x, y: at.y + input.y, width: input.width, height: input.height }
  const probe = join(artifacts, 'window-reload.probe.png')
  const inputDiffers = () => {
    screen(probe)
    return changed(liteShot, probe, inputOnScreen) > 200
  }
  for (let i = 1; i <= 2; i++) {
    // Typed text shows the reload happened: the reloaded page comes back without it.
    run('xdotool', ['mousemove', '--window', wid, String(Math.round(input.x + 20)), String(Math.round(input.y + input.height / 2)), 'click', '1'])
    await new Promise((r) => setTimeout(r, 500))
    run('xdotool', ['type', '--delay', '20', 'draft'])
    await until(inputDiffers, `the draft typed into Lite's input (${i})`, 30000)
    const typed = await settled(`lite-typed-${i}`, liteShot, 50)
    run('xdotool', ['mousemove', '--window', wid, '250', '415', 'click', '3'])
    await settled(`lite-menu-${i}`, typed, 500)
    run('xdotool', ['key', 'r'])
    run('xdotool', ['mousemove', '1279', '799'])
    await until(async () => !inputDiffers(), `reload ${i} shows Lite's input empty again`, 60000)
  }
  await toFull()
  before = await settled('after-lite-reload', liteShot)
  await toLite()
  await toFull()
  before = await settled('after-lite-round-trip', liteShot)
  console.log('ok   after reloads in Lite the window gets its size back, and on later round trips')

  // The explorer: the folder typed into its path box, then the file clicked.
  await page.setViewportSize({ width: full.width, height: full.height })
  await page.goto(new URL('/folder-explorer', page.url()).href)
  await page.locator('.explorer-path input').waitFor()
  clickAt(wid, await boxOf('.sidebar a[href="/folder-explorer"]'))
  before = await settled('explorer', before)
  // Keys go to the window under the pointer (there is no window manager): it stays on the box.
  const typePath = async () => {
    const box = await boxOf('.explorer-path input')
    run('xdotool', ['mousemove', '--window', wid, String(Math.round(box.x + 20)), String(Math.round(box.y + box.height / 2)), 'click', '1'])
    // A busy window may take the click's focus after the first keys arrive: wait, then type over
    // whatever the box holds.
    await new Promise((r) => setTimeout(r, 500))
    run('xdotool', ['key', 'ctrl+a'])
    run('xdotool', ['type', '--delay', '20', files])
    run('xdotool', ['key', 'Return'])
    run('xdotool', ['mousemove', '1279', '799'])
    // The box gives its focus (and blinking caret) up to the tree's empty part below the list.
    const tree = await boxOf('.explorer-tree')
    clickAt(wid, { x: tree.x, y: tree.y + tree.height - 40, width: tree.width, height: 20 })
  }
  await typePath()
  await page.locator('.explorer-path input').fill(files)
  await page.locator('.explorer-path input').press('Enter')
  const entry = '.explorer-entry[data-name="styled.html"]'
  await page.locator(entry).waitFor()
  // A window starved of CPU can lose typed keys: a path that was not listed is typed again.
  for (let attempt = 1; ; attempt++) {
    try {
      before = await settled('explorer-listed', before, 2000, attempt < 3 ? 40000 : 120000)  // a list of names changes less than a view
      break
    } catch (e) {
      if (attempt >= 3) throw e
      console.log(`the path was not listed after attempt ${attempt}: typing it again`)
      await typePath()
    }
  }
  clickAt(wid, await boxOf(entry))
  const shot = await settled('explorer-styled-html', before)
  // The twin's frame shows what the window's shows: the sanitised page, with no address left.
  await page.locator(entry).click()
  const frame = page.locator('iframe.preview-render')
  const srcdoc = await frame.getAttribute('srcdoc')
  check(srcdoc.includes('Styled page') && !srcdoc.includes(lureUrl), `sanitised: ${srcdoc}`)
  // The window's frame shows the page too: inside its edges the screen is more than a blank.
  const f = await frame.boundingBox()
  const g = geometry(wid)
  const crop = `${Math.round(f.width - 16)}x${Math.round(f.height - 16)}+${Math.round(g.x + f.x + 8)}+${Math.round(g.y + f.y + 8)}`
  const colours = Number(run('convert', [shot, '-crop', crop, '-format', '%k', 'info:']))
  check(colours > 4, `the window's preview frame is blank (${colours} colours in ${crop})`)
  await new Promise((r) => setTimeout(r, 3000))
  check(hits.length === 0, `the previewed file reached the network: ${hits.join(', ')}`)
  console.log("ok   the previewed file's CSS reached no server from the window")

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
  const fullShare = await rootShareShown(before, shown, 0.99)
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
    const share = await rootShareShown(shot, geometry(wid), 0.9)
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
  lure.close()
  await stopApp(app)
  await stopApp(twin.child)
  home.remove()
  twinHome.remove()
}
process.exit(failed ? 1 : 0)
