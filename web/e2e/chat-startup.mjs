// End-to-end: the start-up of the real kyv-todo (sandbox build) over chats and tasks an earlier
// run left: queued and running messages are settled and an old-form task identity moves to its
// uuid, once; while that identity has a cloud revision the start-up refuses and changes nothing.
// The page reads the messages through its call layer in headless Chromium.
//   KYV_TODO_BIN=<kyv-todo-sandbox> node e2e/chat-startup.mjs
import { spawnSync } from 'node:child_process'
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { chatPage, uuidFromDigest } from './chat-page.mjs'
import { check, kyvBinary, makeHome, openPage, runScript, sql, startApp, stopApp } from './app.mjs'

const bin = kyvBinary()
const home = makeHome()
const DIGEST = 'd'.repeat(64)
const OLD = `kyv-ai-${DIGEST}`
const WHEN = '2030-01-01 00:00:00+00:00'
const MIGRATED = "SELECT value FROM pro_settings WHERE key = 'migration.task-operation-identity.v2'"

// What the program's daily logs hold.
function logs() {
  return readdirSync(home.home, { recursive: true })
    .filter((f) => f.endsWith('.log'))
    .map((f) => readFileSync(join(home.home, f), 'utf8'))
    .join('')
}

function write(script) {
  const r = spawnSync('sqlite3', [home.dbPath, script], { encoding: 'utf8' })
  if (r.status !== 0) throw new Error(`sqlite3 failed: ${r.stderr}`)
}

await runScript(home, async (run) => {
  // A first run makes the database.
  run.app = startApp(bin, home.env)
  await run.app.url
  await stopApp(run.app.child)
  run.app = null
  write(`
    DELETE FROM pro_settings WHERE key = 'migration.task-operation-identity.v2';
    INSERT INTO pro_conversations(id, title, created_at, updated_at) VALUES(1, 'left', '${WHEN}', '${WHEN}');
    INSERT INTO pro_messages(id, conversation_id, role, content, tool_json, created_at) VALUES
      (1, 1, 'user', 'never sent', '', '${WHEN}'), (2, 1, 'user', 'under way', '', '${WHEN}');
    INSERT INTO pro_chat_submissions(attempt, request_id, principal, environment, conversation_id, message_id, state, error, created_at, updated_at) VALUES
      (1, 'r-queued', 'ann@example.com', 'sandbox', 1, 1, 'queued', '', '${WHEN}', '${WHEN}'),
      (1, 'r-running', 'ann@example.com', 'sandbox', 1, 2, 'running', '', '${WHEN}', '${WHEN}');
    INSERT INTO todos(uuid, content, username, created_at, updated_at) VALUES('${OLD}', 'made by the assistant', 'local', '${WHEN}', '${WHEN}');
    CREATE TABLE IF NOT EXISTS "sync_items" ("scope" varchar(64),"uuid" varchar(64),"rev" integer,"server_rev" integer,"snapshot" text,"conflict" numeric,PRIMARY KEY ("scope","uuid"));
    INSERT INTO sync_items VALUES('acct', '${OLD}', 1, 5, '', 0);`)
  const states = () => sql(home.dbPath, 'SELECT request_id, state, error FROM pro_chat_submissions ORDER BY request_id')

  // The identity has a cloud revision: the start-up stops with its reason, nothing changed.
  let page = await openPage(run, bin, home.env)
  let chat = await chatPage(page)
  const refused = await chat.call('GetMessages', 1)
  check(refused.error === 'pro service is not initialized', `the assistant did not start (${JSON.stringify(refused)})`)
  check(logs().includes('task identity migration: oversized identity has a cloud revision'), 'the start-up error is logged')
  check(JSON.stringify(sql(home.dbPath, 'SELECT uuid FROM todos')) === JSON.stringify([{ uuid: OLD }]), 'the identity is kept')
  check(JSON.stringify(states().map((s) => s.state)) === '["queued","running"]', `the deliveries are kept (${JSON.stringify(states())})`)
  check(sql(home.dbPath, MIGRATED).length === 0, 'no migration mark')
  await run.browser.close()
  await stopApp(run.app.child)

  // Without it: settled deliveries the page reads, the identity moved, the mark written.
  write("DELETE FROM sync_items")
  page = await openPage(run, bin, home.env)
  chat = await chatPage(page)
  const messages = await chat.call('GetMessages', 1)
  const seen = (messages.value ?? []).map((m) => [m.content, m.requestId, m.deliveryState, m.deliveryError])
  check(
    JSON.stringify(seen) ===
      JSON.stringify([
        ['never sent', 'r-queued', 'not_sent', '发送前应用已退出，可重试原消息'],
        ['under way', 'r-running', 'pending_unknown', '执行期间应用已退出，请先核验请求记录'],
      ]),
    `the deliveries settled (${JSON.stringify(messages)})`,
  )
  const task = sql(home.dbPath, 'SELECT uuid, updated_at FROM todos')
  check(task.length === 1 && task[0].uuid === uuidFromDigest(DIGEST) && task[0].updated_at === WHEN, `the identity moved, its revision kept (${JSON.stringify(task)})`)
  check(JSON.stringify(sql(home.dbPath, MIGRATED)) === '[{"value":"complete"}]', 'the migration mark')
  await run.browser.close()
  run.browser = null
  await stopApp(run.app.child)

  // A further start changes nothing.
  run.app = startApp(bin, home.env)
  await run.app.url
  await stopApp(run.app.child)
  check(JSON.stringify(sql(home.dbPath, 'SELECT uuid, updated_at FROM todos')) === JSON.stringify(task), 'a second start moves nothing')
  check(JSON.stringify(states().map((s) => s.state)) === '["not_sent","pending_unknown"]', 'the settled states stay')
  console.log('chat-startup: ok')
})
