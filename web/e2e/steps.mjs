// Named steps of a browser test: each runs on its own, a failure (or an error on the page) is
// counted and leaves a screenshot, and the run goes on with the next step.
import { join } from 'node:path'

export function createSteps(getPage, artifacts) {
  const counts = { passed: 0, failed: 0 }
  async function step(name, fn) {
    const page = getPage()
    const errors = []
    const onError = (e) => errors.push(e.message)
    page.on('pageerror', onError)
    try {
      await fn()
      if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`)
      counts.passed++
      console.log(`ok   ${name}`)
    } catch (err) {
      counts.failed++
      console.log(`FAIL ${name}: ${err.stack || err.message}`)
      await page.screenshot({ path: join(artifacts, `failed-${counts.passed + counts.failed}.png`) }).catch(() => {})
    } finally {
      page.off('pageerror', onError)
    }
  }
  return { step, counts }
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
export async function chooseOption(page, selectSel, text) {
  await page.locator(selectSel).click()
  await page.locator('.el-select-dropdown__item:visible', { hasText: text }).first().click()
}
