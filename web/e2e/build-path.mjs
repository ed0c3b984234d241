// The web UI built as the build does it, from a copy of the project in a clone under a folder named
// "src" with a space in its path, its build folder beside it:
//   node e2e/build-path.mjs <npm> [work folder]
// The copy's node_modules is a tree of hard links to the installed one (copies across file
// systems), so every dependency lies under that path too, as it does in such a clone: a symbolic
// link would be resolved to where the packages really are.
import { spawnSync } from 'node:child_process'
import {
  copyFileSync,
  cpSync,
  existsSync,
  linkSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  readlinkSync,
  realpathSync,
  rmSync,
  symlinkSync,
} from 'node:fs'
import { tmpdir } from 'node:os'
import { join, relative } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'

const npm = process.argv[2] || 'npm'
const web = fileURLToPath(new URL('..', import.meta.url))
const work = realpathSync(mkdtempSync(join(process.argv[3] || tmpdir(), 'kyv-build-path-')))
const clone = join(work, 'src', 'my projects', 'kyv-todo')
const copy = join(clone, 'web')
const dist = join(clone, 'build', 'web', 'dist')
let passed = 0
let failed = 0

function check(cond, message) {
  if (!cond) throw new Error(message)
}

// `from` rebuilt at `to`: folders made, files hard-linked (copied where links cannot be made),
// symbolic links kept as they are.
let linkable = true
function linkTree(from, to) {
  mkdirSync(to, { recursive: true })
  for (const e of readdirSync(from, { withFileTypes: true })) {
    const a = join(from, e.name)
    const b = join(to, e.name)
    if (e.isDirectory()) linkTree(a, b)
    else if (e.isSymbolicLink()) symlinkSync(readlinkSync(a), b)
    else if (linkable) {
      try {
        linkSync(a, b)
      } catch (err) {
        if (err.code !== 'EXDEV' && err.code !== 'EPERM') throw err
        linkable = false
        copyFileSync(a, b)
      }
    } else copyFileSync(a, b)
  }
}

// Every message text of a message module as written, by key.
function texts(tree, prefix = '') {
  return Object.entries(tree).flatMap(([k, v]) => (typeof v === 'string' ? [[`${prefix}${k}`, v]] : texts(v, `${prefix}${k}.`)))
}

function files(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? files(join(dir, e.name)) : [join(dir, e.name)]))
}

try {
  cpSync(web, copy, {
    recursive: true,
    filter: (path) => !['node_modules', 'dist'].includes(relative(web, path).split('/')[0]),
  })
  const started = Date.now()
  linkTree(join(web, 'node_modules'), join(copy, 'node_modules'))
  console.log(`node_modules ${linkable ? 'linked' : 'copied'} in ${((Date.now() - started) / 1000).toFixed(1)} s`)

  const build = spawnSync(npm, ['run', '--silent', 'build', '--', '--logLevel', 'warn'], {
    cwd: copy,
    env: { ...process.env, KYV_WEB_OUT_DIR: dist },
    encoding: 'utf8',
    timeout: 480000,
  })
  try {
    check(build.status === 0, `the build at "${copy}" failed (${build.status ?? build.signal ?? build.error}):\n${build.stdout}${build.stderr}`)
    check(existsSync(join(dist, 'index.html')), `no index.html in "${dist}"`)
    passed++
    console.log(`ok   the web UI builds at "${copy}" into "${dist}"`)
  } catch (err) {
    failed++
    console.log(`FAIL ${err.message}`)
  }

  if (failed === 0) {
    try {
      // The page's own messages were compiled: none with a placeholder is left as written.
      const { default: en } = await import(pathToFileURL(join(copy, 'src', 'i18n', 'en.js')).href)
      const written = texts(en).filter(([, text]) => /\{\w+\}/.test(text) && /^[\x20-\x7e]+$/.test(text) && !/["'\\`]/.test(text))
      check(written.length >= 10, `only ${written.length} messages with a placeholder to look for`)
      const code = files(dist)
        .filter((f) => f.endsWith('.js'))
        .map((f) => readFileSync(f, 'utf8'))
        .join('\n')
      const left = written.filter(([, text]) => code.includes(text)).map(([key]) => key)
      check(left.length === 0, `messages shipped as written, not compiled: ${left.join(', ')}`)
      passed++
      console.log(`ok   the page's messages are compiled (${written.length} looked for)`)
    } catch (err) {
      failed++
      console.log(`FAIL ${err.message}`)
    }
  }
} finally {
  rmSync(work, { recursive: true, force: true })
}
console.log(`${passed} passed, ${failed} failed`)
process.exit(failed ? 1 : 0)
