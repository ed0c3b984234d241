// Browser figures of the task list in the real kyv-todo (headless Chromium), each beside a limit
// taken in the same run, alternated run by run:
// - first paint: navigation to the first 30 rows painted, beside the first active page as the
//   browser gets it from the bridge (its call, parsed, and 30 plain rows painted), and beside the
//   page's shell painted with that page held back; the same paint counted from the page's answer;
// - search: the input to its rows settled, beside a blank page of the same origin making the same
//   bridge call and painting 30 plain rows from its answer, in a tab of its own;
// - next page and completing a task: the input to its rows painted, beside the bridge call that
//   input made (its duration as the page saw it), or, for the next page, which makes none, beside a
//   trivial repaint of 30 rows;
// - while the rest of the list loads: the longest main-thread task (what typing, scrolling and
//   clicks wait for) beside the 50 ms at which the browser calls a task long;
// - the page's JavaScript heap with the whole list loaded.
//   KYV_TODO_BIN=<kyv-todo> node bench/web/list_bench.mjs [sizes, default 1000,10000,100000]
import { spawnSync } from 'node:child_process'
import { launchBrowser } from '../../web/e2e/browser.mjs'
import { kyvBinary, makeHome, startApp, stopApp } from '../../web/e2e/app.mjs'

const SIZES = (process.argv[2] || '1000,10000,100000').split(',').map(Number)
const RUNS = Number(process.env.KYV_BENCH_RUNS) || 5
const ACTIVE_PAGE = 'taskdeck/controller.Controller.GetActiveTodoPage'
const COMPLETED_PAGE = 'taskdeck/controller.Controller.GetCompletedTodoPage'
const bin = kyvBinary()

const median = (v) => v.slice().sort((a, b) => a - b)[Math.floor(v.length / 2)]
const ms = (x) => `${x.toFixed(1)} ms`

function sqlite(db, q) {
  const r = spawnSync('sqlite3', [db, q], { encoding: 'utf8' })
  if (r.status !== 0) throw new Error(r.stderr)
  return r.stdout
}

// n open tasks in creation order; every tenth is a subtask of the one before; one in a thousand
// holds "needle".
function fill(db, n) {
  sqlite(db, `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${n})
INSERT INTO todos (created_at, updated_at, content, uuid, username, priority, completion_time_unknown,
                   planned_date, subtask_order)
SELECT datetime('2025-01-01', '+' || i || ' seconds') || '+00:00', datetime('2025-01-01', '+' || i || ' seconds') || '+00:00',
       'Task ' || i || CASE WHEN i % 1000 = 7 THEN ' needle' ELSE ' haystack' END, lower(hex(randomblob(16))), 'local',
       i % 3, 0, '', 0
FROM n;
UPDATE todos SET parent_uuid = (SELECT p.uuid FROM todos p WHERE p.id = todos.id - 1) WHERE id % 10 = 0;`)
}

// In the page: resolves with performance.now() after the frame that shows `count` of `selector`
// (and, when given, `also`).
const paintedAfter = ([selector, count, also]) =>
  new Promise((resolve) => {
    const poll = () => {
      if (document.querySelectorAll(selector).length >= count && (!also || document.querySelector(also)))
        requestAnimationFrame(() => resolve(performance.now()))
      else requestAnimationFrame(poll)
    }
    poll()
  })

// In a page of the bridge's origin with no app: the first active page fetched, parsed and 30 plain
// rows painted, from the call's start.
const bareFirstPage = async (name) => {
  const t0 = performance.now()
  const r = await fetch('/_kyv/call', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Kyv-Token': sessionStorage.getItem('kyv-bridge-secret') },
    body: JSON.stringify({ name, args: [null] }),
  })
  const { result } = await r.json()
  const ns = 'http://www.w3.org/2000/svg'
  const g = document.createElementNS(ns, 'g')
  result.rows.slice(0, 30).forEach((t, i) => {
    const text = document.createElementNS(ns, 'text')
    text.setAttribute('y', 12 + i * 12)
    text.textContent = t.content
    g.append(text)
  })
  document.documentElement.append(g)
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))
  return performance.now() - t0
}

