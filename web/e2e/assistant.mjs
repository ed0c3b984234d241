// End-to-end: the assistant's connection through the page's call layer in headless Chromium. The
// real kyv-todo (sandbox build) with its real core, a fake model provider, and the fake account
// service with the hosted model service on its listener; the own key goes to the keyring of the
// private D-Bus session this test runs in (testing/keyring-session.sh), where secret-tool finds it.
//   KYV_TODO_BIN=<kyv-todo-sandbox> testing/keyring-session.sh node e2e/assistant.mjs
import { spawnSync } from 'node:child_process'
import { startAccountService } from './account-service.mjs'
import { startProviderService } from './provider-service.mjs'
import { browserStandIn, check, coresOf, kyvBinary, makeHome, openPage, runScript, withTimeout } from './app.mjs'

if (!process.env.DBUS_SESSION_BUS_ADDRESS) {
  console.log('SKIP: needs the private D-Bus session of testing/keyring-session.sh')
  process.exit(77)
}
const KEY = 'sk-e2e-7f3a9c1d-distinctive'
const bin = kyvBinary()
const account = await startAccountService({ userId: 'u-e2e', email: 'e2e@example.com' })
const provider = await startProviderService()
const home = makeHome({ KYV_ACCOUNT_BASE_URL: account.url, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS })
browserStandIn(home)

