// End-to-end: chat turns that are replaced, refused or carry much, through the page's call layer
// in headless Chromium. The real kyv-todo (sandbox build) signed in through the fake account
// service, its real core, the hosted model service on the account service's listener (delays,
// refusals and request statuses scripted) and a fake provider for the own key.
//   KYV_TODO_BIN=<kyv-todo-sandbox> testing/keyring-session.sh node e2e/chat-turns.mjs
import { startAccountService } from './account-service.mjs'
import { chatPage } from './chat-page.mjs'
import { startProviderService } from './provider-service.mjs'
import { browserStandIn, check, kyvBinary, makeHome, openPage, runScript } from './app.mjs'

if (!process.env.DBUS_SESSION_BUS_ADDRESS) {
  console.log('SKIP: needs the private D-Bus session of testing/keyring-session.sh')
  process.exit(77)
}
const COMPLETIONS = '/api/v1/products/managed/v1/chat/completions'
const bin = kyvBinary()
const account = await startAccountService({ userId: 'u-turns', email: 'turns@example.com' })
const provider = await startProviderService()
const home = makeHome({ KYV_ACCOUNT_BASE_URL: account.url, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS })
browserStandIn(home)
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const completions = () => account.requests.filter((r) => r.path === COMPLETIONS)

await runScript(home, async (run) => {
  try {
    const page = await openPage(run, bin, home.env)
    const { call, eventsOf, waitEvent, names, signIn } = await chatPage(page)
    await signIn()
    check(!(await call('SaveConfig', { provider: 'hosted' }, '')).error, 'hosted saved')

    // A second message during a slow turn stops the first with its reason; meanwhile its
    // conversation cannot be deleted; the slow answer, when it comes, reaches nobody.
    account.hosted.completions.push({ delayMs: 3000, status: 200, body: { id: 'late', choices: [{ index: 0, message: { role: 'assistant', content: 'too late' }, finish_reason: 'stop' }] } })
    const before = completions().length
    const slow = await call('SendChatRequest', 0, 'a slow question', 'turns-slow')
    check(slow.value > 0, `a conversation (${JSON.stringify(slow)})`)
    const conv = slow.value
    while (completions().length === before) await sleep(20)
    const busy = await call('DeleteConversations', [conv])
    check(busy.error === 'CONVERSATION_BUSY', `a busy conversation is kept (${JSON.stringify(busy)})`)
    check(!(await call('SendChatRequest', conv, 'the next question', 'turns-next')).error, 'the next message was accepted')
    await waitEvent('turns-next')
    check(names(await eventsOf('turns-next')) === 'pro:chat:delta, pro:chat:done', `the next turn answered (${names(await eventsOf('turns-next'))})`)
    const stopped = (await call('GetChatSubmission', 'turns-slow')).value
    check(stopped?.state === 'pending_unknown' && stopped.error === '请求已停止，请先核验执行记录', `the first stopped (${JSON.stringify(stopped)})`)
    await sleep(3500)
    check((await eventsOf('turns-slow')).length === 0, 'no event for the stopped turn')
    const replies = (await call('GetMessages', conv)).value.filter((m) => m.role === 'assistant').map((m) => m.content)
    check(JSON.stringify(replies) === '["pong"]', `only the next turn's reply is stored (${JSON.stringify(replies)})`)
    check(!completions().at(-1).body.includes('a slow question'), 'the stopped message is no part of the next turn')

    // A hosted refusal proven not executed and not charged ends "rejected" with its reason; the
    // same request id sent again runs attempt 2.
    const refusals = [
      ['turns-refused', undefined, '模型服务拒绝了请求，确认未执行且未扣费，可重试原消息'],
      ['turns-field', 'UNKNOWN_FIELD', '模型接口不接受请求参数，确认未执行且未扣费，请更新客户端后重试'],
    ]
    for (const [id, code, reason] of refusals) {
      account.hosted.completions.push({ status: 400, body: { error: { message: 'bad request' } } })
      account.hosted.status = { product_key: 'todo', state: 'settled', usage: null, actual_micro: 0, execution_state: 'not_executed' }
      if (code) account.hosted.status.error = { code, field: 'tools' }
      check(!(await call('SendChatRequest', 0, `try ${id}`, id)).error, `${id} accepted`)
      await waitEvent(id)
      const failed = (await eventsOf(id)).at(-1)
      check(failed.name === 'pro:chat:error' && failed.deliveryState === 'rejected' && failed.error === reason, `${id} rejected (${JSON.stringify(failed)})`)
      const rejected = (await call('GetChatSubmission', id)).value
      check(rejected?.state === 'rejected' && rejected.error === reason && rejected.attempt === 1, `${id} stored rejected (${JSON.stringify(rejected)})`)
      account.hosted.status = null
      check(!(await call('SendChatRequest', 0, `try ${id}`, id)).error, `${id} sent again`)
      await waitEvent(id, 'done')
      const again = (await call('GetChatSubmission', id)).value
      check(again?.state === 'succeeded' && again.attempt === 2, `${id} succeeded at attempt 2 (${JSON.stringify(again)})`)
    }

    // A conversation far over the chat budget still gets replies: the oldest entries give way.
    const word = 'budget '.repeat(3000)
    let long = 0
    for (let i = 0; i < 12; i += 1) {
      const id = `turns-long-${i}`
      const sent = await call('SendChatRequest', long, `entry-${i} ${word}`, id)
      check(sent.value > 0, `${id} accepted (${JSON.stringify(sent)})`)
      long = sent.value
      await waitEvent(id)
      check(names(await eventsOf(id)) === 'pro:chat:delta, pro:chat:done', `${id} answered (${JSON.stringify((await eventsOf(id)).at(-1))})`)
    }
    const last = completions().at(-1).body
    check(last.includes('entry-11') && last.includes('entry-10') && !last.includes('entry-0 '), 'the newest entries went, the oldest gave way')

    // 5,000 open tasks and an own key: the turn still gets its reply.
    const made = await page.evaluate(async () => {
      let n = 0
      for (let b = 0; b < 50; b += 1) {
        const batch = []
        for (let i = 0; i < 100; i += 1) batch.push(window.__kyv.Controller.AddTodo(JSON.stringify({ content: `open task ${b * 100 + i}` })))
        n += (await Promise.all(batch)).length
      }
      return n
    })
    check(made === 5000, `5,000 tasks made (${made})`)
    check(!(await call('SaveConfig', { provider: 'custom', protocol: 'openai_chat', plan: '', baseUrl: `${provider.url}/v1`, model: 'm-e2e' }, 'sk-e2e-turns-7c1f')).error, 'own key saved')
    check(!(await call('SendChatRequest', 0, 'how much is open?', 'turns-many')).error, 'the message with many tasks was accepted')
    await waitEvent('turns-many')
    const many = await eventsOf('turns-many')
    check(names(many) === 'pro:chat:delta, pro:chat:done' && many[0].content === 'pong', `a reply with 5,000 tasks (${JSON.stringify(many.at(-1))})`)
    check(provider.requests.at(-1).body.includes('open task 0'), 'the tasks went with the message')
    console.log('chat-turns: ok')
  } finally {
    await provider.close()
    await account.close()
  }
})
