// The account's views as a user works with them: the real kyv-todo (sandbox build) serves the page
// headless; the maker's services, a model provider and a forward proxy are the test server of
// testing/services; the system browser is an xdg-open stand-in that logs the address and visits it;
// keys and sessions go to the keyring of the private D-Bus session (testing/keyring-session.sh).
// Chromium signs in from the account menu, sets up a model connection, checks for an update, sends
// feedback and changes the general settings by clicks and typing; screenshots stay as artifacts.
//   KYV_TODO_BIN=<kyv-todo-sandbox> KYV_SERVICES_BIN=<kyv-test-services> testing/keyring-session.sh node e2e/account-views.mjs
import { spawnSync } from 'node:child_process'
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { launchBrowser } from './browser.mjs'
import { browserStandIn, check, kyvBinary, makeHome, startApp } from './app.mjs'
import { startServices } from './services.mjs'
import { chooseOption, inEachAppearance, stepRunner, until } from './steps.mjs'

if (!process.env.DBUS_SESSION_BUS_ADDRESS) {
  console.log('SKIP: needs the private D-Bus session of testing/keyring-session.sh')
  process.exit(77)
}
const KEY = 'sk-e2e-4b1d-page-typed'
const bin = kyvBinary()
const services = await startServices()
const home = makeHome({ KYV_ACCOUNT_BASE_URL: services.account, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS })
const artifacts = process.env.KYV_E2E_ARTIFACTS || join(home.home, 'artifacts')
mkdirSync(artifacts, { recursive: true })
const opened = browserStandIn(home)

const run = stepRunner(artifacts)
const app = startApp(bin, home.env)
const browser = await launchBrowser()
const requestsTo = async (path) => (await services.requests()).filter((r) => r.path === path)
const go = async (path) => {
  await run.page.locator(`.side-item[href="${path}"]`).click()
  await run.page.waitForURL((u) => new URL(u).pathname === path)
}