await runScript(home, async (run) => {
  try {
    const page = await openPage(run, bin, home.env)
    const call = (method, ...args) =>
      page.evaluate(
        ([m, a]) => window.__kyv.ProService[m](...a).then((value) => ({ value }), (e) => ({ error: e.message })),
        [method, args],
      )
    const custom = (protocol, extra = {}) => ({ provider: 'custom', protocol, plan: '', baseUrl: `${provider.url}/v1`, model: 'm-e2e', ...extra })

    // Signed out: an own key in each wire format, saved, then tested with the saved key.
    const headerOf = { openai_chat: 'authorization', openai_responses: 'authorization', anthropic_messages: 'x-api-key' }
    for (const [protocol, path] of [
      ['openai_chat', '/v1/chat/completions'],
      ['openai_responses', '/v1/responses'],
      ['anthropic_messages', '/v1/messages'],
    ]) {
      const saved = await call('SaveConfig', custom(protocol), KEY)
      check(!saved.error, `${protocol} saved (${saved.error})`)
      const tested = await call('TestConnection', custom(protocol), '')
      check(tested.value === 'pong', `${protocol} answered pong (${JSON.stringify(tested)})`)
      const seen = provider.requests.at(-1)
      check(seen.path === path, `${protocol} reached ${path} (${seen.path})`)
      const carrying = Object.entries(seen.headers).filter(([, v]) => String(v).includes(KEY)).map(([k]) => k)
      check(JSON.stringify(carrying) === JSON.stringify([headerOf[protocol]]), `${protocol}: the key only in ${headerOf[protocol]} (${carrying})`)
      check(!seen.body.includes(KEY), `${protocol}: no key in the body`)
    }

    // Refusals, each with its text and nothing changed.
    for (const [config, key, text] of [
      [{ provider: 'openai', protocol: 'openai_chat', plan: 'api', baseUrl: '', model: 'gpt' }, '', 'enter an API key to save a different provider or base URL'],
      [custom('openai_chat', { baseUrl: 'https://user:secret@api.example.com/v1' }), KEY, 'invalid endpoint base; use an http(s) origin and path without credentials, query or fragment'],
      [custom('openai_chat', { baseUrl: 'http://api.example.com/v1' }), KEY, 'invalid endpoint base; use an http(s) origin and path without credentials, query or fragment'],
      [custom('carrier_pigeon'), KEY, 'select a model API protocol'],
    ]) {
      const refused = await call('SaveConfig', config, key)
      check(refused.error === text, `refused with "${text}" (${JSON.stringify(refused)})`)
    }
    const config = await call('GetConfig')
    check(
      JSON.stringify(config.value) ===
        JSON.stringify({ provider: 'custom', protocol: 'anthropic_messages', plan: '', baseUrl: `${provider.url}/v1`, model: 'm-e2e', hasKey: true }),
      `the saved connection, with a key but not its text (${JSON.stringify(config)})`,
    )

    // The key is in the keyring.
    const items = spawnSync('secret-tool', ['search', '--all', 'xdg:schema', 'kyv.todo.Credential'], { encoding: 'utf8' })
    const found = `${items.stdout}${items.stderr}`
    check(/pro-byok-key/.test(found) && found.includes(`secret = ${KEY}`), `the keyring holds the key:\n${found}`)

    // The tests are journaled as connection tests of nobody signed in.
    const rows = (await call('GetAIRequests', 0)).value
    check(rows.length === 3, `three journal rows (${rows.length})`)
    for (const row of rows) {
      check(
        row.resource === 'connection-test' && row.requestId === 'connection-test' && row.authorization === 'byok' && row.state === 'completed',
        `a connection test's row (${JSON.stringify(row)})`,
      )
      check(!('principal' in row) && !JSON.stringify(row).includes(KEY), 'the row carries neither owner nor key')
    }

    // Signed in, the hosted service: its models, credits and a test with the account's token.
    await page.evaluate(async () => {
      window.__done = false
      window.__kyv.on('pro:login:done', () => (window.__done = true))
      await window.__kyv.eventsReady()
    })
    check(!(await call('BrowserLogin', 'en')).error, 'the sign-in started')
    await withTimeout(page.waitForFunction(() => window.__done, null, { timeout: 60000 }), 65000, 'pro:login:done')
    const models = await call('GetHostedModels')
    check(models.value?.length === 1 && models.value[0].id === 'hosted-tools', `hosted models (${JSON.stringify(models)})`)
    const credits = await call('GetHostedCredits')
    check(credits.value?.summary?.available_micro === 3000000 && credits.value.summary.total_micro === null, `credits (${JSON.stringify(credits)})`)
    check(!(await call('SaveConfig', { provider: 'hosted' }, '')).error, 'hosted saved')
    const hostedTest = await call('TestConnection', { provider: 'hosted' }, '')
    check(hostedTest.value === 'pong', `the hosted test answered (${JSON.stringify(hostedTest)})`)
    const completion = account.requests.filter((r) => r.path === '/api/v1/products/managed/v1/chat/completions').at(-1)
    check(/^Bearer at-\d+$/.test(completion.headers.authorization), `the bearer token (${completion.headers.authorization})`)
    const idempotency = completion.headers['idempotency-key']
    check(/^[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(idempotency), `a version-5 Idempotency-Key (${idempotency})`)
    const hostedRow = (await call('GetAIRequests', 0)).value[0]
    check(hostedRow.authorization === 'managed' && hostedRow.serverRequestId === idempotency, `the hosted row (${JSON.stringify(hostedRow)})`)
    const settled = await call('QueryAIRequest', hostedRow.reference)
    check(settled.value?.state === 'settled', `the hosted row settled by the service (${JSON.stringify(settled)})`)

    // Signing out while a test waits on a provider that does not answer ends its core.
    check(!(await call('SaveConfig', custom('openai_chat'), KEY)).error, 'own key saved again')
    provider.holdNext()
    const pending = call('TestConnection', custom('openai_chat'), '')
    const sent = provider.requests.length
    while (provider.requests.length === sent) await new Promise((resolve) => setTimeout(resolve, 20))
    const pid = run.app.child.pid
    check(coresOf(pid) === 1, `one core runs the test (${coresOf(pid)})`)
    check(!(await call('Logout')).error, 'signed out')
    const outcome = await withTimeout(pending, 5000, 'the test ends once signed out')
    check(outcome.error, `the test failed (${JSON.stringify(outcome)})`)
    const deadline = Date.now() + 5000
    while (coresOf(pid) > 0 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50))
    check(coresOf(pid) === 0, `no core is left (${coresOf(pid)})`)

    // The key is nowhere but in the keyring: not in the data folder, its logs or standard error.
    const grep = spawnSync('grep', ['-rla', KEY, home.home], { encoding: 'utf8' })
    check(grep.stdout.trim() === '', `no key in the home folder (${grep.stdout})`)
    check(!run.app.stderr().includes(KEY), 'no key on standard error')
    console.log('assistant: ok')
  } finally {
    await provider.close()
    await account.close()
  }
})
