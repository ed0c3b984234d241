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
import { createServer } from 'node:net'
import { browserStandIn, check, kyvBinary, makeHome, startApp, stopApp } from './app.mjs'
import { png } from './images.mjs'
import { startServices } from './services.mjs'
import { chooseOption, goTo, inEachAppearance, stepRunner, until } from './steps.mjs'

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
const dialog = (kind) => run.page.locator(`.task-preview-${kind}`)
// A loopback port that nothing listens on.
const deadPort = () =>
  new Promise((resolve) => {
    const server = createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })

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

  await run.step('signed out: the assistant, Break down, Rewrite, Find tasks and Tasks from image say an account is needed, with the sign-in button', async () => {
    const needed = { en: 'The assistant needs a signed-in account, also when you use your own API key.', zh: '助手需要登录账号才能使用，使用自己的 API 密钥时也一样。' }
    await goTo(page, '/')
    await page.locator('#todo-composer textarea').fill('Plan the trip')
    await page.locator('#todo-composer textarea').press('Enter')
    const row = page.locator('.active-list .task-row', { has: page.locator('.task-content', { hasText: 'Plan the trip' }) })
    await row.waitFor()
    // Each place shows the message and its sign-in button, never the backend's own words.
    const asksForAccount = async (where, language) => {
      await where.locator('.signin-text', { hasText: needed[language] }).waitFor({ timeout: 30000 })
      await where.locator('.signin-card-button').waitFor()
      check(!(await where.textContent()).includes('not logged in'), `no raw text in ${language}`)
    }
    await inEachAppearance(page, '/capture', '.quick-capture h1', ['Quick capture', '快速收集'], async (name) => {
      const language = name.endsWith('zh') ? 'zh' : 'en'
      await page.locator('.capture-notes textarea').fill('Standup:\n- call Bob')
      await page.locator('.capture-preview').click()
      await asksForAccount(dialog('capture'), language)
      await page.waitForTimeout(300)
      await run.shot(`signin-needed-capture-${name}`)
      await dialog('capture').locator('.preview-close').click()
      await dialog('capture').waitFor({ state: 'hidden' })

      await goTo(page, '/')
      for (const [action, kind] of [['.act-breakdown', 'breakdown'], ['.act-rewrite', 'rewrite']]) {
        await row.hover()
        await row.locator(action).click()
        await asksForAccount(dialog(kind), language)
        await dialog(kind).locator('.preview-close').click()
        await dialog(kind).waitFor({ state: 'hidden' })
      }
      const chooser = page.waitForEvent('filechooser')
      await page.locator('.composer-pick').click()
      await (await chooser).setFiles([{ name: 'list.png', mimeType: 'image/png', buffer: png(40, 30, 90) }])
      await page.locator('.composer-images .image-tasks').click()
      await asksForAccount(dialog('image'), language)
      await dialog('image').locator('.preview-close').click()
      await dialog('image').waitFor({ state: 'hidden' })
      await page.locator('.composer-images .thumb').hover()
      await page.locator('.composer-images .thumb-remove').click()

      if (!(await page.locator('.chat-panel').count())) await page.locator('.chat-fab').click()
      await asksForAccount(page.locator('.chat-panel .chat-foot'), language)
      check((await page.locator('.chat-panel .chat-input').count()) === 0, 'no input while signed out')
      await page.waitForTimeout(300)
      await run.shot(`signin-needed-assistant-${name}`)
      await page.locator('.chat-close').click()
    })
    // Signed out the appearance was this device's own; signed in it is the account's.
    await page.evaluate(() => ['theme', 'locale'].forEach((k) => localStorage.removeItem(k)))
    await goTo(page, '/pro-settings')
    await page.locator('.pro-settings').waitFor()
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
    // Opened signed in, the hosted provider "has" the account: no own key was ever stored.
    await page.reload()
    await page.locator('.pro-hosted-models', { hasText: 'hosted-tools' }).waitFor()
    await chooseOption(page, '.pro-provider', 'Custom')
    check((await page.locator('.pro-key input').getAttribute('placeholder')) === 'No key stored', 'no stored key claimed')
    await page.locator('.pro-base-url input').fill(`${services.provider}/v1`)
    await page.locator('.pro-model input').fill('m-e2e')
    await page.locator('.pro-test').click()
    await page.locator('.pro-result.fail', { hasText: 'The test failed: Enter an API key: none is stored for this connection.' }).waitFor({ timeout: 60000 })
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
    await page.locator('.pro-result.fail', { hasText: 'Not saved: http://example.com/v1 is not a usable address' }).waitFor()
    check(!(await page.locator('.pro-result.fail').textContent()).includes('pw'), 'the typed password is not repeated')
    await page.locator('.pro-base-url input').fill(`${services.provider}/v1`)
    await page.locator('.pro-key input').fill('')
  })

  await run.step('own-key connection errors in plain words, with the address, in both themes and languages', async () => {
    const dead = `http://127.0.0.1:${await deadPort()}/v1`
    const elsewhere = 'http://gpu-box.example:11434/v1'
    const texts = {
      en: [`The server at ${dead} could not be reached`, `${elsewhere} uses plain http, which is allowed only to this computer`, 'Enter the key for this provider and address'],
      zh: [`无法连接 ${dead} 上的服务器`, `${elsewhere} 使用明文 http，仅允许连接本机`, '请输入此服务商和地址的密钥'],
    }
    await inEachAppearance(page, '/pro-settings', '.pro-settings h1', ['Assistant & account', '助手与账号'], async (name) => {
      const [unreachable, plainHttp, otherKey] = texts[name.endsWith('zh') ? 'zh' : 'en']
      await page.locator('.pro-base-url input').fill(dead)
      check((await page.locator('.pro-key input').getAttribute('placeholder')) === otherKey, 'the stored key is for another address')
      await page.locator('.pro-key input').fill('sk-e2e-nobody-listens')
      await page.locator('.pro-test').click()
      await page.locator('.pro-result.fail', { hasText: unreachable }).waitFor({ timeout: 60000 })
      const shown = await page.locator('.pro-result.fail').textContent()
      check(!/corehost|managed|pmr-/.test(shown), `no raw text (${shown})`)
      await page.waitForTimeout(300)
      await run.shot(`pro-settings-unreachable-${name}`)
      await page.locator('.pro-base-url input').fill(elsewhere)
      await page.locator('.pro-test').click()
      await page.locator('.pro-result.fail', { hasText: plainHttp }).waitFor({ timeout: 60000 })
      await run.shot(`pro-settings-plain-http-${name}`)
      await page.locator('.pro-key input').fill('')
    })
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

  await run.step('in both languages: the proxy Save beside the address, the feedback file picker in the page language', async () => {
    const png = Buffer.from('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8cfc0f01f0005000201a5f1a1e10000000049454e44ae426082', 'hex')
    for (const [language, languageLabel, choose, none] of [
      ['zh', '中文', '选择文件', '未选择文件'],
      ['en', 'English', 'Choose files', 'No file chosen'],
    ]) {
      await go('/settings')
      await chooseOption(page, '.settings-language', languageLabel)
      await until(async () => (await page.evaluate(() => document.documentElement.lang)) === language, `language ${language}`)
      const address = await page.locator('.proxy-url').boundingBox()
      const save = await page.locator('.proxy-save').boundingBox()
      check(
        Math.abs(address.y + address.height / 2 - (save.y + save.height / 2)) < 4 && save.x >= address.x + address.width,
        `Save beside the address (${JSON.stringify({ address, save })})`,
      )
      await page.locator('.general-network').screenshot({ path: join(artifacts, `settings-network-${language}.png`) })

      await go('/feedback')
      check(!(await page.locator('.feedback-file-input').isVisible()), "the browser's own file button is not shown")
      const button = page.locator('.feedback-file-choose')
      check((await button.textContent()).trim() === choose, `the picker's button: ${await button.textContent()}`)
      await page.locator('.feedback-file-none', { hasText: none }).waitFor()
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), button.click()])
      await chooser.setFiles([{ name: 'picked.png', mimeType: 'image/png', buffer: png }])
      await page.locator('.feedback-file', { hasText: 'picked.png' }).waitFor()
      check((await page.locator('.feedback-file-none').count()) === 0, 'no "no file" beside a picked file')
      await run.shot(`feedback-picker-${language}`)
      await page.locator('.feedback-file-remove').click()
    }
  })

  await run.step('sign out from the account menu', async () => {
    await page.locator('.account-trigger').click()
    await page.locator('.account-signout').click()
    await page.locator('.account-signin').waitFor()
    check((await page.evaluate(() => window.__kyv.ProService.AccountState())).loggedIn === false, 'signed out')
  })

  // Offline: another program whose account and update services cannot be reached.
  const offlineHome = makeHome({ KYV_ACCOUNT_BASE_URL: `http://127.0.0.1:${await deadPort()}`, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS })
  browserStandIn(offlineHome)
  const offline = startApp(bin, offlineHome.env)
  try {
    const quiet = await run.open(browser, await offline.url)
    await run.step('offline: sign-in, the update check and feedback say to check the network; the failure box closes', async () => {
      const texts = {
        en: ['The account service could not be reached. Check the network.', 'Checking…', 'Check failed', 'The check could not reach the update service.', 'The network is unreachable, so the feedback was not sent.'],
        zh: ['无法连接账号服务，请检查网络。', '正在检查…', '检查失败', '检查时无法连接更新服务。', '网络不可用，反馈未发送。'],
      }
      const method = 'taskdeck-pro/pro/update.Service.CheckForUpdates'
      const id = await quiet.evaluate((m) => window.__kyv.methodId(m), method)
      const isCheck = (route) => {
        const body = JSON.parse(route.request().postData() || '{}')
        return body.name === method || body.id === id
      }
      await inEachAppearance(quiet, '/about', '.update-panel .update-title', ['Updates', '更新'], async (name) => {
        const [network, checking, checkFailed, unreachable, feedback] = texts[name.endsWith('zh') ? 'zh' : 'en']
        await quiet.locator('.account-signin').click()
        await quiet.locator('.account-error', { hasText: network }).waitFor({ timeout: 30000 })
        await run.shot(`offline-signin-${name}`)
        await quiet.locator('.account-error-close').click()
        await until(async () => (await quiet.locator('.account-error').count()) === 0, 'the failure box closed')

        // The check is held at the bridge while the page shows it running.
        const held = []
        const hold = (route) => (isCheck(route) ? held.push(route) : route.continue())
        await quiet.route('**/_kyv/call', hold)
        await quiet.locator('.update-panel .update-check').click()
        await quiet.locator('.update-panel .update-stage', { hasText: checking }).waitFor()
        await until(() => held.length > 0, 'the check reached the bridge')
        for (const route of held) await route.continue()
        await quiet.unroute('**/_kyv/call', hold)
        await quiet.locator('.update-panel .update-error', { hasText: unreachable }).waitFor({ timeout: 60000 })
        await quiet.locator('.update-panel .update-stage', { hasText: checkFailed }).waitFor()
        await run.shot(`offline-about-${name}`)

        await go('/feedback')
        await quiet.locator('.feedback-message textarea').fill('The calendar forgets my filter.')
        await quiet.locator('.feedback-send').click()
        await quiet.locator('.feedback-problem', { hasText: feedback }).waitFor({ timeout: 60000 })
        await run.shot(`offline-feedback-${name}`)
      })
    })
  } finally {
    await stopApp(offline.child)
    offlineHome.remove()
  }
} catch (err) {
  run.crashed(err, app)
} finally {
  await run.close(app, browser, home)
  await services.close()
}
process.exit(run.summary())
