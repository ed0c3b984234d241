// End-to-end update: the real kyv-todo in the sandbox build environment, pointed at a fake update
// site (catalogue and package file on one loopback origin), goes from a check to a verified
// package through the page's call layer in headless Chromium. The page follows the download by
// polling the state, as its update panel does; the first transfer breaks off and the next one
// resumes. The verified package is handed to the user: its folder opens with the desktop's opener
// (an xdg-open stand-in on PATH that records what it is given).
//   KYV_TODO_BIN=<kyv-todo-sandbox> node e2e/update.mjs
import { createHash, randomBytes } from 'node:crypto'
import { chmodSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { join } from 'node:path'
import { check, kyvBinary, makeHome, openPage, runScript } from './app.mjs'

const bin = kyvBinary()
const size = 3 * 1024 * 1024
const content = randomBytes(size)
const sha = createHash('sha256').update(content).digest('hex')
const name = 'kyv-todo-1.5.0.tar.gz'
const requests = []
let fileRequests = 0

// Paced so that the page sees the transfer in progress; the first answer stops at one third.
const site = createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1')
  requests.push({ path: url.pathname, range: req.headers.range || '', auth: req.headers.authorization || '' })
  if (url.pathname === '/api/v1/download/packages') {
    const pkg = {
      channel: 'stable', environment: 'sandbox', bundleId: 'com.tarvelo.kyv-todo', buildId: 'e2e', versionId: 42,
      appKey: 'kyv-todo', platform: 'linux-amd64', productVersion: '1.5.0', fileUrl: `/files/${name}`,
      fileSize: size, sha256Hash: sha, releaseNotes: ['Faster sync', 'Fewer clicks'],
    }
    res.writeHead(200, { 'Content-Type': 'application/json' })
    return res.end(JSON.stringify({ data: { packages: [pkg] } }))
  }
  if (url.pathname !== `/files/${name}`) {
    res.writeHead(404)
    return res.end()
  }
  fileRequests += 1
  const m = /^bytes=(\d+)-$/.exec(req.headers.range || '')
  const from = m ? Number(m[1]) : 0
  const headers = { 'Content-Length': String(size - from) }
  if (m) headers['Content-Range'] = `bytes ${from}-${size - 1}/${size}`
  res.writeHead(m ? 206 : 200, headers)
  const stop = fileRequests === 1 ? Math.floor(size / 3) : size
  for (let at = from; at < stop; at += 64 * 1024) {
    if (!res.write(content.subarray(at, Math.min(stop, at + 64 * 1024)))) await new Promise((r) => res.once('drain', r))
    await new Promise((r) => setTimeout(r, 15))
  }
  if (stop < size) res.destroy()
  else res.end()
})
await new Promise((r) => site.listen(0, '127.0.0.1', r))
const base = `http://127.0.0.1:${site.address().port}`

