// Named steps of an end-to-end script: each passes or fails on its own (page errors fail it too),
// a failure leaves a screenshot, and the run ends with the "N passed, N failed" line.
import { join } from 'node:path'
import { stopApp } from './app.mjs'

export function stepRunner(artifacts) {
  const run = { page: null, passed: 0, failed: 0 }
  run.step = async (name, fn) => {
    const page = run.page
    const errors = []
    const onError = (e) => errors.push(e.message)
    page.on('pageerror', onError)
    try {
      await fn()
      if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`)
      run.passed++
      console.log(`ok   ${name}`)
    } catch (err) {
      run.failed++
      console.log(`FAIL ${name}: ${err.stack || err.message}`)
      await page.screenshot({ path: join(artifacts, `failed-${run.passed + run.failed}.png`) }).catch(() => {})
    } finally {
      page.off('pageerror', onError)
    }
  }
  // Opens the page at the program's start URL in a new tab of the browser.
  run.open = async (browser, startUrl, viewport = { width: 1280, height: 800 }) => {
    run.page = await browser.context.newPage()
    await run.page.setViewportSize(viewport)
    await run.page.goto(startUrl)
    await run.page.waitForSelector('.home')
    return run.page
  }
  // A screenshot kept among the artifacts.
  run.shot = async (name) => {
    const file = join(artifacts, `${name}.png`)
    await run.page.screenshot({ path: file })
    console.log(`screenshot: ${file}`)
  }
  // A failure outside the steps, with what the program wrote to standard error.
  run.crashed = (err, app) => {
    run.failed++
    console.error(err.stack || String(err))
    console.error(`kyv-todo standard error:\n${app.stderr()}`)
  }
  // Closes the browser (if it started), stops the program and removes its home.
  run.close = async (app, browser, home) => {
    if (browser) await browser.close()
    await stopApp(app.child)
    home.remove()
  }
  run.summary = () => {
    console.log(`${run.passed} passed, ${run.failed} failed`)
    return run.failed === 0 && run.passed > 0 ? 0 : 1
  }
  return run
}

// The same steps for a script that swaps its page between steps.
export function createSteps(getPage, artifacts) {
  const run = stepRunner(artifacts)
  const step = (name, fn) => {
    run.page = getPage()
    return run.step(name, fn)
  }
  return { step, counts: run }
}

// Polls until fn answers something truthy.
export async function until(fn, what, ms = 10000) {
  const end = Date.now() + ms
  for (;;) {
    const v = await fn()
    if (v) return v
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

// Picks the option with that text in a component-library select.
// A click that lands while the page re-renders (the account's settings arriving) can leave the
// list closed, so the select is opened again until the option shows.
export async function chooseOption(page, selectSel, text) {
  const option = page.locator('.el-select-dropdown__item:visible', { hasText: text }).first()
  for (let attempt = 1; ; attempt++) {
    await page.locator(selectSel).click()
    try {
      await option.waitFor({ timeout: 10000 })
      break
    } catch (e) {
      if (attempt === 3) throw e
      await page.keyboard.press('Escape')
    }
  }
  await option.click()
}

// Drags `source` onto `target` until `done()` holds. A drop that lands while the page re-renders the
// list it started from is lost, so a drag that changed nothing is made again.
export async function dragUntil(source, target, done, what, options = {}) {
  for (let attempt = 1; ; attempt++) {
    await source.dragTo(target, options)
    try {
      return await until(done, what, 15000)
    } catch (e) {
      if (attempt === 3) throw e
    }
  }
}

// Opens `path` (with its query, if any) on the page's origin.
export async function goTo(page, path) {
  const target = new URL(path, page.url())
  await page.goto(target.href)
  await page.waitForURL((u) => new URL(u).pathname === target.pathname)
}

// Runs `shoot` on `path` in each theme and language (set in Settings, so they go to the account),
// once `title` shows in that language; the last pass leaves English and light.
export async function inEachAppearance(page, path, title, [en, zh], shoot) {
  for (const [language, languageLabel, theme, themeLabel, text] of [
    ['en', 'English', 'dark', 'Dark', en],
    ['zh', '中文', 'dark', '深色', zh],
    ['zh', '中文', 'light', '浅色', zh],
    ['en', 'English', 'light', 'Light', en],
  ]) {
    await goTo(page, '/settings')
    await page.locator('.settings-language').waitFor()
    await chooseOption(page, '.settings-language', languageLabel)
    await until(async () => (await page.evaluate(() => document.documentElement.lang)) === language, `language ${language}`)
    await chooseOption(page, '.settings-theme', themeLabel)
    await until(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === theme, `theme ${theme}`)
    await goTo(page, path)
    await page.locator(title, { hasText: text }).waitFor()
    // The account's appearance arrives after the start; the shot waits for it and its transitions.
    await until(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === theme, `theme ${theme} again`)
    await page.waitForTimeout(500)
    await shoot(`${theme}-${language}`)
  }
}
