// End-to-end: voice input through the page's call layer in headless Chromium. The real kyv-todo
// (sandbox build) signed in through the fake account service, recording from a private sound
// server whose default source is a pipe this test writes a generated tone into.
//   KYV_TODO_BIN=<kyv-todo-sandbox> testing/keyring-session.sh node e2e/voice.mjs
import { randomUUID } from 'node:crypto'
import { startAccountService } from './account-service.mjs'
import { browserStandIn, check, kyvBinary, makeHome, openPage, runScript, withTimeout } from './app.mjs'
import { hasSoundServer, startSoundServer, tone } from './sound.mjs'

if (!process.env.DBUS_SESSION_BUS_ADDRESS) {
  console.log('SKIP: needs the private D-Bus session of testing/keyring-session.sh')
  process.exit(77)
}
if (!hasSoundServer()) {
  console.log('SKIP: no sound server to start')
  process.exit(77)
}
const bin = kyvBinary()
const account = await startAccountService({ userId: 'u-voice', email: 'voice@example.com' })
const home = makeHome({ KYV_ACCOUNT_BASE_URL: account.url, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS })
browserStandIn(home)

const sound = await startSoundServer(home)

await runScript(home, async (run) => {
  try {
    const page = await openPage(run, bin, home.env)
    const call = (method, ...args) =>
      page.evaluate(
        ([m, a]) => window.__kyv.ProService[m](...a).then((value) => ({ value }), (e) => ({ error: e.message })),
        [method, args],
      )
    await page.evaluate(async () => {
      window.__done = false
      window.__kyv.on('pro:login:done', () => (window.__done = true))
      await window.__kyv.eventsReady()
    })
    check((await call('StartTodoVoice', randomUUID(), true)).error === 'not logged in', 'signed out, no recording')
    check(!(await call('BrowserLogin', 'en')).error, 'the sign-in started')
    await withTimeout(page.waitForFunction(() => window.__done, null, { timeout: 60000 }), 65000, 'pro:login:done')

    // The tone reaches the service as base64 PCM under the capture id; the trimmed text comes back.
    const id = randomUUID()
    const started = await call('StartTodoVoice', id, true)
    check(!started.error, `recording (${started.error})`)
    sound.feed(tone())
    await new Promise((resolve) => setTimeout(resolve, 1500))
    const finished = await call('FinishTodoVoice', id)
    check(finished.value === 'buy oat milk', `the text (${JSON.stringify(finished)})`)
    const sent = account.requests.filter((r) => r.path === '/api/v1/products/managed/v1/audio/transcriptions')
    check(sent.length === 1 && sent[0].headers['idempotency-key'] === id, `one request under the capture id (${sent.length})`)
    const body = JSON.parse(sent[0].body)
    const pcm = Buffer.from(body.pcm, 'base64')
    let loud = 0
    for (let i = 0; i + 1 < pcm.length; i += 2) if (Math.abs(pcm.readInt16LE(i)) > 96) loud++
    check(body.consent === true && pcm.length >= 8000 && loud >= 160, `the tone as PCM (${pcm.length} bytes, ${loud} loud samples)`)

    // Signing out while recording discards the capture.
    const held = randomUUID()
    check(!(await call('StartTodoVoice', held, true)).error, 'recording again')
    check(!(await call('Logout')).error, 'signed out')
    check((await call('FinishTodoVoice', held)).error === 'TODO_VOICE_UNAVAILABLE', 'the recording is gone')
    console.log('voice: ok')
  } finally {
    sound.stop()
    await account.close()
  }
})
