// The folder explorer and file preview as a user works with them: the real kyv-todo serves the
// page headless, Chromium types a folder path and clicks through the tree; hostile HTML and SVG
// files must neither run script nor reach the network.
//   KYV_TODO_BIN=<path to kyv-todo> [KYV_E2E_ARTIFACTS=<folder>] node e2e/explorer.mjs
import { createServer } from 'node:http'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { launchBrowser } from './browser.mjs'
import { check, kyvBinary, makeHome, startApp } from './app.mjs'
import { stepRunner, until } from './steps.mjs'

const bin = kyvBinary()
const home = makeHome()
const artifacts = process.env.KYV_E2E_ARTIFACTS || join(home.home, 'artifacts')
mkdirSync(artifacts, { recursive: true })
const run = stepRunner(artifacts)

// Every request a previewed file might make lands here.
const hits = []
const lure = createServer((req, res) => {
  hits.push(req.url)
  res.writeHead(200, { 'Content-Type': 'image/png' })
  res.end()
})
await new Promise((r) => lure.listen(0, '127.0.0.1', r))
const lureUrl = `http://127.0.0.1:${lure.address().port}`

const files = join(home.home, 'files')
mkdirSync(join(files, 'sub', 'deeper'), { recursive: true })
mkdirSync(join(files, 'Empty'))
writeFileSync(join(files, 'sub', 'inner.txt'), 'inside\n')
writeFileSync(join(files, 'big.js'), 'const value = "<b>&";\n'.repeat(10000).slice(0, 200000))
writeFileSync(join(files, 'small.py'), 'def hello():\n    return "hi"\n')
writeFileSync(
  join(files, 'hostile.html'),
  `<h1>Hostile page</h1>
<script>fetch('${lureUrl}/script-fetch'); parent.document.title = 'pwned'</script>
<img src="${lureUrl}/remote-image.png" onerror="fetch('${lureUrl}/onerror')">
<form action="${lureUrl}/form"><input name="q"></form>
<iframe src="${lureUrl}/frame"></iframe>
<link rel="stylesheet" href="${lureUrl}/style.css">
<div style="background:url(${lureUrl}/css-image.png)">styled</div>
<a href="${lureUrl}/link">a link</a>`,
)
writeFileSync(
  join(files, 'hostile.svg'),
  `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="120" height="60" onload="fetch('${lureUrl}/svg-onload')">
<script>fetch('${lureUrl}/svg-script')</script>
<rect width="120" height="60" fill="#34c759"/><image href="${lureUrl}/svg-image.png" width="10" height="10"/>
</svg>`,
)
writeFileSync(join(files, 'notes.md'), '# Plans\n\n- first\n- second\n\n![remote](' + lureUrl + '/md-image.png)\n')
writeFileSync(join(files, 'empty.txt'), '')
writeFileSync(join(files, 'data.bin'), Buffer.from([0x41, 0x00, 0x42, 0x00]))
writeFileSync(
  join(files, 'pixel.png'),
  Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64'),
)

