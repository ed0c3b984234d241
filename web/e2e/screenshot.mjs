// Takes screenshots of the built page (light and dark) against the stub bridge:
//   node e2e/screenshot.mjs <dist dir> <output prefix> [path]
import { launchBrowser } from './browser.mjs'
import { startStubServer } from './stub-server.mjs'

const [dist = 'dist', prefix = '/tmp/kyv-page', path = '/settings'] = process.argv.slice(2)
const server = await startStubServer(dist)
const browser = await launchBrowser()
try {
  const page = await browser.context.newPage()
  for (const theme of ['light', 'dark']) {
    await page.goto(`${server.url}/`)
    // The tab holds the stand-in bridge's session, as a start address gives it.
    await page.evaluate((t) => (localStorage.setItem('theme', t), sessionStorage.setItem('kyv-bridge-secret', 'stub')), theme)
    await page.goto(`${server.url}${path}`)
    await page.waitForSelector('.navbar')
    await page.screenshot({ path: `${prefix}-${theme}.png` })
    console.log(`${prefix}-${theme}.png`)
  }
} finally {
  await browser.close()
  server.close()
}
