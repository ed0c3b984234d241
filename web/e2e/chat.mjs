// End-to-end: the assistant's chat through the page's call layer in headless Chromium. The real
// kyv-todo (sandbox build) signed in through the fake account service, its real core, the hosted
// model service on the account service's listener and a fake provider for the own key; the page
// records the "pro:chat:*" events.
//   KYV_TODO_BIN=<kyv-todo-sandbox> testing/keyring-session.sh node e2e/chat.mjs
import { startAccountService } from './account-service.mjs'
import { startProviderService } from './provider-service.mjs'
import { browserStandIn, check, coresOf, kyvBinary, makeHome, openPage, operationUUID, runScript, sql } from './app.mjs'
import { chatPage } from './chat-page.mjs'

if (!process.env.DBUS_SESSION_BUS_ADDRESS) {
  console.log('SKIP: needs the private D-Bus session of testing/keyring-session.sh')
  process.exit(77)
}
const KEY = 'sk-e2e-chat-4d2b8e61'
const bin = kyvBinary()
const account = await startAccountService({ userId: 'u-chat', email: 'chat@example.com' })
const provider = await startProviderService()
const home = makeHome({ KYV_ACCOUNT_BASE_URL: account.url, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS })
browserStandIn(home)

await runScript(home, async (run) => {
  try {
    const page = await openPage(run, bin, home.env)
    const { call, eventsOf, waitEvent: ended, names, signIn } = await chatPage(page)
    await signIn()

    // Hosted: a plain reply is one delta and done, succeeded at attempt 1, its row completed under
    // the Idempotency-Key the service received.
    check(!(await call('SaveConfig', { provider: 'hosted' }, '')).error, 'hosted saved')
    const sentPlain = await call('SendChatRequest', 0, '  hello  ', 'e2e-plain')
    check(sentPlain.value > 0, `a conversation (${JSON.stringify(sentPlain)})`)
    const conv = sentPlain.value
    await ended('e2e-plain')
    const plain = await eventsOf('e2e-plain')
    check(names(plain) === 'pro:chat:delta, pro:chat:done', `one delta then done (${names(plain)})`)
    check(plain[0].content === 'pong' && plain[0].convId === conv, `the reply (${JSON.stringify(plain[0])})`)
    const submission = await call('GetChatSubmission', 'e2e-plain')
    check(submission.value?.state === 'succeeded' && submission.value.attempt === 1, `succeeded at attempt 1 (${JSON.stringify(submission)})`)
    const completion = account.requests.filter((r) => r.path === '/api/v1/products/managed/v1/chat/completions').at(-1)
    const rows = (await call('GetAIRequests', conv)).value
    const model = rows.find((r) => r.kind === 'model' && r.requestId === 'e2e-plain')
    check(model?.state === 'completed', `the model row completed (${JSON.stringify(model)})`)
    check(model.serverRequestId === completion.headers['idempotency-key'], 'the server request id is the Idempotency-Key sent')

    // Own key: create_todo makes one trimmed task under the operation uuid of its dispatch id.
    check(!(await call('SaveConfig', { provider: 'custom', protocol: 'openai_chat', plan: '', baseUrl: `${provider.url}/v1`, model: 'm-e2e' }, KEY)).error, 'own key saved')
    provider.next({ calls: [{ id: 'call-1', name: 'create_todo', arguments: '{"content":"  buy \\"oat\\" milk  ","priority":1}' }] })
    provider.next({ text: 'Noted.' })
    check(!(await call('SendChatRequest', conv, 'remember milk', 'e2e-tool')).error, 'the tool message was accepted')
    await ended('e2e-tool')
    const tool = await eventsOf('e2e-tool')
    check(names(tool) === 'pro:chat:tool call, pro:chat:tool result, pro:chat:delta, pro:chat:done', `call, result, delta, done (${names(tool)})`)
    const toolRow = (await call('GetAIRequests', conv)).value.find((r) => r.kind === 'tool')
    check(toolRow?.state === 'succeeded', `the tool row succeeded (${JSON.stringify(toolRow)})`)
    const tasks = sql(home.dbPath, "SELECT id, uuid, content, priority FROM todos WHERE deleted_at IS NULL")
    check(tasks.length === 1 && tasks[0].content === 'buy "oat" milk' && tasks[0].priority === 1, `one trimmed task (${JSON.stringify(tasks)})`)
    check(tasks[0].uuid === operationUUID(toolRow.reference), `its uuid is the dispatch's operation uuid (${tasks[0].uuid})`)
    check(tool[1].toolResult === `{"id":${tasks[0].id}}`, `the result names the task (${tool[1].toolResult})`)
    const messages = (await call('GetMessages', conv)).value
    const toolMessage = messages.find((m) => m.role === 'tool')
    const toolJson = JSON.parse(toolMessage.toolJson)
    check(toolJson.name === 'create_todo' && JSON.parse(toolJson.args).content.includes('oat'), `the tool message's JSON (${toolMessage.toolJson})`)

    // A reused request id with other text, a request id over 128 bytes.
    check((await call('SendChatRequest', conv, 'other text', 'e2e-tool')).error === 'chat request identity mismatch', 'a reused request id is refused')
    check((await call('SendChatRequest', conv, 'x', 'r'.repeat(129))).error === 'a request id of at most 128 bytes is required', 'a long request id is refused')

    // A turn signed out of: "pending_unknown", no more events, no core after 5 s.
    provider.holdNext()
    const before = provider.requests.length
    check(!(await call('SendChatRequest', conv, 'never answered', 'e2e-out')).error, 'the held message was accepted')
    while (provider.requests.length === before) await new Promise((resolve) => setTimeout(resolve, 20))
    const pid = run.app.child.pid
    check(!(await call('Logout')).error, 'signed out')
    const deadline = Date.now() + 5000
    while (coresOf(pid) > 0 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50))
    check(coresOf(pid) === 0, `no core is left (${coresOf(pid)})`)
    await new Promise((resolve) => setTimeout(resolve, 500))
    check((await eventsOf('e2e-out')).length === 0, 'no event for the stopped turn')
    const out = sql(home.dbPath, "SELECT state, error FROM pro_chat_submissions WHERE request_id = 'e2e-out'")
    check(out[0]?.state === 'pending_unknown' && out[0].error === '请求已停止，请先核验执行记录', `pending_unknown (${JSON.stringify(out)})`)
    console.log('chat: ok')
  } finally {
    await provider.close()
    await account.close()
  }
})
