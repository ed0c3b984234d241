// Browser figures of the task list with 10,000 open tasks in the real kyv-todo: time from
// navigation to the first 30 rows painted, and time to apply a search. The same-run limit of each
// is a bare page doing the same visible work (30 rows from the same data; the same filter over the
// same 10,000 texts), so the ratio says what the view costs above the browser's own floor.
//   KYV_TODO_BIN=<kyv-todo> node bench/web/list_bench.mjs
import { spawnSync } from 'node:child_process'
import { createServer } from 'node:http'
import { launchBrowser } from '../../web/e2e/browser.mjs'
import { kyvBinary, makeHome, startApp, stopApp } from '../../web/e2e/app.mjs'

const TASKS = 10000
const RUNS = 7
const bin = kyvBinary()
const home = makeHome()

const median = (v) => v.slice().sort((a, b) => a - b)[Math.floor(v.length / 2)]

function sqlite(q) {
  const r = spawnSync('sqlite3', [home.dbPath, q], { encoding: 'utf8' })
  if (r.status !== 0) throw new Error(r.stderr)
  return r.stdout
}

// The page polls for its rows and reports the time after the frame that paints them.
const paintedAfter = ([selector, count]) =>
  new Promise((resolve) => {
    const poll = () => {
      if (document.querySelectorAll(selector).length >= count) requestAnimationFrame(() => resolve(performance.now()))
      else requestAnimationFrame(poll)
    }
    poll()
  })

// The bare page: the same 30 rows and the same search, with no framework.
function barePage(contents) {
  return `<!doctype html><meta charset="utf-8"><title>bare</title><body><input id="q"><div id="list"></div>
<script>
const tasks = ${JSON.stringify(contents)};
const list = document.getElementById('list');
function render(rows) {
  list.textContent = '';
  for (const text of rows.slice(0, 30)) {
    const row = document.createElement('article'); row.className = 'task-row';
    const c = document.createElement('div'); c.textContent = text; row.append(c); list.append(row);
  }
}
render(tasks);
document.getElementById('q').addEventListener('input', (e) => {
  const n = e.target.value.trim().toLowerCase();
  render(tasks.filter((t) => t.toLowerCase().includes(n)));
});
</script>`
}

async function measure(page, url, rowSel, searchSel, term, expected) {
  const loads = []
  const searches = []
  for (let i = 0; i < RUNS; i++) {
    await page.goto(url, { waitUntil: 'commit' })
    loads.push(await page.evaluate(paintedAfter, [rowSel, 30]))
    const took = await page.evaluate(
      async ([sel, text, rows, want]) => {
        const input = document.querySelector(sel)
        const t0 = performance.now()
        input.value = text
        input.dispatchEvent(new Event('input', { bubbles: true }))
        const done = await new Promise((resolve) => {
          const check = () => {
            if (document.querySelectorAll(rows).length === want) requestAnimationFrame(() => resolve(performance.now()))
            else requestAnimationFrame(check)
          }
          check()
        })
        return done - t0
      },
      [searchSel, term, rowSel, expected],
    )
    searches.push(took)
  }
  return { load: median(loads), search: median(searches) }
}

const app0 = startApp(bin, home.env)
await app0.url
await stopApp(app0.child)
sqlite(`WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${TASKS})
INSERT INTO todos (created_at, updated_at, content, uuid, username, priority, completion_time_unknown,
                   planned_date, subtask_order)
SELECT datetime('2025-01-01', '+' || i || ' seconds') || '+00:00', datetime('2025-01-01', '+' || i || ' seconds') || '+00:00',
       'Task ' || i || CASE WHEN i % 1000 = 7 THEN ' needle' ELSE ' haystack' END, lower(hex(randomblob(16))), 'local',
       i % 3, 0, '', 0
FROM n;`)
const contents = sqlite(`SELECT content FROM todos WHERE username = 'local' ORDER BY created_at, id`).trim().split('\n')

const bare = createServer((_, res) => res.end(barePage(contents)))
await new Promise((r) => bare.listen(0, '127.0.0.1', r))
const app = startApp(bin, home.env)
const browser = await launchBrowser()
let status = 0
try {
  const start = await app.url
  const page = await browser.context.newPage()
  await page.goto(start)
  await page.waitForSelector('.active-list .task-row')
  const origin = new URL(page.url()).origin
  const view = await measure(page, `${origin}/`, '.active-list .task-row', '.nav-search input', 'needle', 10)
  const base = await measure(page, `http://127.0.0.1:${bare.address().port}/`, '.task-row', '#q', 'needle', 10)
  const line = (what, ms, limit, goal) =>
    console.log(`${what}: ${ms.toFixed(1)} ms (bare page ${limit.toFixed(1)} ms, ratio ${(ms / limit).toFixed(1)}; goal under ${goal} ms)`)
  console.log(`task list with ${TASKS} open tasks, median of ${RUNS} runs`)
  line('navigation to the first 30 rows painted', view.load, base.load, 300)
  line('search applied and painted', view.search, base.search, 100)
} catch (err) {
  console.error(err.stack || String(err))
  console.error(app.stderr())
  status = 1
} finally {
  await browser.close()
  await stopApp(app.child)
  bare.close()
  home.remove()
}
process.exit(status)
