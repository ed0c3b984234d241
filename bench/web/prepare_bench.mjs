// Preparing a task's images for a breakdown in the real kyv-todo (headless Chromium): 8 photos of
// 4000 x 3000 saved with a task; the row's "break down" clicked until the page sends the prepared
// images (read from /attachments/, shrunk to 2048 px, JPEG), beside the browser's bare decode of the
// same 8 images read the same way, alternated run by run (goal: 2x).
//   KYV_TODO_BIN=<kyv-todo> node bench/web/prepare_bench.mjs
import { launchBrowser } from '../../web/e2e/browser.mjs'
import { kyvBinary, makeHome, startApp, stopApp } from '../../web/e2e/app.mjs'

const RUNS = Number(process.env.KYV_BENCH_RUNS) || 7
const IMAGES = 8
const median = (v) => v.slice().sort((a, b) => a - b)[Math.floor(v.length / 2)]

// In the page: n photo-like JPEGs of 4000 x 3000 (gradients, shapes and grain), saved as the
// task's images the way the composer saves them.
async function seed(n) {
  const names = []
  for (let i = 0; i < n; i++) {
    const c = new OffscreenCanvas(4000, 3000)
    const g = c.getContext('2d')
    const grad = g.createLinearGradient(0, 0, 4000, 3000)
    grad.addColorStop(0, `hsl(${i * 40}, 60%, 70%)`)
    grad.addColorStop(1, `hsl(${i * 40 + 120}, 50%, 30%)`)
    g.fillStyle = grad
    g.fillRect(0, 0, 4000, 3000)
    for (let k = 0; k < 400; k++) {
      g.fillStyle = `hsla(${(k * 37 + i * 11) % 360}, 70%, 50%, 0.5)`
      g.beginPath()
      g.arc((k * 997) % 4000, (k * 613) % 3000, 20 + (k % 90), 0, 2 * Math.PI)
      g.fill()
    }
    const grain = g.getImageData(0, 0, 4000, 3000)
    for (let p = 0; p < grain.data.length; p += 4) grain.data[p] ^= (p * 2654435761) >>> 29
    g.putImageData(grain, 0, 0)
    const blob = await c.convertToBlob({ type: 'image/jpeg', quality: 0.85 })
    const url = await new Promise((resolve) => {
      const r = new FileReader()
      r.onload = () => resolve(r.result)
      r.readAsDataURL(blob)
    })
    names.push(await window.__kyv.Controller.SaveTodoImage(url))
  }
  await window.__kyv.Controller.AddTodo(JSON.stringify({ content: 'Photos to sort', images: names }))
  return names
}

// In the page: the click on "break down" until the call with the prepared images leaves (the call
// itself is held back), then the dialog closed.
async function prepared() {
  const send = window.fetch
  let sent
  const leaving = new Promise((resolve) => (sent = resolve))
  window.fetch = (url, init) => {
    if (url === '/_kyv/call' && String(init?.body).includes('"prepared"')) {
      sent(performance.now())
      return Promise.reject(new Error('held back by the benchmark'))
    }
    return send(url, init)
  }
  try {
    const t0 = performance.now()
    document.querySelector('.task-row .act-breakdown').click()
    return (await leaving) - t0
  } finally {
    window.fetch = send
  }
}

// In the page: the same images read from /attachments/ and decoded as they are, two at a time.
async function bareDecode(names) {
  const t0 = performance.now()
  let next = 0
  const worker = async () => {
    while (next < names.length) {
      const name = names[next++]
      const headers = { 'X-Kyv-Token': sessionStorage.getItem('kyv-bridge-secret') }
      const bitmap = await createImageBitmap(await (await fetch(`/attachments/${encodeURIComponent(name)}`, { headers })).blob())
      bitmap.close()
    }
  }
  await Promise.all([worker(), worker()])
  return performance.now() - t0
}

const bin = kyvBinary()
const home = makeHome()
const app = startApp(bin, home.env)
const browser = await launchBrowser()
try {
  const page = await browser.context.newPage()
  await page.setViewportSize({ width: 1280, height: 800 })
  await page.goto(await app.url)
  await page.waitForFunction(() => window.__kyv !== undefined)
  const names = await page.evaluate(seed, IMAGES)
  await page.reload()
  await page.locator('.task-row .act-breakdown').waitFor({ state: 'attached' })
  const prep = []
  const bare = []
  for (let i = 0; i < RUNS + 1; i++) {
    const pair = [
      async () => {
        const took = await page.evaluate(prepared)
        await page.locator('.task-preview .preview-error').waitFor()
        await page.locator('.task-preview .preview-close').click()
        await page.locator('.task-preview').waitFor({ state: 'hidden' })
        if (i) prep.push(took)
      },
      async () => {
        const took = await page.evaluate(bareDecode, names)
        if (i) bare.push(took)
      },
    ]
    // The first pair warms up; then the order alternates.
    for (const f of i % 2 ? pair.reverse() : pair) await f()
  }
  const p = median(prep)
  const b = median(bare)
  console.log(
    `breakdown images prepared (${IMAGES} of 4000 x 3000): ${p.toFixed(1)} ms, limit ${b.toFixed(1)} ms (bare decode), ratio ${(p / b).toFixed(2)} (goal 2x)`,
  )
} finally {
  await browser.close()
  await stopApp(app.child)
  home.remove()
}