// In the page: does `act` (the page's policy allows no code from text, so acts are named), waits
// for the frame after it shows, and answers the time and the duration of the first bridge call it
// made, as the page saw it. The search has no delay before its call: its time runs from the input
// event to the frame after both its rows and the call's answer are in.
const timed = async ({ act, text, want, first }) => {
  const rows = () => document.querySelectorAll('.active-list .task-row')
  const firstId = () => document.querySelector('.active-list .task-row')?.dataset.id
  const acts = {
    search: [
      () => {
        const input = document.querySelector('.nav-search input')
        input.value = text
        input.dispatchEvent(new Event('input', { bubbles: true }))
      },
      () =>
        text
          ? rows().length === want && !!document.querySelector('.search-summary:not(.pending)')
          : rows().length === 30 && !document.querySelector('.search-line'),
    ],
    next: [() => document.querySelector('.list-pages .btn-next').click(), () => firstId() !== first],
    prev: [() => document.querySelector('.list-pages .btn-prev').click(), () => firstId() === first],
    complete: [() => document.querySelector('.active-list .task-row .task-check').click(), () => firstId() !== first],
  }
  const [run, shown] = acts[act]
  performance.setResourceTimingBufferSize(10000)
  performance.clearResourceTimings()
  const t0 = performance.now()
  const call = () => performance.getEntriesByType('resource').find((e) => e.name.endsWith('/_kyv/call') && e.startTime >= t0)
  // The search's rows are settled once the page has its call's answer in hand (the browser lists
  // the call's timing some frames later); the other acts wait for that listing.
  const answered = () => (act === 'search' ? window.__answered.some((t) => t >= t0) : call())
  run()
  // Shown, and the call the act made (next page makes none) answered.
  await new Promise((resolve) => {
    const poll = () => (shown() && (act === 'next' || act === 'prev' || answered()) ? requestAnimationFrame(resolve) : requestAnimationFrame(poll))
    poll()
  })
  const took = performance.now() - t0
  if (act !== 'next' && act !== 'prev')
    await new Promise((resolve) => {
      const poll = () => (call() ? resolve() : requestAnimationFrame(poll))
      poll()
    })
  const c = call()
  return { took, call: c ? c.responseEnd - c.startTime : NaN }
}

// In a blank page of the bridge's origin: the search's call made, its answer parsed and `want`
// plain rows painted from it (its tasks first, then as many more lines), timed as the search is:
// to the frame after the one that shows them.
const bareSearch = async ({ call, want }) => {
  const t0 = performance.now()
  const r = await fetch('/_kyv/call', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Kyv-Token': sessionStorage.getItem('kyv-bridge-secret') },
    body: JSON.stringify(call),
  })
  const { result } = await r.json()
  const ns = 'http://www.w3.org/2000/svg'
  const g = document.createElementNS(ns, 'g')
  const found = result?.rows || []
  for (let i = 0; i < want; i++) {
    const text = document.createElementNS(ns, 'text')
    text.setAttribute('y', 12 + i * 12)
    text.textContent = i < found.length ? found[i].content : `${call.args[0].search} ${i}`
    g.append(text)
  }
  document.documentElement.replaceChildren(g)
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))
  return performance.now() - t0
}

// In the page: 30 rows of text replaced and painted, the floor of any repaint of the list.
const trivialRepaint = async (round) => {
  let box = document.getElementById('bench-repaint')
  if (!box) {
    box = document.createElement('div')
    box.id = 'bench-repaint'
    box.style.cssText = 'position:fixed;left:0;bottom:0;opacity:0.01'
    for (let i = 0; i < 30; i++) box.append(document.createElement('div'))
    document.body.append(box)
  }
  const t0 = performance.now()
  for (const [i, row] of [...box.children].entries()) row.textContent = `row ${round} ${i}`
  await new Promise((resolve) => requestAnimationFrame(resolve))
  return performance.now() - t0
}

const loaded = `.home-progress:not(.pending)`

