// Starts the real kyv-todo headless in a private home for an end-to-end test, and reads its
// database file with sqlite3.
import { spawn, spawnSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { launchBrowser } from './browser.mjs'

export function kyvBinary() {
  const bin = process.env.KYV_TODO_BIN
  if (!bin) {
    console.error('KYV_TODO_BIN must name the kyv-todo executable')
    process.exit(2)
  }
  // The page's bundle carries this name; a binary without it does not embed the web UI.
  if (!readFileSync(bin).includes('__kyv')) {
    console.error('kyv-todo does not embed the web UI')
    process.exit(1)
  }
  return bin
}

export function check(cond, message) {
  if (!cond) throw new Error(`check failed: ${message}`)
}

export function withTimeout(promise, ms, what) {
  let timer
  return Promise.race([
    promise,
    new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms))),
  ]).finally(() => clearTimeout(timer))
}

// A private home with the environment kyv-todo runs in.
export function makeHome(extraEnv = {}) {
  const home = mkdtempSync(join(tmpdir(), 'kyv-e2e-'))
  const runtime = join(home, 'run')
  mkdirSync(runtime)
  chmodSync(runtime, 0o700)
  const env = {
    PATH: process.env.PATH,
    LANG: 'C.UTF-8',
    TZ: process.env.TZ || 'UTC',
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_RUNTIME_DIR: runtime,
    KYV_UI: 'headless',
    KYV_UI_PORT: '0',
    ...extraEnv,
  }
  return {
    home,
    env,
    dbPath: join(home, 'config', 'kyv-taskdeck', 'todos.db'),
    remove: () => rmSync(home, { recursive: true, force: true }),
  }
}

// Runs kyv-todo to completion and returns its status and output.
export function runOnce(bin, env, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] })
    let out = ''
    let err = ''
    child.stdout.on('data', (d) => (out += d))
    child.stderr.on('data', (d) => (err += d))
    child.on('error', reject)
    child.on('close', (code) => resolve({ code, out, err }))
  })
}

// Starts the first instance and waits for the start URL it prints.
export function startApp(bin, env) {
  const child = spawn(bin, [], { env, stdio: ['ignore', 'pipe', 'pipe'] })
  let err = ''
  child.stderr.on('data', (d) => (err += d))
  const url = new Promise((resolve, reject) => {
    let out = ''
    child.stdout.on('data', (d) => {
      out += d
      const m = out.match(/^KYV_UI_URL=(\S+)$/m)
      if (m) resolve(m[1])
    })
    child.on('error', reject)
    child.on('close', (code) => reject(new Error(`kyv-todo ended with status ${code} before serving:\n${err}`)))
  })
  return { child, url: withTimeout(url, 30000, 'kyv-todo start URL'), stderr: () => err }
}

export function stopApp(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve()
  return new Promise((resolve) => {
    const kill = setTimeout(() => child.kill('SIGKILL'), 5000)
    child.on('close', () => {
      clearTimeout(kill)
      resolve()
    })
    child.kill('SIGTERM')
  })
}

// Rows of a query on the real database file, as objects.
export function sql(dbPath, query) {
  const r = spawnSync('sqlite3', ['-json', `file:${dbPath}?mode=ro`, query], { encoding: 'utf8' })
  if (r.status !== 0) throw new Error(`sqlite3 failed: ${r.stderr}`)
  return r.stdout.trim() ? JSON.parse(r.stdout) : []
}

// Starts kyv-todo and opens its page in a new headless browser, both kept in `run` (see
// runScript); answers the page once its call layer is up.
export async function openPage(run, bin, env) {
  run.app = startApp(bin, env)
  const startUrl = await run.app.url
  run.browser = await launchBrowser()
  const page = await run.browser.context.newPage()
  page.on('pageerror', (e) => console.error('page error:', e.message))
  await page.goto(startUrl)
  await page.waitForFunction(() => window.__kyv !== undefined, null, { timeout: 60000 })
  return page
}

// Runs one end-to-end script and ends the process with its status: `body(run)` keeps what it
// starts in `run.app` (startApp's answer) and `run.browser`; a failure prints the program's
// standard error; the browser, the program and the home go at the end.
export async function runScript(home, body) {
  const run = { app: null, browser: null }
  let status = 0
  try {
    await body(run)
  } catch (err) {
    console.error(err.stack || String(err))
    if (run.app) console.error(`kyv-todo standard error:\n${run.app.stderr()}`)
    status = 1
  } finally {
    if (run.browser) await run.browser.close()
    if (run.app) await stopApp(run.app.child)
    home.remove()
  }
  process.exit(status)
}

// The system browser as an xdg-open stand-in on the home's PATH: it logs each address it is given
// to the answered file, one a line, and visits it as the user's browser would.
export function browserStandIn(home) {
  const opened = join(home.home, 'opened')
  const tools = join(home.home, 'bin')
  mkdirSync(tools, { recursive: true })
  writeFileSync(
    join(tools, 'xdg-open'),
    `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\nexec '${process.execPath}' -e 'fetch(process.argv[1]).then((r) => r.text())' "$1"\n`,
  )
  chmodSync(join(tools, 'xdg-open'), 0o755)
  home.env.PATH = `${tools}:${home.env.PATH}`
  return opened
}

// The cores kyv-todo has running: its children that run kyv-core-todo (started from the file
// kyv-todo measured, so known by what they execute rather than by name).
export function coresOf(pid) {
  let n = 0
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8')
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      if (parent === pid && readlinkSync(`/proc/${entry}/exe`).endsWith('/kyv-core-todo')) n += 1
    } catch {
      // gone meanwhile
    }
  }
  return n
}

// The task uuid of an operation's digest, as every device computes it.
export function uuidFromDigest(digest) {
  const ns = Buffer.from('6ba7b8119dad11d180b400c04fd430c8', 'hex')
  const h = createHash('sha1').update(Buffer.concat([ns, Buffer.from(`kyv-todo:dispatch:${digest}`)])).digest().subarray(0, 16)
  h[6] = (h[6] & 0x0f) | 0x50
  h[8] = (h[8] & 0x3f) | 0x80
  const x = h.toString('hex')
  return `${x.slice(0, 8)}-${x.slice(8, 12)}-${x.slice(12, 16)}-${x.slice(16, 20)}-${x.slice(20)}`
}

// The task uuid of an operation key.
export function operationUUID(key) {
  return uuidFromDigest(createHash('sha256').update(`todo-dispatch-v1|${key}`).digest('hex'))
}
