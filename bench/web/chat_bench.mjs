// Browser figures of the assistant panel in the real kyv-todo (headless Chromium, signed in to the
// remote services' test server, hosted models answering at once), each beside a limit taken in the
// same run:
// - Enter to the reply painted in the panel, beside SendChatRequest to its first "pro:chat:delta"
//   as the page's bare call layer sees it (goal: the panel adds under 16 ms);
// - a stored conversation of 500 messages with tables and a chart opened and painted, beside the
//   same texts painted as plain text (goal: ratio under 3 and under 300 ms).
//   KYV_TODO_BIN=<kyv-todo-sandbox> KYV_SERVICES_BIN=<kyv-test-services> testing/keyring-session.sh node bench/web/chat_bench.mjs
import { spawnSync } from 'node:child_process'
import { launchBrowser } from '../../web/e2e/browser.mjs'
import { browserStandIn, kyvBinary, makeHome, startApp, stopApp } from '../../web/e2e/app.mjs'
import { startServices } from '../../web/e2e/services.mjs'

if (!process.env.DBUS_SESSION_BUS_ADDRESS) {
  console.log('SKIP: needs the private D-Bus session of testing/keyring-session.sh')
  process.exit(77)
}
const RUNS = Number(process.env.KYV_BENCH_RUNS) || 9
const MESSAGES = 500
const median = (v) => v.slice().sort((a, b) => a - b)[Math.floor(v.length / 2)]
const ms = (x) => `${x.toFixed(1)} ms`

const bin = kyvBinary()
const services = await startServices()
const home = makeHome({ KYV_ACCOUNT_BASE_URL: services.account, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS })
browserStandIn(home)
const app = startApp(bin, home.env)
const browser = await launchBrowser()
let status = 0
try {
  const page = await browser.context.newPage()
  await page.setViewportSize({ width: 1280, height: 800 })
  await page.goto(await app.url)
  await page.locator('.chat-fab').click()
  await page.locator('.chat-panel .signin-card-button').click()
  await page.locator('.chat-input textarea').waitFor({ timeout: 60000 })

  // Enter to the reply painted: the frame after the new assistant message shows.
  const enter = []
  const bare = []
  for (let i = 0; i < RUNS; i++) {
    await page.locator('.chat-input textarea').fill(`ping ${i}`)
    enter.push(
      await page.evaluate(
        (n) =>
          new Promise((resolve) => {
            const box = document.querySelector('.chat-input textarea')
            const t0 = performance.now()
            const poll = () => {
              if (document.querySelectorAll('.chat-assistant').length > n) requestAnimationFrame(() => resolve(performance.now() - t0))
              else requestAnimationFrame(poll)
            }
            box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))
            poll()
          }),
        await page.locator('.chat-assistant').count(),
      ),
    )
    await page.locator('.chat-send').waitFor()
    bare.push(
      await page.evaluate(
        (n) =>
          new Promise((resolve) => {
            const id = `bench-bare-${n}-${Date.now()}`
            const t0 = performance.now()
            const off = window.__kyv.on('pro:chat:delta', (d) => {
              if (d?.requestId === id) {
                off()
                resolve(performance.now() - t0)
              }
            })
            window.__kyv.ProService.SendChatRequest(0, `bare ${n}`, id)
          }),
        i,
      ),
    )
  }
  const e = median(enter)
  const b = median(bare)
  console.log(`Enter to the reply painted: ${ms(e)}; limit: SendChatRequest to its delta ${ms(b)}; ratio ${(e / b).toFixed(2)}, the panel adds ${ms(e - b)} (goal: under 16 ms)`)

  // A conversation of 500 stored messages: a table in every reply, a chart in every tenth.
  const chart = '```todo-chart\n{"type":"bar","title":"Done","data":[{"label":"Mon","value":3},{"label":"Tue","value":5}]}\n```'
  const texts = []
  for (let i = 0; i < MESSAGES; i++)
    texts.push(i % 2 === 0 ? `question ${i}` : `Answer ${i}\n\n| task | due |\n|---|---|\n| #${i} call | today |\n| write | soon |${i % 10 === 9 ? `\n\n${chart}` : ''}`)
  const values = texts
    .map((t, i) => `(1, '${i % 2 ? 'assistant' : 'user'}', '${t.replaceAll("'", "''")}', '', '2026-12-17 00:00:00+00:00')`)
    .join(',')
  const db = `${home.home}/config/kyv-taskdeck/todos.db`
  const r = spawnSync('sqlite3', [db, `INSERT INTO pro_conversations (id, title, created_at, updated_at) VALUES (1000, 'bench', '2026-12-17 00:00:00+00:00', '2026-12-17 00:00:00+00:00');
INSERT INTO pro_messages (conversation_id, role, content, tool_json, created_at) VALUES ${values.replaceAll('(1,', '(1000,')};`], { encoding: 'utf8' })
  if (r.status !== 0) throw new Error(r.stderr)
  const opened = []
  const plain = []
  for (let i = 0; i < Math.min(RUNS, 5); i++) {
    await page.locator('.chat-new').click()
    await page.locator('.chat-history-toggle').click()
    await page.locator('.chat-history-open', { hasText: 'bench' }).waitFor()
    opened.push(
      await page.evaluate(
        (n) =>
          new Promise((resolve) => {
            const t0 = performance.now()
            const poll = () => {
              if (document.querySelectorAll('.chat-msg').length >= n && document.querySelector('.chat-chart canvas'))
                requestAnimationFrame(() => resolve(performance.now() - t0))
              else requestAnimationFrame(poll)
            }
            ;[...document.querySelectorAll('.chat-history-open')].find((b) => b.textContent.includes('bench')).click()
            poll()
          }),
        MESSAGES,
      ),
    )
    plain.push(
      await page.evaluate(
        (all) =>
          new Promise((resolve) => {
            const box = document.createElement('div')
            box.style.cssText = 'position:fixed;inset:0;overflow:auto;white-space:pre-wrap;background:#fff;z-index:9999'
            const t0 = performance.now()
            for (const t of all) {
              const d = document.createElement('div')
              d.textContent = t
              box.appendChild(d)
            }
            document.body.appendChild(box)
            requestAnimationFrame(() =>
              requestAnimationFrame(() => {
                const took = performance.now() - t0
                box.remove()
                resolve(took)
              }),
            )
          }),
        texts,
      ),
    )
  }
  const o = median(opened)
  const p = median(plain)
  console.log(`${MESSAGES} messages with tables and charts painted: ${ms(o)}; limit: the same texts painted plain ${ms(p)}; ratio ${(o / p).toFixed(2)} (goal: ratio under 3, under 300 ms)`)
} catch (err) {
  console.error(err.stack || String(err))
  console.error(app.stderr())
  status = 1
} finally {
  await browser.close()
  await stopApp(app.child)
  await services.close()
  home.remove()
}
process.exit(status)