async function measureSize(n, browser, lines) {
  const home = makeHome()
  const app0 = startApp(bin, home.env)
  await app0.url
  await stopApp(app0.child)
  fill(home.dbPath, n)
  const app = startApp(bin, home.env)
  try {
    const start = await app.url
    const page = await browser.context.newPage()
    // Long tasks from the start of every document, to be read after its first paint.
    await page.addInitScript(() => {
      // When the page asks for the first active page (the list cannot paint before it).
      window.__firstAsk = null
      const fetch0 = window.fetch
      window.fetch = function (url, init) {
        const body = typeof init?.body === 'string' ? init.body : ''
        if (window.__firstAsk === null && body.includes('.GetActiveTodoPage"') && body.includes('"args":[null]'))
          window.__firstAsk = performance.now()
        const answer = fetch0.apply(this, arguments)
        if (!String(url).endsWith('/_kyv/call')) return answer
        // When the page has a call's answer parsed: what the page does with it runs right after.
        return answer.then((r) => {
          const json = r.json.bind(r)
          r.json = () => json().then((v) => (window.__answered.push(performance.now()), v))
          return r
        })
      }
      window.__answered = []
      window.__long = []
      new PerformanceObserver((l) => window.__long.push(...l.getEntries().map((e) => [e.startTime, e.duration]))).observe({
        type: 'longtask',
      })
    })
    await page.goto(start)
    const origin = new URL(page.url()).origin
    const cdp = await page.context().newCDPSession(page)

    // A plain client: the first active page, and the whole pass.
    const secret = new URL(start).searchParams.get('token')
    const call = async (name, args) => {
      const r = await fetch(`${origin}/_kyv/call`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Origin: origin, 'X-Kyv-Token': secret },
        body: JSON.stringify({ name, args }),
      })
      return (await r.json()).result
    }
    const plainFirst = []
    const plainPass = []
    for (let i = 0; i < 3; i++) {
      let t0 = performance.now()
      let p = await call(ACTIVE_PAGE, [null])
      plainFirst.push(performance.now() - t0)
      t0 = performance.now()
      p = { next: null }
      do p = await call(ACTIVE_PAGE, [p.next]); while (p.next)
      plainPass.push(performance.now() - t0)
    }

    // First paint beside the bare first page, in turns; the load's longest task and its end.
    const paint = []
    const bare = []
    const longest = []
    const ask = []
    const shell = []
    const afterAnswer = []
    const whole = []
    for (let i = 0; i < RUNS; i++) {
      await page.goto(`${origin}/favicon.svg`)
      bare.push(await page.evaluate(bareFirstPage, ACTIVE_PAGE))
      await page.goto(`${origin}/`, { waitUntil: 'commit' })
      const painted = await page.evaluate(paintedAfter, ['.active-list .task-row', 30])
      paint.push(painted)
      // The first page's ask and its answer off the network, as the page's own timings have them.
      const [asked, answered] = await page.evaluate(() => {
        const at = window.__firstAsk
        const e = performance.getEntriesByType('resource').find((r) => r.name.endsWith('/_kyv/call') && r.startTime >= at - 1)
        return [at, e ? e.responseEnd : NaN]
      })
      ask.push(asked)
      afterAnswer.push(painted - answered)
      whole.push(await page.evaluate(paintedAfter, [`.active-list .task-row`, 1, loaded]))
      // Long tasks are reported a little after they end.
      await page.waitForTimeout(100)
      longest.push(await page.evaluate((t) => Math.max(0, ...window.__long.filter(([s]) => s >= t).map(([, d]) => d)), painted))
      // The page's shell on its own: the same navigation with the first page held back, to its
      // loading state painted.
      let release
      const held = new Promise((r) => (release = r))
      const holdFirst = async (route) => {
        if ((route.request().postData() || '').includes('.GetActiveTodoPage"')) await held
        await route.continue().catch(() => {})
      }
      await page.route('**/_kyv/call', holdFirst)
      await page.goto(`${origin}/`, { waitUntil: 'commit' })
      shell.push(await page.evaluate(paintedAfter, ['.list-loading', 1]))
      release()
      await page.unroute('**/_kyv/call', holdFirst)
      await page.evaluate(paintedAfter, [`.active-list .task-row`, 1, loaded])
    }
    const p = median(paint)
    const b = median(bare)
    lines.push(`${n} open tasks (median of ${RUNS} runs)`)
    lines.push(
      `  first paint: ${ms(p)}; limit: the first active page through the bridge, parsed and painted plain ${ms(b)}; ` +
        `over it ${ms(p - b)}, ratio ${(p / b).toFixed(2)}`,
    )
    lines.push(
      `  first paint after the first active page's answer: ${ms(median(afterAnswer))} (goal under 300 ms); the page asks ` +
        `for it at ${ms(median(ask))}`,
    )
    lines.push(
      `  the floor: the page's shell without the list, navigation to its loading state painted ${ms(median(shell))}; ` +
        `first paint over it ${ms(p - median(shell))}, ratio ${(p / median(shell)).toFixed(2)}`,
    )
    lines.push(
      `  the rest loaded: whole list at ${ms(median(whole))} after navigation; a plain client reads the first page in ` +
        `${ms(median(plainFirst))}, all ${Math.ceil(n / 256)} in ${ms(median(plainPass))}`,
    )
    lines.push(
      `  longest main-thread task after the first paint: ${ms(median(longest))}; limit: a long task, 50 ms; ratio ${(median(longest) / 50).toFixed(2)}`,
    )

    await cdp.send('HeapProfiler.collectGarbage')
    const heap = await cdp.send('Runtime.getHeapUsage')
    lines.push(`  JavaScript heap with the whole list: ${(heap.usedSize / 1048576).toFixed(1)} MiB`)

    if (n >= 10000) {
      const want = Math.min(30, Math.floor(n / 1000))
      const search = []
      const blankSearch = []
      // A blank page of the same origin, in its own tab, for the search's limit.
      const blank = await browser.context.newPage()
      await blank.goto(`${origin}/favicon.svg`)
      // A tab of its own holds no secret: it gets the page's.
      await blank.evaluate((s) => sessionStorage.setItem('kyv-bridge-secret', s), secret)
      // The completed page the search asks for, as the page asks for it.
      const searchCall = {
        name: COMPLETED_PAGE,
        args: [{ project: null, search: 'needle', priority: null, flat: true, targetId: 0, offset: 0 }],
      }
      await blank.evaluate(bareSearch, { call: searchCall, want })
      const repaint = []
      const next = []
      const complete = []
      for (let i = 0; i < RUNS; i++) {
        search.push(await page.evaluate(timed, { act: 'search', text: 'needle', want }))
        await page.evaluate(timed, { act: 'search', text: '' })
        await blank.bringToFront()
        blankSearch.push(await blank.evaluate(bareSearch, { call: searchCall, want }))
        await page.bringToFront()
        repaint.push(await page.evaluate(trivialRepaint, i))
        const first = await page.evaluate(() => document.querySelector('.active-list .task-row').dataset.id)
        next.push(await page.evaluate(timed, { act: 'next', first }))
        await page.evaluate(timed, { act: 'prev', first })
        complete.push(await page.evaluate(timed, { act: 'complete', first }))
        await page.waitForSelector('.completed-list .task-row')
      }
      const figure = (what, runs, goal) => {
        const took = median(runs.map((r) => r.took))
        const callMs = median(runs.map((r) => r.call))
        lines.push(
          `  ${what}: ${ms(took)}; limit: its bridge call as the page saw it ${ms(callMs)}; ratio ${(took / callMs).toFixed(2)}, ` +
            `over it ${ms(took - callMs)}${goal}`,
        )
      }
      await blank.close()
      const st = median(search.map((r) => r.took))
      const bs = median(blankSearch)
      lines.push(
        `  search typed to its rows settled: ${ms(st)}; limit: a blank page of the same origin making the same call and ` +
          `painting ${want} plain rows ${ms(bs)}; ratio ${(st / bs).toFixed(2)}, over it ${ms(st - bs)} (goal: ratio under 1.5); ` +
          `its bridge call as the page saw it ${ms(median(search.map((r) => r.call)))}`,
      )
      const nx = median(next.map((r) => r.took))
      const rp = median(repaint)
      lines.push(`  next page to its rows painted: ${ms(nx)}; limit: 30 rows repainted plain ${ms(rp)}; ratio ${(nx / rp).toFixed(2)} (goal under 50 ms)`)
      figure('completing the first task to the list painted without it', complete, ' (goal under 50 ms)')
    }
    await page.close()
  } finally {
    await stopApp(app.child)
    home.remove()
  }
}

const browser = await launchBrowser()
const lines = []
let status = 0
try {
  for (const n of SIZES) {
    await measureSize(n, browser, lines)
    console.log(lines.splice(0).join('\n'))
  }
} catch (err) {
  console.error(err.stack || String(err))
  status = 1
} finally {
  await browser.close()
}
process.exit(status)