const home = makeHome({ KYV_ACCOUNT_BASE_URL: base, KYV_TEST_ACCESS_BASIC: 'gate:secret' })
const opened = join(home.home, 'opened')
const tools = join(home.home, 'bin')
mkdirSync(tools)
writeFileSync(join(tools, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`)
chmodSync(join(tools, 'xdg-open'), 0o755)
home.env.PATH = `${tools}:${process.env.PATH}`

await runScript(home, async (run) => {
  const page = await openPage(run, bin, home.env)

  const idle = await page.evaluate(() => window.__kyv.Update.GetState())
  check(idle.stage === 'idle' && idle.currentVersion === '1.4.11' && idle.platform === 'linux-amd64', `idle (${JSON.stringify(idle)})`)

  const checked = await page.evaluate(() => window.__kyv.Update.CheckForUpdates())
  check(checked.stage === 'available' && checked.latestVersion === '1.5.0', `an update is available (${JSON.stringify(checked)})`)
  check(JSON.stringify(checked.releaseNotes) === '["Faster sync","Fewer clicks"]', 'with its release notes')

  // Start, then follow the state as the page does, keeping every change it could show.
  const seen = await page.evaluate(async () => {
    const U = window.__kyv.Update
    const states = [await U.StartDownload()]
    for (let i = 0; i < 1200; i++) {
      const s = await U.GetState()
      const last = states[states.length - 1]
      if (s.stage !== last.stage || s.receivedBytes !== last.receivedBytes || s.retryAttempt !== last.retryAttempt)
        states.push(s)
      if (!['downloading', 'verifying'].includes(s.stage)) break
      await new Promise((r) => setTimeout(r, 100))
    }
    return states
  })
  const ready = seen[seen.length - 1]
  check(ready.stage === 'ready' && ready.receivedBytes === size && ready.totalBytes === size, `ready (${JSON.stringify(ready)})`)
  const progress = seen.filter((s) => s.stage === 'downloading' && s.receivedBytes > 0 && s.receivedBytes < size)
  check(progress.length >= 3, `the page saw the transfer progress (${progress.map((s) => s.receivedBytes)})`)
  for (let i = 1; i < progress.length; i++)
    if (progress[i].retryAttempt === progress[i - 1].retryAttempt)
      check(progress[i].receivedBytes >= progress[i - 1].receivedBytes, 'progress never goes back within an attempt')
  check(seen.some((s) => s.retryAttempt === 1 && s.resuming), 'the second attempt resumed the partial file')
  const files = requests.filter((r) => r.path.startsWith('/files/'))
  check(files.length === 2 && files[0].range === '' && /^bytes=\d+-$/.test(files[1].range), `one break and one resume (${JSON.stringify(files)})`)
  const basic = `Basic ${Buffer.from('gate:secret').toString('base64')}`
  // The page's own scheduled check may add catalogue requests on a slow machine.
  const catalogue = requests.filter((r) => r.path.startsWith('/api/v1/download/'))
  const updates = [...catalogue, ...files]
  check(catalogue.length >= 1 && updates.every((r) => r.auth === basic), `every update request carried the sandbox gateway access (${JSON.stringify(updates)})`)

  const folder = join(home.home, 'cache', 'kyv-todo', 'updates', 'sandbox', `42-${sha}`)
  const file = join(folder, name)
  check(createHash('sha256').update(readFileSync(file)).digest('hex') === sha, 'the package on disk is the published one')
  check((statSync(folder).mode & 0o777) === 0o700 && (statSync(file).mode & 0o777) === 0o600, 'owner-only folder and file')

  // Install: verified again and handed to the user, never run.
  await page.evaluate(() => window.__kyv.Update.InstallUpdate())
  await page.waitForFunction(async () => (await window.__kyv.Update.GetState()).stage === 'installed', null, { timeout: 60000, polling: 200 })
  const installed = await page.evaluate(() => window.__kyv.Update.GetState())
  check(installed.installMode === 'manual' && installed.packageFolder === folder, `handed over (${JSON.stringify(installed)})`)
  const openAnswer = await page.evaluate((f) => window.__kyv.callByName('taskdeck/app.App.OpenPath', f).then((r) => JSON.stringify(r), (e) => 'error: ' + e.message), installed.packageFolder)
  check(openAnswer === 'null', `the page opened the folder (${openAnswer})`)
  // The opener runs on its own; wait for its record.
  // The shell creates the file before it writes the line: wait for the whole line.
  const recorded = () => existsSync(opened) && readFileSync(opened, 'utf8').endsWith('\n')
  for (let i = 0; i < 200 && !recorded(); i++) await new Promise((r) => setTimeout(r, 50))
  const given = existsSync(opened) ? readFileSync(opened, 'utf8').trim() : '(nothing)'
  check(given === folder, `the folder opened with the desktop opener (${given})`)
  check(run.app.child.exitCode === null, 'kyv-todo keeps running after the hand-over')
  const again = await page.evaluate(() => window.__kyv.Update.CheckForUpdates())
  check(again.stage === 'installed', 'no check after the hand-over')
  console.log('update: ok')
})
site.close()