try {
  const page = await run.open(browser, await app.url)

  await run.step('signed out: the footer offers sign-in and the hosted models ask for it', async () => {
    await page.locator('.account-signin').waitFor()
    await page.locator('.account-settings-link').click()
    await page.locator('.pro-settings').waitFor()
    await page.locator('.pro-hosted-block', { hasText: 'Sign in to use the hosted models.' }).waitFor()
    check(await page.locator('.pro-test').isDisabled(), 'testing the hosted models needs an account')
    check((await page.locator('.privacy-card').count()) === 0, 'no privacy card without a consent mode')
    await page.locator('.signin-card-button').waitFor()
    await run.shot('pro-settings-signed-out')
  })

  await run.step('sign in from the account menu', async () => {
    await page.locator('.account-signin').click()
    await page.locator('.account-trigger', { hasText: 'e2e@example.com' }).waitFor({ timeout: 60000 })
    const visited = readFileSync(opened, 'utf8').trim().split('\n')
    check(visited.length === 1 && visited[0].startsWith(`${services.account}/login?flow=flow-1`), `the browser got the address (${visited})`)
    await page.locator('.account-trigger').click()
    await page.locator('.account-credits', { hasText: 'Credits: 5.00' }).waitFor()
    await run.shot('account-menu')
    await page.keyboard.press('Escape')
    await until(async () => (await page.locator('.account-popup').count()) === 0, 'Esc closes the menu')
    await page.locator('.account-trigger').click()
    await page.locator('.account-popup').waitFor()
    await page.locator('.shell-main').click({ position: { x: 400, y: 300 } })
    await until(async () => (await page.locator('.account-popup').count()) === 0, 'a click outside closes the menu')
    // Signed in, the hosted models load.
    await page.locator('.pro-hosted-models', { hasText: 'hosted-tools' }).waitFor()
    await page.locator('.pro-account-email', { hasText: 'e2e@example.com' }).waitFor()
  })

  await run.step('model connection: a custom provider tested and saved; the key goes to the keyring, not the page', async () => {
    await chooseOption(page, '.pro-provider', 'Custom')
    await page.locator('.pro-base-url input').fill(`${services.provider}/v1`)
    await page.locator('.pro-model input').fill('m-e2e')
    await page.locator('.pro-key input').fill(KEY)
    await page.locator('.pro-test').click()
    await page.locator('.pro-result.ok', { hasText: 'The model answered: pong' }).waitFor()
    const asked = (await services.providerRequests()).at(-1)
    check(asked.path === '/v1/chat/completions' && asked.headers.Authorization === `Bearer ${KEY}`, `the provider got the typed key (${asked.path})`)
    // Changing a field drops the result of the test.
    await page.locator('.pro-model input').fill('m-e2e2')
    await until(async () => (await page.locator('.pro-result').count()) === 0, 'the test result reset')
    await page.locator('.pro-model input').fill('m-e2e')
    await page.locator('.pro-save').click()
    await page.locator('.pro-result.ok', { hasText: 'Saved.' }).waitFor()
    check((await page.locator('.pro-key input').inputValue()) === '', 'the key field is empty after saving')
    check((await page.locator('.pro-key input').getAttribute('placeholder')) === 'A key is stored; leave empty to keep it', 'it says a key is stored')
    const items = spawnSync('secret-tool', ['search', '--all', 'xdg:schema', 'kyv.todo.Credential'], { encoding: 'utf8' })
    check(`${items.stdout}${items.stderr}`.includes(`secret = ${KEY}`), 'secret-tool finds the key')
    // Back on the page later, the key is not shown and the stored one still works.
    await go('/about')
    await page.goBack()
    await page.locator('.pro-base-url input').waitFor()
    check((await page.locator('.pro-key input').inputValue()) === '', 'the key is never shown back')
    check((await page.locator('.pro-base-url input').inputValue()) === `${services.provider}/v1`, 'the base URL was saved')
    await page.locator('.pro-test').click()
    await page.locator('.pro-result.ok', { hasText: 'pong' }).waitFor()
    check(!(await page.content()).includes(KEY), 'the page holds no key')
    // A refused save says why and keeps the field.
    await page.locator('.pro-base-url input').fill('http://user:pw@example.com/v1')
    await page.locator('.pro-key input').fill('another')
    await page.locator('.pro-save').click()
    await page.locator('.pro-result.fail', { hasText: 'Not saved: invalid endpoint base' }).waitFor()
    await page.locator('.pro-base-url input').fill(`${services.provider}/v1`)
    await page.locator('.pro-key input').fill('')
  })

  await run.step('screenshots of /pro-settings in both themes and languages', async () => {
    for (const [language, languageLabel, theme, themeLabel, title] of [
      ['en', 'English', 'dark', 'Dark', 'Assistant & account'],
      ['zh', '中文', 'dark', '深色', '助手与账号'],
      ['zh', '中文', 'light', '浅色', '助手与账号'],
      ['en', 'English', 'light', 'Light', 'Assistant & account'],
    ]) {
      await page.goto(new URL('/settings', page.url()).href)
      await page.locator('.settings-language').waitFor()
      await chooseOption(page, '.settings-language', languageLabel)
      await until(async () => (await page.evaluate(() => document.documentElement.lang)) === language, `language ${language}`)
      await chooseOption(page, '.settings-theme', themeLabel)
      await until(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === theme, `theme ${theme}`)
      await page.goto(new URL('/pro-settings', page.url()).href)
      await page.locator('.pro-settings h1', { hasText: title }).waitFor()
      await page.locator('.pro-base-url input').waitFor()
      // The account's appearance arrives after the start; the shot waits for it and its transitions.
      await until(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === theme, `theme ${theme} again`)
      await page.waitForTimeout(500)
      await run.shot(`pro-settings-${theme}-${language}`)
    }
    const saved = (await requestsTo('/api/v1/products/todo/preferences')).filter((r) => r.method === 'POST')
    check(saved.length >= 4, `the appearance went to the account (${saved.length})`)
    check((await page.evaluate(() => localStorage.getItem('theme'))) === null, 'not into the local preference')
  })

  await run.step('an update check in About finds the newer version and the notice shows it', async () => {
    await go('/about')
    await page.locator('.update-panel .update-check').click()
    await page.locator('.update-panel .update-stage', { hasText: 'An update is available' }).waitFor()
    await page.locator('.update-panel .update-versions', { hasText: 'Latest: 1.5.0' }).waitFor()
    await page.locator('.update-panel .update-notes', { hasText: 'Fewer clicks' }).waitFor()
    await page.locator('.update-notice .update-download').waitFor()
    await run.shot('about-update')
    await page.locator('.update-collapse').click()
    await page.locator('.update-chip', { hasText: 'Update 1.5.0' }).waitFor()
    await page.locator('.update-chip').click()
    await page.locator('.update-notice').waitFor()
    await page.locator('.update-dismiss').click()
    await until(async () => (await page.locator('.update-notice, .update-chip').count()) === 0, 'dismissed')
    check((await requestsTo('/api/v1/download/packages')).length >= 1, 'the catalogue was asked')
  })

  await run.step('general settings: the proxy saved, the launch statistic flips back when the change fails and stays as set', async () => {
    // The switches of the settings warn of a value they cannot show.
    const warnings = []
    const onConsole = (m) => m.text().includes('[ElSwitch]') && warnings.push(m.text())
    page.on('console', onConsole)
    await page.goto(new URL('/settings#network', page.url()).href)
    await page.locator('.proxy-switch').waitFor()
    check(await page.locator('.proxy-save').isDisabled(), 'nothing to save yet')
    await page.locator('.proxy-switch').click()
    await page.locator('.proxy-url input').fill(services.proxy)
    await page.locator('.proxy-save').click()
    await page.locator('.proxy-status', { hasText: 'Network settings saved.' }).waitFor()
    const network = await page.evaluate(() => window.__kyv.ProService.GetNetworkConfig())
    check(network.proxyEnabled === true && network.proxyUrl === services.proxy, `the proxy is set (${JSON.stringify(network)})`)

    // The bridge breaks down for the one call: the switch goes back and says so.
    const id = await page.evaluate(() => window.__kyv.methodId('taskdeck-pro/pro/service.ProService.SetLaunchStatistics'))
    const broken = (route) => (JSON.parse(route.request().postData() || '{}').id === id ? route.abort() : route.continue())
    await page.route('**/_kyv/call', broken)
    const launch = page.locator('.launch-switch')
    check(!(await launch.locator('input').isChecked()), 'the statistic starts off')
    await launch.click()
    await page.locator('.launch-error', { hasText: 'could not be changed' }).waitFor()
    check(!(await launch.locator('input').isChecked()), 'the switch flipped back')
    await page.unroute('**/_kyv/call', broken)
    await launch.click()
    await until(async () => (await requestsTo('/api/v1/public/product-journey')).length === 1, 'the first-launch record', 20000)
    check(await launch.locator('input').isChecked(), 'the switch stays on')
    check((await page.locator('.launch-error').count()) === 0, 'the error went')
    await run.shot('settings-general')

    // To the task list and back: the switch shows what is stored and writes nothing unasked.
    const writes = []
    const onRequest = (r) => r.url().endsWith('/_kyv/call') && JSON.parse(r.postData() || '{}').id === id && writes.push(r.postData())
    page.on('request', onRequest)
    try {
      for (const round of [1, 2]) {
        await go('/')
        await page.locator('.home').waitFor()
        await go('/settings')
        await until(async () => !(await launch.locator('input').isDisabled()), `the setting loaded (${round})`)
        check(await launch.locator('input').isChecked(), `the switch shows on (${round})`)
      }
      await inEachAppearance(page, '/settings', '.settings-title', ['Settings', '设置'], async (name) => {
        await until(async () => launch.locator('input').isChecked(), `the switch on in ${name}`)
        await page.locator('.general-launch').scrollIntoViewIfNeeded()
        await run.shot(`settings-launch-${name}`)
      })
      check((await page.evaluate(() => window.__kyv.ProService.LaunchStatisticsEnabled())) === true, 'the statistic stays on')
      check(writes.length === 0, `no write without a click: ${writes}`)
    } finally {
      page.off('request', onRequest)
      page.off('console', onConsole)
    }
    check(warnings.length === 0, `no switch warning: ${warnings}`)
  })

  await run.step('feedback: refused before any upload, a failed upload marks its file, then a ticket', async () => {
    await go('/feedback')
    const message = page.locator('.feedback-message textarea')
    await message.fill('字'.repeat(3501))
    await page.locator('.feedback-count.over', { hasText: '3501 / 3500' }).waitFor()
    await page.locator('.feedback-send').click()
    await page.locator('.feedback-problem', { hasText: '1 to 3500 characters' }).waitFor()

    const files = page.locator('.feedback-file-input')
    // A video one byte over its limit, handed over by path as a file picker does.
    const clip = join(home.home, 'clip.mp4')
    writeFileSync(clip, Buffer.alloc(47_185_921, 1))
    await files.setInputFiles(clip)
    await page.locator('.feedback-problem', { hasText: 'up to 45 MiB' }).waitFor()
    await files.setInputFiles([{ name: 'notes.svg', mimeType: 'image/svg+xml', buffer: Buffer.from('<svg/>') }])
    await page.locator('.feedback-problem', { hasText: 'Only PNG' }).waitFor()
    check((await page.locator('.feedback-file').count()) === 0, 'refused files are not listed')

    const png = Buffer.from('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8cfc0f01f0005000201a5f1a1e10000000049454e44ae426082', 'hex')
    await files.setInputFiles([
      { name: 'one.png', mimeType: 'image/png', buffer: png },
      { name: 'two.png', mimeType: 'image/png', buffer: png },
    ])
    await until(async () => (await page.locator('.feedback-file').count()) === 2, 'two files listed')
    await message.fill('The calendar forgets my filter.')
    await page.locator('.feedback-contact input').fill('Ann <ann@example.com>')
    await page.locator('.feedback-send').click()
    await page.locator('.feedback-problem', { hasText: 'single e-mail address' }).waitFor()
    await page.locator('.feedback-contact input').fill('ann@example.com')
    const before = (await services.proxyLog()).length
    await page.locator('.feedback-send').click()
    // Attachments go to the build's own address, here through the proxy, which refuses it.
    await page.locator('.feedback-problem', { hasText: 'could not be uploaded' }).waitFor({ timeout: 30000 })
    // (Other requests, like an automatic update check, go through the proxy too.)
    const tunnels = (await services.proxyLog()).slice(before).filter((e) => e.method === 'CONNECT')
    const own = `${new URL(process.env.KYV_SANDBOX_ORIGIN || 'https://unset.invalid').hostname}:443`
    check(tunnels.length === 1 && tunnels[0].target === own, `one upload tried, then it stopped (${JSON.stringify(tunnels)})`)
    check((await page.locator('.feedback-file.failed').count()) === 1, 'the first file is marked failed')
    await run.shot('feedback-failed-upload')

    while ((await page.locator('.feedback-file-remove').count()) > 0) await page.locator('.feedback-file-remove').first().click()
    await page.locator('.feedback-category label', { hasText: 'Suggestion' }).click()
    await page.locator('.feedback-send').click()
    await page.locator('.feedback-sent', { hasText: 'Thank you! Ticket ticket-1' }).waitFor({ timeout: 30000 })
    check((await message.inputValue()) === '', 'the message was cleared')
    const ticket = JSON.parse((await requestsTo('/api/v1/me/support/tickets'))[0].body)
    check(ticket.category === 'other' && ticket.content.startsWith('The calendar forgets my filter.'), `the ticket (${JSON.stringify(ticket)})`)
    check(ticket.content.endsWith('Reply contact: ann@example.com'), 'with the contact')
  })

  await run.step('sign out from the account menu', async () => {
    await page.locator('.account-trigger').click()
    await page.locator('.account-signout').click()
    await page.locator('.account-signin').waitFor()
    check((await page.evaluate(() => window.__kyv.ProService.AccountState())).loggedIn === false, 'signed out')
  })
} catch (err) {
  run.crashed(err, app)
} finally {
  await run.close(app, browser, home)
  await services.close()
}
process.exit(run.summary())