const app = startApp(bin, home.env)
const browser = await launchBrowser()
let page
const entryNames = () => page.locator('.explorer-list > .explorer-node > .explorer-entry .explorer-name').allTextContents()
const entry = (name) => page.locator(`.explorer-entry[data-name="${name}"]`)
try {
  page = await run.open(browser, await app.url)

  await run.step('an empty path warns; typing a folder and Enter lists it, folders first', async () => {
    await page.locator('.side-item[href="/folder-explorer"]').click()
    await page.locator('.explorer-hint').waitFor()
    await page.locator('.explorer-path input').press('Enter')
    await page.locator('.el-message', { hasText: 'Enter or choose a folder path' }).waitFor()
    await page.locator('.explorer-path input').fill(files)
    await page.locator('.explorer-path input').press('Enter')
    await page.locator('.explorer-list').waitFor()
    const names = await entryNames()
    check(
      JSON.stringify(names) ===
        JSON.stringify(['Empty', 'sub', 'big.js', 'data.bin', 'empty.txt', 'hostile.html', 'hostile.svg', 'notes.md', 'pixel.png', 'small.py']),
      `entries: ${names}`,
    )
  })

  await run.step('a folder opens on click; an empty folder becomes a leaf', async () => {
    await entry('sub').click()
    await entry('inner.txt').waitFor()
    await entry('deeper').waitFor()
    await entry('Empty').click()
    await until(async () => (await entry('Empty').locator('.explorer-arrow svg').count()) === 0, 'Empty as a leaf')
    await run.shot('explorer-tree')
  })

  await run.step('a missing folder keeps the typed path and shows the error', async () => {
    await page.locator('.explorer-path input').fill(join(files, 'missing'))
    await page.locator('.explorer-path input').press('Enter')
    await page.locator('.explorer-failed', { hasText: 'failed to read directory' }).waitFor()
    check((await page.locator('.explorer-path input').inputValue()) === join(files, 'missing'), 'the path stays in the box')
    await page.locator('.explorer-path input').fill(files)
    await page.locator('.explorer-open').click()
    await entry('big.js').waitFor()
  })

  await run.step('a 200,000-character script shows escaped, with line numbers and no colours', async () => {
    await entry('big.js').click()
    await page.locator('.preview-code').waitFor()
    const lines = await page.locator('.preview-code .code-line').count()
    check(lines === 9091, `lines: ${lines}`)
    check((await page.locator('.preview-code [class^="hljs-"]').count()) === 0, 'no highlight spans')
    const first = await page.locator('.preview-code .line-text').first().textContent()
    check(first === 'const value = "<b>&";', `first line: ${first}`)
    await run.shot('explorer-big-js')
  })

  await run.step('a small script is highlighted', async () => {
    await entry('small.py').click()
    await page.locator('.preview-code .hljs-keyword', { hasText: 'def' }).waitFor()
    await run.shot('explorer-code')
  })

  await run.step('hostile HTML renders without running script or fetching anything', async () => {
    await entry('hostile.html').click()
    const frame = page.locator('iframe.preview-render')
    await frame.waitFor()
    check((await frame.getAttribute('sandbox')) === '', 'sandboxed with no permissions')
    const srcdoc = await frame.getAttribute('srcdoc')
    check(srcdoc.startsWith('<!doctype html><html><head><meta http-equiv="Content-Security-Policy"'), 'policy first')
    check(!/<script|onerror|<form|<iframe|<link/i.test(srcdoc), `sanitised: ${srcdoc}`)
    await page.frameLocator('iframe.preview-render').locator('h1', { hasText: 'Hostile page' }).waitFor()
    await page.frameLocator('iframe.preview-render').locator('a', { hasText: 'a link' }).click()
    await run.shot('explorer-hostile-html')
    await page.locator('.show-source').click()
    await page.locator('.preview-code .line-text', { hasText: '<script>' }).first().waitFor()
    check((await page.title()) !== 'pwned', 'the script did not run')
  })

  await run.step('hostile SVG renders its shapes only', async () => {
    await entry('hostile.svg').click()
    await page.frameLocator('iframe.preview-render').locator('rect').waitFor()
    const srcdoc = await page.locator('iframe.preview-render').getAttribute('srcdoc')
    check(!/<script|onload|svg-image/i.test(srcdoc), `sanitised: ${srcdoc}`)
    await run.shot('explorer-hostile-svg')
  })

  await run.step('Markdown renders; images, binary and empty files show their notices', async () => {
    await entry('notes.md').click()
    await page.frameLocator('iframe.preview-render').locator('h1', { hasText: 'Plans' }).waitFor()
    await run.shot('explorer-markdown')
    await entry('pixel.png').click()
    await page.locator('img.preview-image').waitFor()
    await entry('data.bin').click()
    await page.locator('.preview-note', { hasText: 'This file cannot be previewed' }).waitFor()
    await entry('empty.txt').click()
    await page.locator('.preview-note', { hasText: 'This file is empty' }).waitFor()
  })

  await run.step('the panel expands; Esc restores it, then closes it', async () => {
    await entry('notes.md').click()
    await page.locator('.preview-expand', { hasText: 'Expand' }).click()
    await until(async () => !(await page.locator('.explorer-tree').isVisible()), 'the tree to hide')
    await run.shot('explorer-expanded')
    await page.keyboard.press('Escape')
    await page.locator('.explorer-tree').waitFor()
    await page.keyboard.press('Escape')
    await page.locator('.file-preview').waitFor({ state: 'detached' })
  })

  await run.step('the chosen folder comes back on the next visit', async () => {
    await page.locator('.side-item[href="/"]').click()
    await page.waitForSelector('.home')
    await page.locator('.side-item[href="/folder-explorer"]').click()
    await entry('hostile.html').waitFor()
    check((await page.locator('.explorer-path input').inputValue()) === files, 'the path box holds the root')
  })

  await run.step('no previewed file reached the network', async () => {
    check(hits.length === 0, `requests made: ${hits.join(', ')}`)
  })
} catch (err) {
  run.crashed(err, app)
} finally {
  lure.close()
  await run.close(app, browser, home)
}
process.exit(run.summary())
